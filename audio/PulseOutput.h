#pragma once
// The sound-server output with its buffering spelled out, for the benchmark
// that chose the defaults and for tests that want another latency.
#include "Output.h"

#include <atomic>
#include <cstdint>

namespace audio {

// The stream is written far ahead, so that a stall of the program loses
// nothing, and asked for in large pieces, so that it costs few wake-ups; a
// change of plan rewrites what is not heard yet, from a margin past the
// frame the server says it plays (bench/latency_curve.md).
struct PulseOptions {
    // The stream's whole latency as asked of the server, in milliseconds.
    int targetLatencyMs = 500;
    // How much the server asks for at a time; 0: the server's choice.
    int requestMs = 100;
    // A rewrite starts this far past the frame played now: PulseAudio
    // rewinds its sink's buffer. PipeWire cannot take back what its graph
    // holds, up to a quantum past the frame it reports: there the margin is
    // the quantum, read from where its read index steps, and until it is
    // known, the largest a desktop's PipeWire takes by default (2048 frames,
    // 42.7 ms).
    int marginMs = 10;
    int pipewireMarginMs = 45;
    // Let the server split the target between the sink's buffer and ours,
    // so that the target is the whole latency rather than our part of it.
    bool adjustLatency = true;
    // Count the times the server found the stream's buffer empty, and the
    // rewrites, when set.
    std::atomic<uint64_t>* underflows = nullptr;
    std::atomic<uint64_t>* rewrites = nullptr;
};

std::unique_ptr<Output> MakePulseOutput(const std::string& appName, const PulseOptions& options);

} // namespace audio
