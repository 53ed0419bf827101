#pragma once
// What the output's callback does: it takes play and stop commands and new
// sounds from the UI thread, starts each click on the sample that its
// requested time is heard on, and reports back through atomics. Render never
// blocks, allocates, frees or locks.
#include "FrameClock.h"
#include "LoadedSound.h"
#include "Output.h"
#include "SpscRing.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace audio {

struct Command {
    // A cue is a click asked for ahead of its beat: a new one replaces it,
    // Uncue takes it back, and it is kept for a stream made again.
    enum Kind : uint8_t { Play, Stop, Cue, Uncue } kind = Play;
    bool autoRewind = true;
    int64_t atNs = 0;        // monotonic time it is heard at; 0: at once
    uint64_t generation = 0; // of the sound it was given for
};

class ClickRenderer final : public Renderer {
public:
    // Only while no stream calls Render (this thread stands in for the
    // callback's): a new stream starts from frame 0, without the commands
    // left for the last one.
    void Prepare(const Format& format);

    // One thread at a time (the UI thread, or a sound's reader handing it
    // over, under the engine's lock). Commands and sounds reach the callback
    // in the order given.
    bool Post(const Command& cmd) { return ring_.Push(cmd); }
    // Puts a sound in the mailbox (its owner may free it once
    // TakenGeneration() has passed its generation); returns the one it
    // replaces there, which the callback never saw (nullptr if it had taken it).
    const LoadedSound* Offer(const LoadedSound* sound) { return mailbox_.exchange(sound, std::memory_order_acq_rel); }
    // The generation the callback plays; older sounds are free to go.
    uint64_t TakenGeneration() const { return taken_.load(std::memory_order_acquire); }

    void Render(const Buffer& buffer) noexcept override;

    uint64_t PositionFrames() const { return position_.load(std::memory_order_acquire); }
    bool Playing() const { return playing_.load(std::memory_order_acquire); }
    uint64_t Starts() const { return starts_.load(std::memory_order_relaxed); }
    // Clicks whose sample had passed when they reached the callback, or was
    // not heard (the stream had run dry): started on the first sample heard.
    uint64_t LateStarts() const { return late_.load(std::memory_order_relaxed); }
    int64_t LastCallbackNs() const { return lastCallbackNs_.load(std::memory_order_relaxed); }
    uint64_t Callbacks() const { return callbacks_.load(std::memory_order_relaxed); }
    // The stream has called back regularly for a while since Prepare.
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    // To add to a beat's due time so that its request is in before the
    // callback that renders its sample: the measured latency (to a buffer's
    // end frame), how early callbacks come, and the UI's own lateness.
    int64_t LookAheadNs() const { return lookAhead_.load(std::memory_order_relaxed); }
    int64_t LatencyNs() const { return latencyNs_.load(std::memory_order_relaxed); }
    double NsPerFrame() const { return nsPerFrame_.load(std::memory_order_relaxed); }

    // The tick handler runs this late after its due time, at most, in
    // normal use.
    static constexpr int64_t UiMarginNs = 4'000'000;
    // Regular callbacks for this long make a stream ready.
    static constexpr int64_t ReadyAfterNs = 100'000'000;
    // Callbacks on one line before how early they come is measured, and
    // before the stream is ready.
    static constexpr uint64_t MeasuredAfter = 16;

private:
    struct Pending {
        int64_t atNs; // 0: at once
        bool autoRewind;
        bool cue;
    };
    void takeSound();
    void take(const Command& cmd);
    void insert(const Pending& p);
    template <class Pred> void drop(Pred pred);
    bool playDue() const;
    struct Placed {
        uint64_t frame;
        bool late;
    };
    Placed place(const Pending& p, uint64_t heardFrom) const;
    uint64_t firstHeard(const Buffer& b) const;
    void start(const Pending& p);
    void renderVoice(float* out, uint32_t count);
    void updateLookAhead(uint32_t frames);

    SpscRing<Command, 256> ring_;
    std::atomic<const LoadedSound*> mailbox_{nullptr};

    // Callback thread only (and Prepare, between streams).
    FrameClock clock_;
    int channels_ = 2;
    const LoadedSound* current_ = nullptr;
    uint64_t generation_ = 0;
    std::array<Pending, 64> pending_{};
    size_t pendingCount_ = 0;
    uint64_t pos_ = 0;
    bool voice_ = false;
    int64_t spare_ = 0;     // look-ahead beyond the latency
    bool placing_ = false;  // timed clicks are placed: the stream is ready
    double cueLatency_ = 0; // held for the stream's life: cues stay evenly spaced

    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> position_{0};
    std::atomic<bool> playing_{false};
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<int64_t> lastCallbackNs_{0};
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<bool> ready_{false};
    std::atomic<int64_t> lookAhead_{0};
    std::atomic<int64_t> latencyNs_{0};
    std::atomic<double> nsPerFrame_{1e9 / 48000};
};

} // namespace audio
