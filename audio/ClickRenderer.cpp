#include "ClickRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

// What the callback shares with the UI thread must not hide a lock.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<const LoadedSound*>::is_always_lock_free);

void ClickRenderer::Prepare(const Format& format)
{
    channels_ = std::max(1, format.channels);
    clock_.Reset(1e9 / std::max(1, format.rate));
    nsPerFrame_.store(clock_.NsPerFrame(), std::memory_order_relaxed);
    voice_ = false;
    spare_ = 0;
    placing_ = false;
    // Beats asked for while no stream ran are long past; the cue of a beat
    // still to come, and the sound in the mailbox, stay for the new stream.
    Command cmd;
    while (ring_.Pop(cmd))
        if (cmd.kind != Command::Play)
            take(cmd);
    drop([](const Pending& p) { return !p.cue; });
    ready_.store(false, std::memory_order_release);
    playing_.store(false, std::memory_order_release);
}

void ClickRenderer::takeSound()
{
    const LoadedSound* s = mailbox_.exchange(nullptr, std::memory_order_acq_rel);
    if (!s)
        return;
    // The old sound is closed: its pending clicks go with it.
    current_ = s;
    generation_ = s->generation;
    pos_ = 0;
    voice_ = false;
    pendingCount_ = 0;
    taken_.store(generation_, std::memory_order_release);
}

void ClickRenderer::take(const Command& cmd)
{
    if (cmd.generation > generation_)
        takeSound(); // given after a sound that this buffer had not looked for
    if (cmd.generation != generation_)
        return; // for a sound that has been replaced
    switch (cmd.kind) {
    case Command::Stop:
        pendingCount_ = 0;
        voice_ = false;
        return;
    case Command::Cue:
    case Command::Uncue:
        drop([](const Pending& p) { return p.cue; });
        if (cmd.kind == Command::Cue)
            insert({cmd.atNs, cmd.autoRewind, true});
        return;
    case Command::Play:
        insert({cmd.atNs, cmd.autoRewind, false});
        return;
    }
}

void ClickRenderer::insert(const Pending& p)
{
    if (pendingCount_ == pending_.size()) // far more than any tempo asks for
        return;
    size_t i = pendingCount_++;
    // Kept in time order; plays at once go first.
    for (; i > 0 && pending_[i - 1].atNs > p.atNs; --i)
        pending_[i] = pending_[i - 1];
    pending_[i] = p;
}

template <class Pred> void ClickRenderer::drop(Pred pred)
{
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_);
    pendingCount_ = static_cast<size_t>(std::remove_if(pending_.begin(), end, pred) - pending_.begin());
}

bool ClickRenderer::playDue() const
{
    for (size_t i = 0; i < pendingCount_; ++i)
        if (!pending_[i].cue)
            return true;
    return false;
}

ClickRenderer::Placed ClickRenderer::place(const Pending& p, uint64_t heardFrom) const
{
    if (p.atNs == 0)
        return {heardFrom, false};
    // A play is asked for a look-ahead after its beat, read as the click was
    // asked for, so that the estimate's wander cancels out; a cue, a beat
    // ahead, gets the stream's latency as it was when it became ready.
    const double latency = p.cue ? cueLatency_ : clock_.LatencyNs();
    const double f = std::round(clock_.FrameAt(double(p.atNs) - latency));
    // A click due on a frame that has passed, or is not heard, starts on the
    // first one that is.
    if (f < double(heardFrom))
        return {heardFrom, true};
    return {uint64_t(f), false};
}

uint64_t ClickRenderer::firstHeard(const Buffer& b) const
{
    // A callback later than the line by more than what the server still
    // held has let the stream run dry: the server went on without it and
    // drops the frames whose time has passed. Judged on the line as it was
    // before this callback pulled it. A latency under one buffer is not
    // believed (none measured yet).
    const double latency = clock_.LatencyNs();
    if (clock_.Updates() == 0 || latency <= double(b.frames) * clock_.NsPerFrame())
        return b.firstFrame;
    const double now = std::ceil(clock_.FrameAt(double(b.arrivalNs) - latency));
    const double first = double(b.firstFrame);
    return now > first ? b.firstFrame + static_cast<uint64_t>(std::min(now - first, double(b.frames))) : b.firstFrame;
}

void ClickRenderer::start(const Pending& p)
{
    // A click still sounding plays on; one that has ended is rewound first.
    if (voice_ || !current_)
        return;
    const uint64_t len = current_->Frames();
    if (pos_ >= len && p.autoRewind)
        pos_ = 0;
    if (pos_ < len) {
        voice_ = true;
        starts_.fetch_add(1, std::memory_order_relaxed);
    }
}

void ClickRenderer::renderVoice(float* out, uint32_t count)
{
    const auto ch = static_cast<size_t>(channels_);
    uint32_t n = 0;
    if (voice_) {
        const LoadedSound& s = *current_;
        n = static_cast<uint32_t>(std::min<uint64_t>(s.Frames() - std::min(pos_, s.Frames()), count));
        const auto sch = static_cast<size_t>(s.Channels());
        size_t got = 0;
        if (sch == ch) {
            got = s.Read(pos_, out, n);
        } else {
            // The stream's format changed under this sound: map its channels
            // until the converted one arrives.
            std::array<float, 64> frame{};
            for (; got < n && sch <= frame.size() && s.Read(pos_ + got, frame.data(), 1) == 1; ++got)
                for (size_t c = 0; c < ch; ++c)
                    out[got * ch + c] = frame[std::min(c, sch - 1)];
        }
        // What the reader has not brought in yet is silence.
        std::memset(out + got * ch, 0, (n - got) * ch * sizeof(float));
        pos_ += n;
        if (pos_ >= s.Frames())
            voice_ = false;
    }
    std::memset(out + n * ch, 0, (count - n) * ch * sizeof(float));
}

void ClickRenderer::updateLookAhead(uint32_t frames)
{
    // The latency counts to a buffer's end frame, so the callback that
    // renders a sample comes no earlier than that sample's time on the line,
    // save for callbacks that come early of it (jitter, bursts of a large
    // server quantum): a request in by then is in time. Until the line has
    // seen a few callbacks, one interval stands in for that. Once ready it
    // moves only when callbacks come clearly earlier than allowed for: every
    // change moves the beat.
    const double early = clock_.Updates() < MeasuredAfter && !clock_.EarlyKept() ? double(frames) * clock_.NsPerFrame()
                                                                                 : clock_.EarlyNs();
    const int64_t need = static_cast<int64_t>(std::ceil(std::max(0.0, early))) + UiMarginNs;
    if (!Ready() || need > spare_ + UiMarginNs / 2)
        spare_ = need;
    lookAhead_.store(static_cast<int64_t>(clock_.LatencyNs()) + spare_, std::memory_order_relaxed);
}

void ClickRenderer::Render(const Buffer& b) noexcept
{
    lastCallbackNs_.store(b.arrivalNs, std::memory_order_relaxed);
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    // A line started afresh says nothing of what the server dropped.
    const uint64_t heardFrom = clock_.Continues(b.firstFrame + b.frames, b.arrivalNs) ? firstHeard(b) : b.firstFrame;
    const uint64_t restarts = clock_.Restarts();
    clock_.Observe(b.firstFrame + b.frames, b.arrivalNs, b.latencyNs);
    if (clock_.Restarts() != restarts && !clock_.EarlyKept())
        spare_ = 0; // a new stream: how early callbacks come is measured again
    const uint64_t first = b.firstFrame;
    takeSound();
    Command cmd;
    while (ring_.Pop(cmd))
        take(cmd);
    // Until the stream is ready no frame has a known time: timed clicks wait.
    // A cue whose beat then can no longer be heard on time was asked for
    // before any stream could play it, like a beat asked for while none ran.
    if (!placing_ && Ready()) {
        placing_ = true;
        cueLatency_ = clock_.LatencyNs();
        drop([&](const Pending& p) { return p.cue && place(p, heardFrom).late; });
    }

    const auto ch = static_cast<size_t>(channels_);
    uint32_t cursor = 0;
    while (cursor < b.frames) {
        uint32_t until = b.frames;
        bool late = false;
        if (pendingCount_ > 0 && (placing_ || pending_[0].atNs == 0)) {
            const Placed p = place(pending_[0], heardFrom);
            const uint64_t at = std::max(p.frame, first + cursor);
            if (at < first + b.frames) {
                until = static_cast<uint32_t>(at - first);
                late = p.late;
            }
        }
        renderVoice(b.samples + cursor * ch, until - cursor);
        cursor = until;
        if (cursor < b.frames) {
            if (late)
                late_.fetch_add(1, std::memory_order_relaxed);
            start(pending_[0]);
            std::copy(pending_.begin() + 1, pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_),
                      pending_.begin());
            --pendingCount_;
        }
    }

    updateLookAhead(b.frames);
    if (clock_.RunningNs() >= ReadyAfterNs && clock_.Updates() >= MeasuredAfter)
        ready_.store(true, std::memory_order_release);
    latencyNs_.store(static_cast<int64_t>(clock_.LatencyNs()), std::memory_order_relaxed);
    nsPerFrame_.store(clock_.NsPerFrame(), std::memory_order_relaxed);
    position_.store(pos_, std::memory_order_release);
    playing_.store(voice_ || playDue(), std::memory_order_release);
}

} // namespace audio
