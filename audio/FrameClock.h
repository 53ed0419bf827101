#pragma once
// The map from the output's sample clock (the frames it has asked for) to
// the monotonic clock. Each buffer is one observation: its end frame was
// asked for at its arrival time. A delay-locked loop estimates rate and
// phase: least-squares gains at first (the nominal rate counting as half a
// second of data), narrowing to a slow loop. A gap in the callbacks of a
// line that has only begun (a sink that holds a new stream back) starts the
// line afresh, the rate kept within one stream. Over a gap in a line that
// has run, the line is kept: the server keeps the stream's place on its
// clock while it waits (it plays silence), and one that held the stream
// back instead shows as a step. The output latency is kept
// apart, averaged slowly, so that its wander does not move the beat.
// A stream's first buffer is its prefill, asked for at once rather than when
// the server's clock calls for it (4-10 ms off the line that follows): the
// line starts with the next.
#include <cstdint>

namespace audio {

class FrameClock {
public:
    explicit FrameClock(double nominalNsPerFrame = 1e9 / 48000) : nominal_(nominalNsPerFrame) {}

    // Forgets everything; the next observation starts afresh.
    void Reset(double nominalNsPerFrame);
    void Observe(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs);

    // When the output asks for a frame, on the line.
    double TimeOf(uint64_t frame) const { return t_ + (double(frame) - double(base_)) * nsPerFrame_; }
    double FrameAt(double monoNs) const { return double(base_) + (monoNs - t_) / nsPerFrame_; }
    double NsPerFrame() const { return nsPerFrame_; }
    // From asking for a frame to hearing it.
    double LatencyNs() const { return latency_; }
    // How far before the line callbacks have come lately: a request must be
    // in by then.
    double EarlyNs() const { return early_; }
    // This line follows a stall in the same stream, whose earliness it keeps.
    bool EarlyKept() const { return earlyKept_; }
    // Whether an observation would go on with this line rather than start
    // afresh; over a gap, a line goes on once it has run StepAfterNs and
    // seen EarlyAfter callbacks.
    bool Continues(uint64_t endFrame, int64_t arrivalNs) const
    {
        return updates_ > 0 && endFrame > base_ && arrivalNs >= last_ &&
               (arrivalNs - last_ <= GapNs || (updates_ >= EarlyAfter && last_ - start_ >= StepAfterNs));
    }
    // Since the last fresh start.
    int64_t RunningNs() const { return updates_ ? last_ - start_ : 0; }
    uint64_t Updates() const { return updates_; }
    uint64_t Restarts() const { return restarts_; }
    // Times the line jumped later within one stream (the server held it
    // back).
    uint64_t Steps() const { return steps_; }

    // Callbacks further apart than this, on a line that has run less than
    // StepAfterNs, mean the line has moved.
    static constexpr int64_t GapNs = 100'000'000;
    // The slow loop's noise bandwidth.
    static constexpr double BandwidthHz = 0.02;
    // Callbacks late beyond the jitter, and for how long at least, that make
    // a step of the line; and how long a line runs before steps are told.
    static constexpr int StepCallbacks = 5;
    static constexpr int64_t StepNs = 40'000'000;
    static constexpr int64_t StepAfterNs = 2'000'000'000;
    // After a step, the phase alone is learnt for this long.
    static constexpr int64_t SettleNs = 2'000'000'000;
    // Callbacks a line must have seen for its earliness to be kept over a stall.
    static constexpr uint64_t EarlyAfter = 16;

private:
    void restart(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs);

    double nominal_;
    bool prefilled_ = false; // the stream's first buffer has been asked for
    double nsPerFrame_ = nominal_;
    double t_ = 0;      // time of frame base_
    uint64_t base_ = 0; // the last end frame observed
    uint64_t updates_ = 0;
    uint64_t restarts_ = 0;
    int64_t start_ = 0;
    int64_t last_ = 0;
    double latency_ = 0;
    uint64_t latencyCount_ = 0;
    int64_t latencyStart_ = 0; // first latency of the current average
    double early_ = 0;
    bool earlyKept_ = false;
    int64_t earlyFrom_ = 0; // earliness is learnt from callbacks from then on
    double spread_ = 0;     // running mean of |residual|
    double priorNs_ = 0;    // how much the rate known at the last start weighs
    uint64_t steps_ = 0;
    int lateRun_ = 0;         // callbacks late beyond the scatter, in a row
    int stepCount_ = 0;       // callbacks late beyond the bound, in a row
    double stepEarliest_ = 0; // the least of their lateness
    int64_t stepSince_ = 0;
    uint64_t settled_ = 0; // callbacks averaged since a step; 0: not settling
    int64_t settleSince_ = 0;
};

} // namespace audio
