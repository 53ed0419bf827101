#pragma once
// One output stream on the sound server for one decoded sound. The stream
// runs from Open to Close, rendering silence between clicks, so that its clock
// stays locked to the monotonic clock and a click can start on any sample.
#include "ClickRenderer.h"

#include <chrono>
#include <memory>

namespace platform {

class AudioOutput {
public:
    // Opens and starts the stream; raises EMCIDeviceError (no audio device)
    // when the sound server cannot be reached.
    explicit AudioOutput(const SoundData& sound);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    ClickRenderer& Renderer() { return *renderer_; }
    const ClickRenderer& Renderer() const { return *renderer_; }
    int Rate() const { return rate_; }
    // Added to a beat's due time: enough for the request to reach the
    // callback that renders that sample.
    std::chrono::nanoseconds LookAhead() const { return lookAhead_; }
    // The stream still runs: the library has not stopped it (server gone,
    // device lost) and it has called back within the last half second.
    bool Alive() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<ClickRenderer> renderer_;
    int rate_ = 0;
    std::chrono::nanoseconds lookAhead_{0};
};

} // namespace platform
