# Stands in for a test's tool that was not found when the tests were configured.
message(FATAL_ERROR "${TOOL} was not found: install the Debian package ${PACKAGE} (scripts/setup-deps.sh --test) and configure again")
