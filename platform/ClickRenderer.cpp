/*
 * Turns queued play and stop requests into samples, one buffer per Render call. Each call feeds
 * the buffer's heard time to the clock, empties the ring into a list sorted by due time, drops
 * requests that are too old, and fills the buffer in pieces cut where clicks start. Requests keep
 * their due time until then, so the newest clock line decides the frame.
 */
#include "ClickRenderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace platform {

namespace {
// About 100 ms of callbacks at 128 frames.
constexpr uint64_t SteadyUpdates = 40;
} // namespace

// The observation becomes the fit's origin and its first point, which is why updates_ restarts at
// 1 and the means at 0.
void FrameClock::resync(uint64_t frame, double monoNs)
{
    t_ = monoNs;
    base_ = frame;
    nsPerFrame_ = nominal_;
    updates_ = 1;
    outliers_ = 0;
    ++resyncs_;
    frame0_ = frame;
    time0_ = monoNs;
    meanX_ = meanY_ = cxx_ = cxy_ = 0;
}

void FrameClock::fit(uint64_t frame, double monoNs)
{
    // Welford's running regression, numerically safe over long spans.
    const double x = double(frame - frame0_);
    const double y = monoNs - time0_;
    // Observe has already counted this point, so the first call after a re-sync sees n = 2.
    const double n = double(updates_);
    const double dx = x - meanX_;
    meanX_ += dx / n;
    meanY_ += (y - meanY_) / n;
    cxx_ += dx * (x - meanX_);
    cxy_ += dx * (y - meanY_);
    // The nominal rate counts as much as about two seconds of callbacks
    // (375 observations spread evenly over 96000 frames).
    constexpr double prior = 375.0 * 96000.0 * 96000.0 / 12.0;
    const double slope = (cxy_ + prior * nominal_) / (cxx_ + prior);
    nsPerFrame_ = std::clamp(slope, nominal_ * 0.98, nominal_ * 1.02);
    base_ = frame;
    t_ = time0_ + meanY_ + (x - meanX_) * nsPerFrame_;
}

void FrameClock::loop(uint64_t frame, double e)
{
    const double frames = std::max(1.0, double(frame) - double(base_));
    // Taken before base_ and t_ move. An error of 1 ms shifts the line by 1 µs and, over 128
    // frames, changes the slope by about 0.004 ns per frame.
    const double predicted = TimeOf(frame);
    t_ = predicted + LoopGain * e;
    base_ = frame;
    nsPerFrame_ += LoopGain * LoopGain / 2 * e / frames;
    nsPerFrame_ = std::clamp(nsPerFrame_, nominal_ * 0.98, nominal_ * 1.02);
}

void FrameClock::Observe(uint64_t frame, double monoNs)
{
    if (updates_ == 0) {
        resync(frame, monoNs);
        return;
    }
    // An outlier leaves the line untouched and is not counted in updates_.
    const double e = monoNs - TimeOf(frame);
    if (std::fabs(e) > JumpNs) {
        // One late callback is noise; several in a row mean the line moved.
        if (++outliers_ >= 4)
            resync(frame, monoNs);
        return;
    }
    outliers_ = 0;
    ++updates_;
    if (updates_ <= FitUpdates)
        fit(frame, monoNs);
    else
        loop(frame, e);
}

// sound_ is declared before clock_, so it is set when its rate is read; 48000 gives 20833.3 ns per
// frame.
ClickRenderer::ClickRenderer(std::shared_ptr<const SoundData> sound)
    : sound_(std::move(sound)), clock_(1e9 / sound_->rate)
{
}

void ClickRenderer::take(const AudioCommand& cmd)
{
    if (cmd.kind == AudioCommand::Stop) {
        // pos_ is kept, so a later click resumes where the sound was cut.
        pendingCount_ = 0;
        voice_ = false;
        return;
    }
    if (pendingCount_ == pending_.size()) // far more than any tempo needs
        return;
    size_t i = pendingCount_++;
    // Keeps the earliest first; equal times stay in order of arrival, and a time of 0 goes ahead
    // of later ones.
    for (; i > 0 && pending_[i - 1].atNs > cmd.atNs; --i)
        pending_[i] = pending_[i - 1];
    pending_[i] = {cmd.atNs, cmd.autoRewind};
}

uint64_t ClickRenderer::frameOf(const Pending& p)
{
    if (p.atNs == 0)
        return framesDone_;
    const double f = std::round(clock_.FrameAt(double(p.atNs)));
    if (f < double(framesDone_)) {
        late_.fetch_add(1, std::memory_order_relaxed);
        return framesDone_;
    }
    return uint64_t(f);
}

void ClickRenderer::dropStale()
{
    // At 48000 Hz the 10 ms tolerance is 480 frames.
    const double oldest = double(framesDone_) - LateToleranceNs / clock_.NsPerFrame();
    size_t kept = 0;
    for (size_t i = 0; i < pendingCount_; ++i) {
        if (pending_[i].atNs != 0 && clock_.FrameAt(double(pending_[i].atNs)) < oldest)
            dropped_.fetch_add(1, std::memory_order_relaxed);
        else
            pending_[kept++] = pending_[i];
    }
    pendingCount_ = kept;
}

void ClickRenderer::start(const Pending& p)
{
    // A click still sounding plays on; one that has ended is rewound first.
    if (voice_)
        return;
    const uint64_t len = sound_->Frames();
    if (pos_ >= len && p.autoRewind)
        pos_ = 0;
    // A sound that has ended and may not rewind stays silent and is not counted as a start.
    if (pos_ < len) {
        voice_ = true;
        starts_.fetch_add(1, std::memory_order_relaxed);
    }
}

void ClickRenderer::renderVoice(float* out, unsigned long count)
{
    const size_t ch = static_cast<size_t>(sound_->channels);
    unsigned long n = 0;
    if (voice_) {
        const uint64_t left = sound_->Frames() - pos_;
        n = static_cast<unsigned long>(std::min<uint64_t>(left, count));
        std::memcpy(out, sound_->samples.data() + pos_ * ch, n * ch * sizeof(float));
        pos_ += n;
        if (pos_ >= sound_->Frames())
            voice_ = false;
    }
    std::memset(out + n * ch, 0, (count - n) * ch * sizeof(float));
}

void ClickRenderer::Render(float* out, unsigned long frames, double dacNs)
{
    lastCallbackNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    clock_.Observe(framesDone_, dacNs);
    AudioCommand cmd;
    uint32_t seq = acked_.load(std::memory_order_relaxed);
    while (ring_.pop(cmd)) {
        take(cmd);
        seq = cmd.seq;
    }
    dropStale();
    const size_t ch = static_cast<size_t>(sound_->channels);
    unsigned long cursor = 0;
    // With framesDone_ at 1000 and 128 frames to fill, a click due at 1050 gives 50 frames as
    // before, the start, then 78 more. A pass that stops short of the buffer's end removes
    // pending_[0], so the loop ends.
    while (cursor < frames) {
        unsigned long until = frames;
        if (pendingCount_ > 0) {
            const uint64_t at = std::max(frameOf(pending_[0]), framesDone_ + cursor);
            if (at < framesDone_ + frames)
                until = static_cast<unsigned long>(at - framesDone_);
        }
        renderVoice(out + cursor * ch, until - cursor);
        cursor = until;
        if (cursor < frames) {
            start(pending_[0]);
            std::copy(pending_.begin() + 1, pending_.begin() + pendingCount_, pending_.begin());
            --pendingCount_;
        }
    }
    framesDone_ += frames;
    steady_.store(clock_.UpdatesSinceResync() >= SteadyUpdates, std::memory_order_release);
    position_.store(pos_, std::memory_order_release);
    playing_.store(voice_ || pendingCount_ > 0, std::memory_order_release);
    // Stored last: a reader that sees this number through AckedSeq also sees the position and
    // playing state of this buffer or a later one.
    acked_.store(seq, std::memory_order_release);
}

} // namespace platform
