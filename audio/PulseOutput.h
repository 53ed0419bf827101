#pragma once
// The sound-server output with its buffering spelled out, for the benchmark
// that chose the defaults and for tests that want another latency.
#include "Output.h"

namespace audio {

struct PulseOptions {
    // What the stream's buffer holds ahead of the server, in milliseconds.
    int targetLatencyMs = 20;
    // How much the server asks for at a time; 0: half the target, below 0:
    // the server's choice.
    int requestMs = 0;
    // Let the server split the target between its own buffer and ours.
    bool adjustLatency = false;
};

std::unique_ptr<Output> MakePulseOutput(const std::string& appName, const PulseOptions& options);

} // namespace audio
