#!/bin/sh
# Sourced by the scripts that start a private PipeWire: a cut-down
# WirePlumber (no device monitors, no D-Bus, no state files) that links
# streams to the default sink.

# write_session_conf DIR: its configuration, in DIR/wireplumber.
write_session_conf() {
mkdir -p "$1/wireplumber/main.lua.d"
cat >"$1/wireplumber/wireplumber.conf" <<EOF
context.properties = {
    log.level = 2
    support.dbus = false
    wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
]
EOF

cat >"$1/wireplumber/main.lua.d/50-test.lua" <<'EOF'
-- Only what links a stream to the default sink; nothing is remembered.
local policy = { ["move"] = true, ["follow"] = true, ["filter.forward-format"] = false,
  ["audio.no-dsp"] = false, ["duck.level"] = 0.3 }
components = {}
local function add(name, kind, args)
  components[name] = { name, type = kind, args = args }
end
add("libwireplumber-module-metadata", "module")
add("libwireplumber-module-default-nodes", "module", { ["use-persistent-storage"] = false })
add("libwireplumber-module-default-nodes-api", "module")
add("libwireplumber-module-si-node", "module")
add("libwireplumber-module-si-audio-adapter", "module")
add("libwireplumber-module-si-standard-link", "module")
-- The policy script needs it even without endpoints.
add("libwireplumber-module-si-audio-endpoint", "module")
add("create-item.lua", "script/lua", policy)
add("policy-node.lua", "script/lua", policy)
EOF
}
