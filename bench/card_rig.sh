#!/bin/sh
# A PipeWire whose sink is a sound device with a buffer and a clock of its
# own, for what a quantum change does there (no sound card on the rig):
# PipeWire's ALSA sink (api.alsa.pcm.sink) on an ALSA PCM of type pulse that
# plays into the rig's PulseAudio null sink. That sink is "the air": its
# monitor, recorded on PulseAudio, is what is heard. The private PipeWire
# runs in a runtime directory of its own, its pulse server there for the
# program and the tools. Run inside the PulseAudio rig:
#   scripts/with-test-env.sh [--x11] --norewinds bench/card_rig.sh COMMAND [ARG...]
# The command sees PULSE_SERVER, XDG_RUNTIME_DIR and METRONOME_TEST_SINK of
# the PipeWire (its ALSA sink), and METRONOME_AIR_SERVER and
# METRONOME_AIR_SINK of the air (the recorder takes them).
# CARD_PERIOD (frames, 256), CARD_PERIODS (64) and CARD_HEADROOM (0) set
# the device's buffer; CARD_QUANTUM (256) the graph's own quantum.
set -eu
. "$(dirname "$0")/../scripts/pipewire-session.sh"
: "${PULSE_SERVER:?run inside scripts/with-test-env.sh}"
air_server=$PULSE_SERVER
air_sink=$METRONOME_TEST_SINK
run=$XDG_RUNTIME_DIR/card
conf=$XDG_RUNTIME_DIR/../card-conf
log=$XDG_RUNTIME_DIR/../card-pipewire.log
mkdir -p "$run"
chmod 700 "$run"
mkdir -p "$conf/wireplumber/main.lua.d" "$run/pulse"
period=${CARD_PERIOD:-256}
periods=${CARD_PERIODS:-64}
headroom=${CARD_HEADROOM:-0}
quantum=${CARD_QUANTUM:-256}

# The device: ALSA's pulse plugin on the air's sink. The private HOME is the
# rig's, so this is read by the PipeWire below and nothing else.
cat >"$HOME/.asoundrc" <<EOF
pcm.air {
    type pulse
    server "$air_server"
    device "$air_sink"
}
EOF

cat >"$conf/pipewire.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.quantum = $quantum
    default.clock.min-quantum = $quantum
    support.dbus = false
    mem.allow-mlock = false
    log.level = 2
}
context.spa-libs = {
    api.alsa.*      = alsa/libspa-alsa
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt
      args = { nice.level = -11 rt.prio = 88 }
      flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-protocol-pulse
      args = { server.address = [ "unix:native" ] } }
]
context.objects = [
    { factory = adapter
      args = {
          factory.name     = api.alsa.pcm.sink
          node.name        = "metronome_card"
          node.description = "Metronome card"
          media.class      = Audio/Sink
          api.alsa.path    = "air"
          audio.format     = S16LE
          audio.rate       = 48000
          audio.channels   = 2
          audio.position   = [ FL FR ]
          api.alsa.period-size = $period
          api.alsa.period-num  = $periods
          api.alsa.headroom    = $headroom
          ${CARD_MMAP_OFF:+api.alsa.disable-mmap = true}
          node.driver      = true
          priority.driver  = 2000
          priority.session = 2000
          object.linger    = true
      } }
]
EOF

write_session_conf "$conf"

pw_pid=""
wp_pid=""
child=""
cleanup() {
    [ -n "$child" ] && kill "$child" 2>/dev/null || true
    [ -n "$wp_pid" ] && kill "$wp_pid" 2>/dev/null || true
    [ -n "$pw_pid" ] && kill "$pw_pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$pw_pid" 2>/dev/null || kill -0 "$wp_pid" 2>/dev/null || break
        sleep 0.2
    done
}
trap cleanup EXIT
trap 'trap - EXIT; cleanup; exit 130' INT
trap 'trap - EXIT; cleanup; exit 143' TERM

export XDG_RUNTIME_DIR="$run"
export PULSE_SERVER="unix:$run/pulse/native"
export METRONOME_AIR_SERVER="$air_server"
export METRONOME_AIR_SINK="$air_sink"
export METRONOME_TEST_SINK=metronome_card
# One device: nothing to move a stream to, nor a script to bring the server back.
export METRONOME_TEST_SINK2=metronome_card
unset METRONOME_TEST_PULSE_START

pipewire -c "$conf/pipewire.conf" >>"$log" 2>&1 </dev/null &
pw_pid=$!
echo "$pw_pid" >"$run/pulse/pid"
for _ in $(seq 1 100); do
    [ -S "$run/pipewire-0" ] && break
    sleep 0.02
done
WIREPLUMBER_CONFIG_DIR="$conf/wireplumber" wireplumber >>"$log" 2>&1 </dev/null &
wp_pid=$!

head -c 1920 /dev/zero >"$run/../probe.raw"
ready=no
for _ in $(seq 1 100); do
    if pactl info 2>/dev/null | grep -q "^Default Sink: $METRONOME_TEST_SINK\$" &&
        timeout 3 pacat --format=s16le --rate=48000 --channels=1 "$run/../probe.raw" 2>/dev/null; then
        ready=yes
        break
    fi
    sleep 0.05
done
if [ "$ready" = no ]; then
    echo "card_rig: the PipeWire on the ALSA device did not become ready; its log:" >&2
    cat "$log" >&2
    exit 1
fi

"$@" 0<&0 &
child=$!
set +e
wait "$child"
status=$?
set -e
child=""
exit $status
