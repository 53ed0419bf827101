#include "ClickRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

// What the callback shares with the UI thread must not hide a lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<const LoadedSound*>::is_always_lock_free);

void ClickRenderer::Prepare(const Format& format)
{
    channels_ = std::max(1, format.channels);
    clock_.Reset(1e9 / std::max(1, format.rate));
    voice_ = false;
    placing_ = placeBack_ = false;
    reanchor_ = regrid_ = false;
    end_ = floor_ = 0;
    // Plays asked for while no stream ran are long past; the grid, a stop
    // and the sound in the mailbox stay for the new stream.
    stage();
    size_t kept = 0;
    for (size_t i = 0; i < stagedCount_; ++i)
        if (staged_[i].kind != Command::Play)
            staged_[kept++] = staged_[i];
    settle(stagedCount_ - kept + pendingCount_);
    stagedCount_ = kept;
    pendingCount_ = 0;
    applyStaged(0);
    next_.placed = false;
    markCount_ = 0;
    mark(0, false, false, nullptr);
    ready_.store(false, std::memory_order_release);
    publish();
}

void ClickRenderer::stage()
{
    static_assert(std::tuple_size_v<decltype(pending_)> >= MaxPlays + std::tuple_size_v<decltype(marks_)>);
    Command cmd;
    while (stagedCount_ < staged_.size() - 1 && ring_.Pop(cmd))
        staged_[stagedCount_++] = cmd;
    // The grid after the plays: the two do not touch.
    if (grids_.Take(cmd)) {
        size_t i = 0;
        while (i < stagedCount_ && staged_[i].kind != Command::Grid)
            ++i;
        staged_[i] = cmd;
        stagedCount_ = std::max(stagedCount_, i + 1);
    }
}

bool ClickRenderer::takeBacksDue() const
{
    return stops_.load(std::memory_order_acquire) != stopsDone_ ||
           uncues_.load(std::memory_order_acquire) != uncuesDone_;
}

void ClickRenderer::applyStaged(uint64_t at)
{
    // A sound given without a command is taken here too.
    takeSound(at);
    // Read after the commands were staged: every command given after the
    // last stop or take-back carries its count.
    const uint64_t stops = stops_.load(std::memory_order_acquire);
    const uint64_t uncues = uncues_.load(std::memory_order_acquire);
    if (stops != stopsDone_) {
        stopsDone_ = stops;
        stop(at);
    }
    if (uncues != uncuesDone_) {
        uncuesDone_ = uncues;
        grid_ = false;
        retireGrid();
    }
    for (size_t i = 0; i < stagedCount_; ++i) {
        const Command& c = staged_[i];
        if (c.stops != stops || (c.kind == Command::Grid && c.uncues != uncues)) {
            if (c.kind == Command::Play)
                settle(1);
            continue; // taken back since
        }
        apply(c, at);
    }
    stagedCount_ = 0;
}

void ClickRenderer::stop(uint64_t at)
{
    settle(pendingCount_);
    pendingCount_ = 0;
    voice_ = false;
    grid_ = false;
    retireGrid();
    irreversible(at);
}

void ClickRenderer::takeSound(uint64_t at)
{
    const LoadedSound* s = mailbox_.exchange(nullptr, std::memory_order_acq_rel);
    if (!s)
        return;
    // The old sound is closed: its clicks go with it, and what it wrote
    // before here is not rendered again (the UI may free it now).
    current_ = s;
    generation_ = s->generation;
    pos_ = 0;
    voice_ = false;
    settle(pendingCount_);
    pendingCount_ = 0;
    irreversible(at);
    taken_.store(generation_, std::memory_order_release);
}

void ClickRenderer::irreversible(uint64_t at)
{
    floor_ = std::max(floor_, at + 1);
    mark(at, false, false, nullptr);
}

void ClickRenderer::apply(const Command& cmd, uint64_t at)
{
    if (cmd.generation > generation_)
        takeSound(at); // given after a sound that had not been looked for
    if (cmd.generation != generation_) {
        if (cmd.kind == Command::Play)
            settle(1);
        return; // for a sound that has been replaced
    }
    switch (cmd.kind) {
    case Command::Grid:
        grid_ = cmd.periodNs > 0;
        gridNs_ = cmd.atNs;
        periodNs_ = cmd.periodNs;
        gridRewind_ = cmd.autoRewind;
        retireGrid();
        gridShift_ = 0;
        next_ = GridPos{};
        next_.seq = gridSeq_;
        if (placing_ && grid_)
            placeGrid(at, false);
        return;
    case Command::Play:
        insert({cmd.atNs, cmd.autoRewind, Pending::Unplaced});
        return;
    }
}

void ClickRenderer::insert(const Pending& p)
{
    if (pendingCount_ == pending_.size()) { // not while at most MaxPlays are outstanding
        settle(1);
        return;
    }
    size_t i = pendingCount_++;
    // Kept in time order; plays at once go first.
    for (; i > 0 && pending_[i - 1].atNs > p.atNs; --i)
        pending_[i] = pending_[i - 1];
    pending_[i] = p;
}

uint64_t ClickRenderer::placePlay(const Pending& p, uint64_t heardFrom, bool& late) const
{
    late = false;
    if (p.frame != Pending::Unplaced) { // put back by a rewrite: where it was, as late
        late = p.late;
        return std::max(p.frame, heardFrom);
    }
    if (p.atNs == 0)
        return heardFrom;
    const double f = std::round(clock_.FrameHeardAt(double(p.atNs)));
    // A click due on a frame that has passed, or is not heard, starts on the
    // first one that is.
    if (f < double(heardFrom)) {
        late = true;
        return heardFrom;
    }
    return uint64_t(f);
}

double ClickRenderer::mapped(int64_t index) const
{
    return clock_.FrameHeardAt(double(gridNs_) + double(index) * double(periodNs_));
}

void ClickRenderer::placeGrid(uint64_t heardFrom, bool catchUp)
{
    // A grid asked for now starts with its first beat, late if need be. One
    // kept while no frame of the stream had a time (no stream yet, a sink
    // holding it back, frames written before the map had a line) goes on
    // with the first beat still to be heard; those due before are counted.
    const bool same = next_.seq == gridSeq_;
    int64_t k = same ? next_.index : 0;
    uint64_t unheard = same ? next_.unheard : 0;
    if (catchUp) {
        const int64_t first = k;
        const double heardNs = clock_.TimeOf(heardFrom) + clock_.LatencyNs();
        const double passed = std::ceil((heardNs - double(gridNs_)) / double(periodNs_));
        k = std::max(k, static_cast<int64_t>(passed));
        while (std::round(mapped(k)) < double(heardFrom))
            ++k;
        unheard += static_cast<uint64_t>(k - first);
    }
    next_ = GridPos{k, mapped(k), true, gridSeq_, gridShift_, unheard}; // the map knows of every move
}

void ClickRenderer::retireGrid()
{
    if (next_.seq == gridSeq_)
        unheardBefore_ += next_.unheard;
    ++gridSeq_;
}

void ClickRenderer::advanceGrid()
{
    // Counted in frames from the beat before, at the measured rate, and
    // pulled towards where the map hears that beat's due time by a small
    // share of what lies beyond the map's own wander, a quarter of a sample
    // at most: over minutes the grid keeps to the system clock, while the
    // map's wander (a latency still being learnt, requests that shift with
    // another client's quantum) moves no click.
    const double counted = next_.frame + double(periodNs_) / clock_.CountingNsPerFrame();
    ++next_.index;
    const double target = mapped(next_.index);
    const double band = double(PullBandNs) / clock_.NsPerFrame();
    const double off = target - counted;
    const double beyond = std::copysign(std::max(std::fabs(off) - band, 0.0), off);
    next_.frame = counted + std::clamp(PullGain * beyond, -PullLimit, PullLimit);
}

void ClickRenderer::regrid(uint64_t from)
{
    // The grid as it stands from `from` on moves by as much as the map,
    // which knows the new device now, moved across the move: it keeps the
    // distance it had from the map (the map's own error, within the band,
    // which snapping to the map put into the interval across the move).
    if (!grid_ || !placing_ || !next_.placed || next_.seq != gridSeq_ || gridSeq_ != movedSeq_)
        return;
    const double shift = mapped(next_.index) - next_.frame - movedOff_;
    const double target = next_.frame + shift;
    const double before = next_.frame - double(periodNs_) / clock_.CountingNsPerFrame();
    const bool heardSince = before >= movedHeard_ || target < double(from);
    if (std::fabs(shift) * clock_.NsPerFrame() > double(heardSince ? HeardJumpNs : MovedBandNs)) {
        next_.frame = target;
        gridShift_ += shift;
        next_.shifted = gridShift_;
        movedHeard_ = double(from); // from here on, the beats are where the map now hears them
    }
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
    const double now = std::ceil(clock_.FrameHeardAt(double(b.arrivalNs)));
    const double first = double(b.firstFrame);
    return now > first ? b.firstFrame + static_cast<uint64_t>(std::min(now - first, double(b.frames))) : b.firstFrame;
}

void ClickRenderer::mark(uint64_t frame, bool started, bool late, const Pending* play)
{
    if (markCount_ == marks_.size()) {
        // The oldest goes; no rewrite reaches before the one that is left.
        std::copy(marks_.begin() + 1, marks_.end(), marks_.begin());
        --markCount_;
    }
    Mark& m = marks_[markCount_++];
    m = Mark{frame, voice_, pos_, next_, started, late, play != nullptr, play ? *play : Pending{}};
}

void ClickRenderer::restore(uint64_t frame)
{
    // The state from the last mark before `frame`, moved on to it; what
    // happened from there on is undone: its starts are not counted, its
    // plays wait again on the frames they had.
    size_t i = markCount_;
    while (i > 1 && marks_[i - 1].frame >= frame)
        --i;
    const Mark& m = marks_[i - 1];
    for (size_t j = i; j < markCount_; ++j) {
        const Mark& u = marks_[j];
        if (u.started)
            starts_.fetch_sub(1, std::memory_order_relaxed);
        if (u.late)
            late_.fetch_sub(1, std::memory_order_relaxed);
        if (u.play) {
            Pending p = u.pending;
            p.frame = u.frame;
            settled_.fetch_sub(1, std::memory_order_acq_rel); // outstanding again
            insert(p);
        }
    }
    markCount_ = i;
    voice_ = m.voice;
    pos_ = m.voice ? m.pos + (frame - m.frame) : m.pos;
    if (current_ && pos_ >= current_->Frames())
        voice_ = false;
    next_ = m.grid;
    // A move placed the grid afresh since: it holds for every beat not heard.
    if (next_.seq == gridSeq_ && next_.shifted != gridShift_) {
        next_.frame += gridShift_ - next_.shifted;
        next_.shifted = gridShift_;
    }
    if (grid_ && placing_ && next_.seq != gridSeq_)
        placeGrid(frame, placeBack_); // the grid changed since: placed anew
}

uint64_t ClickRenderer::RewriteFrom(uint64_t earliest, uint64_t heard) noexcept
{
    stage();
    const bool sound = mailbox_.load(std::memory_order_acquire) != nullptr;
    if (stagedCount_ == 0 && !sound && !regrid_ && !takeBacksDue() && !placeBack_)
        return NoRewrite;
    const uint64_t from = std::max({earliest, floor_, marks_[0].frame + 1});
    const bool rewrite = from < end_;
    countLateTakeBacks(heard, std::min(from, end_));
    waitingSince_ = 0;
    if (rewrite)
        restore(from);
    if (placeBack_) {
        // Frames written before the map had a line: a beat due on them that
        // is not heard yet is placed there now, rather than lost.
        placeBack_ = false;
        if (grid_ && placing_ && !(next_.placed && next_.seq == gridSeq_))
            placeGrid(rewrite ? from : end_, true);
    }
    if (regrid_) {
        regrid_ = false;
        regrid(rewrite ? from : end_);
    }
    applyStaged(rewrite ? from : end_);
    publish();
    return rewrite ? from : NoRewrite;
}

void ClickRenderer::countLateTakeBacks(uint64_t heard, uint64_t from)
{
    // Clicks that start between the frame heard now and the first one the
    // rewrite can change stay as written: those a change staged now takes
    // back (a stop: any; a new grid or none: the grid's beats) come too late.
    const bool all = stops_.load(std::memory_order_acquire) != stopsDone_;
    bool grid = uncues_.load(std::memory_order_acquire) != uncuesDone_;
    for (size_t i = 0; i < stagedCount_; ++i)
        grid = grid || staged_[i].kind == Command::Grid;
    if (!all && !grid)
        return;
    for (size_t i = 0; i < markCount_; ++i) {
        const Mark& m = marks_[i];
        if (m.started && m.frame >= heard && m.frame < from && (all || !m.play))
            lateTakeBacks_.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t ClickRenderer::CutFrom(uint64_t earliest) noexcept
{
    const uint64_t from = std::max({earliest, floor_, marks_[0].frame + 1});
    if (from >= end_)
        return NoRewrite;
    restore(from);
    end_ = from;
    publish();
    return from;
}

void ClickRenderer::Moved(bool latencyKept, int64_t atNs) noexcept
{
    // What was heard before the output was told played on the old device.
    // Counted from the last request instead, up to 100 ms earlier, a beat
    // heard between the two counted as heard on the new device, and the
    // beat after it was not moved.
    movedHeard_ = clock_.Updates() > 0 ? clock_.FrameHeardAt(double(std::max(atNs, lastArrival_))) : 0;
    movedSeq_ = gridSeq_;
    movedOff_ = grid_ && placing_ && next_.placed && next_.seq == gridSeq_ ? mapped(next_.index) - next_.frame : 0;
    clock_.Relearn(!latencyKept);
    reanchor_ = true;
    regrid_ = false;
}

void ClickRenderer::start(bool autoRewind)
{
    // A click still sounding plays on; one that has ended is rewound first.
    if (voice_ || !current_)
        return;
    const uint64_t len = current_->Frames();
    if (pos_ >= len && autoRewind)
        pos_ = 0;
    if (pos_ < len) {
        voice_ = true;
        starts_.fetch_add(1, std::memory_order_relaxed);
    }
}

void ClickRenderer::renderVoice(float* out, uint32_t count, uint64_t at)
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
        // What the reader has not brought in yet is silence, counted.
        std::memset(out + got * ch, 0, (n - got) * ch * sizeof(float));
        if (got < n)
            missed_.fetch_add(n - got, std::memory_order_relaxed);
        pos_ += n;
        if (pos_ >= s.Frames()) {
            voice_ = false;
            mark(at + n, false, false, nullptr);
        }
    }
    std::memset(out + n * ch, 0, (count - n) * ch * sizeof(float));
}

void ClickRenderer::publish()
{
    unheard_.store(unheardBefore_ + (next_.seq == gridSeq_ ? next_.unheard : 0), std::memory_order_relaxed);
    position_.store(pos_, std::memory_order_release);
    playing_.store(voice_ || pendingCount_ > 0, std::memory_order_release);
}

void ClickRenderer::Render(const Buffer& b) noexcept
{
    uint64_t heardFrom = b.firstFrame;
    if (!b.rewritten) {
        // A line started afresh says nothing of what the server dropped.
        if (clock_.Continues(b.firstFrame + b.frames, b.arrivalNs))
            heardFrom = firstHeard(b);
        clock_.Observe(b.firstFrame + b.frames, b.arrivalNs, b.latencyNs, b.whole);
        if (clock_.RunningNs() >= ReadyAfterNs && clock_.Updates() >= ReadyUpdates)
            ready_.store(true, std::memory_order_release);
        latencyNs_.store(static_cast<int64_t>(clock_.LatencyNs()), std::memory_order_relaxed);
        lastArrival_ = b.arrivalNs;
        end_ = b.firstFrame;
        // Each request that tells the map more of the new device moves the
        // grid again, as long as that can be done before a beat is heard.
        if (reanchor_ && clock_.Relearnt()) {
            reanchor_ = !clock_.Settled();
            regrid_ = true;
            regridSince_ = b.arrivalNs;
        }
        // Left to the output's rewrite, which reaches back to the first
        // frame not heard yet; should it not come, from here.
        const double waitNs = clock_.LatencyNs() * RewriteWaitShare;
        if (regrid_ && (!b.rewritesOnWake || double(b.arrivalNs - regridSince_) >= waitNs)) {
            regrid_ = false;
            regrid(b.firstFrame);
        }
        stage();
        // Left to the rewrite the output is about to make, which puts them
        // on their own frames; here they could only come late. Should it not
        // come, they are taken all the same.
        const bool sound = mailbox_.load(std::memory_order_acquire) != nullptr;
        const bool given = stagedCount_ > 0 || sound || takeBacksDue();
        if (given && b.rewritesOnWake && waitingSince_ == 0)
            waitingSince_ = b.arrivalNs;
        if (!given || !b.rewritesOnWake || double(b.arrivalNs - waitingSince_) >= waitNs) {
            waitingSince_ = 0;
            applyStaged(b.firstFrame);
        }
    }
    // Until the map has a line no frame has a known time: timed clicks and
    // the grid wait.
    if (!placing_ && clock_.Updates() > 0) {
        placing_ = true;
        placeBack_ = b.rewritesOnWake;
        if (grid_)
            placeGrid(heardFrom, true);
    }

    const auto ch = static_cast<size_t>(channels_);
    const uint64_t first = b.firstFrame;
    const uint64_t last = first + b.frames;
    uint64_t cur = first;
    while (cur < last) {
        enum { None, PlayStart, Beat } event = None;
        uint64_t until = last;
        bool late = false;
        if (pendingCount_ > 0 && (placing_ || pending_[0].atNs == 0 || pending_[0].frame != Pending::Unplaced)) {
            bool l = false;
            const uint64_t at = std::max(placePlay(pending_[0], heardFrom, l), cur);
            if (at < until) {
                until = at;
                event = PlayStart;
                late = l;
            }
        }
        if (grid_ && placing_ && next_.placed && next_.seq == gridSeq_) {
            const double f = std::round(next_.frame);
            const bool l = f < double(heardFrom);
            const uint64_t at = std::max(l ? heardFrom : uint64_t(f), cur);
            if (at < until) {
                until = at;
                event = Beat;
                late = l;
            }
        }
        renderVoice(b.samples + (cur - first) * ch, static_cast<uint32_t>(until - cur), cur);
        cur = until;
        if (event == None)
            continue;
        const bool was = voice_;
        Pending p;
        if (event == PlayStart) {
            p = pending_[0];
            std::copy(pending_.begin() + 1, pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_),
                      pending_.begin());
            --pendingCount_;
            settle(1);
            start(p.autoRewind);
            p.frame = Pending::Unplaced;
            p.late = late; // written again, it is as late
        } else {
            start(gridRewind_);
            advanceGrid();
        }
        // Late only where a click starts: beats that passed in one dry
        // spell start one.
        const bool on = voice_ && !was;
        if (on && late)
            late_.fetch_add(1, std::memory_order_relaxed);
        mark(cur, on, on && late, event == PlayStart ? &p : nullptr);
    }
    end_ = std::max(end_, last);
    publish();
}

} // namespace audio
