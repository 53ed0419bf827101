#pragma once
// What the audio callback does, apart from the audio library: it takes play
// and stop requests from the UI thread through a lock-free ring, starts each
// click on the sample that its requested monotonic time maps to, and reports
// back through atomics. Nothing here blocks, allocates or locks.
#include "SoundData.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

template <class T, size_t N> class SpscRing {
public:
    bool push(const T& v)
    {
        const size_t t = tail_.load(std::memory_order_relaxed);
        const size_t next = (t + 1) % N;
        if (next == head_.load(std::memory_order_acquire))
            return false;
        buf_[t] = v;
        tail_.store(next, std::memory_order_release);
        return true;
    }
    bool pop(T& v)
    {
        const size_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire))
            return false;
        v = buf_[h];
        head_.store((h + 1) % N, std::memory_order_release);
        return true;
    }

private:
    std::array<T, N> buf_{};
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

// Relates stream frames to the monotonic clock. Each callback gives a noisy
// observation of when its first frame will be heard. After a (re-)sync the
// line is a least-squares fit of all observations so far, its slope drawn
// towards the nominal rate until the data outweigh it, so it settles without
// steps; later a second-order delay-locked loop follows slow drift. A jump
// (an underrun, a suspended device) re-syncs.
class FrameClock {
public:
    explicit FrameClock(double nominalNsPerFrame = 1e9 / 48000) : nominal_(nominalNsPerFrame) {}

    void Observe(uint64_t frame, double monoNs);
    double FrameAt(double monoNs) const { return double(base_) + (monoNs - t_) / nsPerFrame_; }
    double TimeOf(uint64_t frame) const { return t_ + (double(frame) - double(base_)) * nsPerFrame_; }
    double NsPerFrame() const { return nsPerFrame_; }
    uint64_t Resyncs() const { return resyncs_; }
    uint64_t UpdatesSinceResync() const { return updates_; }

    // Observations further off than this are a jump, not noise.
    static constexpr double JumpNs = 25e6;
    // Observations fitted before the loop takes over.
    static constexpr uint64_t FitUpdates = 4096;
    static constexpr double LoopGain = 1e-3;

private:
    void resync(uint64_t frame, double monoNs);
    void fit(uint64_t frame, double monoNs);
    void loop(uint64_t frame, double e);

    double nominal_;
    double nsPerFrame_ = nominal_;
    double t_ = 0; // time of frame base_
    uint64_t base_ = 0;
    uint64_t updates_ = 0;
    uint64_t resyncs_ = 0;
    int outliers_ = 0;
    // The fit, relative to the first observation after a re-sync.
    uint64_t frame0_ = 0;
    double time0_ = 0;
    double meanX_ = 0, meanY_ = 0, cxx_ = 0, cxy_ = 0;
};

struct AudioCommand {
    enum Kind : uint8_t { Play, Stop } kind = Play;
    bool autoRewind = true;
    int64_t atNs = 0; // monotonic time to start at; 0: as soon as possible
    uint32_t seq = 0;
};

class ClickRenderer {
public:
    ClickRenderer(std::shared_ptr<const SoundData> sound);

    // UI thread.
    bool Post(const AudioCommand& cmd) { return ring_.push(cmd); }

    // Audio thread: fills frames x channels floats. dacNs is the monotonic
    // time at which the first of these frames is heard.
    void Render(float* out, unsigned long frames, double dacNs);

    uint64_t PositionFrames() const { return position_.load(std::memory_order_acquire); }
    bool Playing() const { return playing_.load(std::memory_order_acquire); }
    uint32_t AckedSeq() const { return acked_.load(std::memory_order_acquire); }
    uint64_t Starts() const { return starts_.load(std::memory_order_relaxed); }
    uint64_t LateStarts() const { return late_.load(std::memory_order_relaxed); }
    // Beats whose time had passed by more than LateToleranceNs when they
    // reached the callback (the UI thread was held up): not played off-beat.
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
    static constexpr double LateToleranceNs = 10e6;
    int64_t LastCallbackNs() const { return lastCallbackNs_.load(std::memory_order_relaxed); }
    // The stream has run long enough since its last re-sync for its clock
    // to be trusted.
    bool Steady() const { return steady_.load(std::memory_order_acquire); }

private:
    // Kept as a time, not a frame: a re-sync of the clock moves the frame.
    struct Pending {
        int64_t atNs; // 0: at once
        bool autoRewind;
    };
    // The frame a pending request starts on in the buffer beginning at
    // framesDone_ (late ones: at once).
    uint64_t frameOf(const Pending& p);
    void take(const AudioCommand& cmd);
    void dropStale();
    void start(const Pending& p);
    void renderVoice(float* out, unsigned long count);

    std::shared_ptr<const SoundData> sound_;
    SpscRing<AudioCommand, 64> ring_;
    FrameClock clock_;

    // Audio thread only.
    std::array<Pending, 32> pending_{};
    size_t pendingCount_ = 0;
    uint64_t framesDone_ = 0;
    uint64_t pos_ = 0;
    bool voice_ = false;

    // Reported to the UI thread.
    std::atomic<uint64_t> position_{0};
    std::atomic<bool> playing_{false};
    std::atomic<uint32_t> acked_{0};
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<int64_t> lastCallbackNs_{0};
    std::atomic<bool> steady_{false};
};

} // namespace platform
