file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=8192 -print_final_stats=1
  ${WORK} ${SEEDS} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${rc}); the input is in the working folder")
endif()
