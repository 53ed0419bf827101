#!/bin/sh
# Starts the private PulseAudio of the test rig (two null sinks, the first the default), in the
# XDG_RUNTIME_DIR and HOME that scripts/with-test-env.sh set up; the tests
# run it again to bring the server back after stopping it.
# METRONOME_TEST_SINK_ARGS: more arguments of the null sinks (norewinds=1).
# METRONOME_TEST_SINK2 is a second one, for a stream moved between sinks.
set -eu
log="$XDG_RUNTIME_DIR/../pulse.log"
pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
    --log-target=file:"$log" \
    -L "module-native-protocol-unix auth-anonymous=1" \
    -L "module-null-sink sink_name=$METRONOME_TEST_SINK rate=48000 ${METRONOME_TEST_SINK_ARGS:-}" \
    -L "module-null-sink sink_name=$METRONOME_TEST_SINK2 rate=48000 ${METRONOME_TEST_SINK_ARGS:-}" \
    -L module-always-sink
for _ in $(seq 1 50); do
    [ -f "$XDG_RUNTIME_DIR/pulse/pid" ] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
done
pactl set-default-sink "$METRONOME_TEST_SINK"
