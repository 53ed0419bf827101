#pragma once
// The sound-server output with its buffering spelled out, for the benchmark
// that chose the defaults and for tests that want another latency.
#include "Output.h"

#include <atomic>
#include <cstdint>

namespace audio {

// The defaults come from bench/latency_curve.md. Beats are asked for a beat
// ahead, so the latency delays only what starts at once (a pick's first
// click, a stop); fewer, larger requests cost less CPU and ride out longer
// stalls. 12 ms requests keep PipeWire at a 768-frame quantum, whose
// callbacks the clock follows more closely than those of a larger one.
struct PulseOptions {
    // The stream's whole latency as asked of the server, in milliseconds.
    int targetLatencyMs = 50;
    // How much the server asks for at a time; 0: the server's choice.
    int requestMs = 12;
    // Let the server split the target between the sink's buffer and ours,
    // so that the target is the whole latency rather than our part of it.
    bool adjustLatency = true;
    // Counts the times the server found the stream's buffer empty, when set.
    std::atomic<uint64_t>* underflows = nullptr;
};

std::unique_ptr<Output> MakePulseOutput(const std::string& appName, const PulseOptions& options);

} // namespace audio
