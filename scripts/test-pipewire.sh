#!/bin/sh
# Starts a private PipeWire for the test rig instead of PulseAudio: the
# daemon with its pulse server on $XDG_RUNTIME_DIR/pulse/native and two null
# sinks (the second for a stream moved between sinks), and a cut-down WirePlumber (no device monitors, no D-Bus, no state
# files) that links streams to it. Run by scripts/with-test-env.sh --pipewire,
# and again by the tests to bring the server back after killing it. The
# daemons' pids are in $XDG_RUNTIME_DIR/pulse/pid (PipeWire, the one the tests
# kill) and $XDG_RUNTIME_DIR/wireplumber.pid.
set -eu
. "$(dirname "$0")/pipewire-session.sh"
run=$XDG_RUNTIME_DIR
conf="$run/../pipewire-conf"
log="$run/../pipewire.log"
mkdir -p "$conf/wireplumber/main.lua.d" "$run/pulse"

cat >"$conf/pipewire.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    support.dbus = false
    mem.allow-mlock = false
    log.level = 2
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    # Real-time data threads where allowed, as a desktop's PipeWire has.
    { name = libpipewire-module-rt
      args = { nice.level = -11 rt.prio = 88 }
      flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    # Without it every client waits for permissions forever.
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-protocol-pulse
      args = { server.address = [ "unix:native" ] } }
]
context.objects = [
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "$METRONOME_TEST_SINK"
          node.description = "Metronome test sink"
          media.class      = Audio/Sink
          audio.rate       = 48000
          audio.position   = [ FL FR ]
          object.linger    = true
          # The monitor follows volume and mute, as PulseAudio's does.
          monitor.channel-volumes = true
          # The default, over the second one below.
          priority.session = 2000
      } }
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "$METRONOME_TEST_SINK2"
          node.description = "Metronome test sink 2"
          media.class      = Audio/Sink
          audio.rate       = 48000
          audio.position   = [ FL FR ]
          object.linger    = true
          monitor.channel-volumes = true
          priority.session = 1000
      } }
]
EOF

write_session_conf "$conf"

# A WirePlumber left from a server the tests killed goes first.
old=$(cat "$run/wireplumber.pid" 2>/dev/null || true)
[ -n "$old" ] && kill "$old" 2>/dev/null || true
rm -f "$run/pulse/pid" "$run/wireplumber.pid"

# Detached from this script, which ends at once; stopped by their pids.
setsid pipewire -c "$conf/pipewire.conf" >>"$log" 2>&1 </dev/null &
echo $! >"$run/pulse/pid"
for _ in $(seq 1 50); do
    [ -S "$run/pipewire-0" ] && break
    sleep 0.02
done
WIREPLUMBER_CONFIG_DIR="$conf/wireplumber" setsid wireplumber >>"$log" 2>&1 </dev/null &
echo $! >"$run/wireplumber.pid"

# WirePlumber names the default sink a moment before a stream can be linked
# to it: ready once it is named and a short probe plays.
head -c 1920 /dev/zero >"$run/../probe.raw"
for _ in $(seq 1 100); do
    if pactl info 2>/dev/null | grep -q "^Default Sink: $METRONOME_TEST_SINK\$" &&
        timeout 3 pacat --format=s16le --rate=48000 --channels=1 "$run/../probe.raw" 2>/dev/null; then
        exit 0
    fi
    sleep 0.05
done
echo "the private PipeWire did not become ready; its log:" >&2
cat "$log" >&2
kill "$(cat "$run/wireplumber.pid")" "$(cat "$run/pulse/pid")" 2>/dev/null || true
exit 1
