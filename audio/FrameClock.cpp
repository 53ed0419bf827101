#include "FrameClock.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {
constexpr double Pi = 3.14159265358979323846;
// The nominal rate weighs as much as this much time of callbacks (more made
// the rate learnt over the first seconds lag: 80 ppm off after 2 s).
constexpr double PriorNs = 0.02e9;
// A request this much beyond four times the requests' mean scatter is off
// their rhythm. PipeWire's requests wander by 0.2-0.3 ms over seconds, while
// a step of 1-2 ms taken into a young line's rate put up to 0.3 ms into a
// beat's interval (put into requests recorded at a quantum of 8192 frames).
constexpr double OffRhythmNs = 0.5e6;
// Told from a line's fourth request on (0.7 s into it at a quantum of 8192
// frames), the scatter of the two before standing for it.
constexpr uint64_t RhythmFrom = 3;
} // namespace

void FrameClock::Reset(double nominalNsPerFrame)
{
    nominal_ = nominalNsPerFrame;
    nsPerFrame_ = nominal_;
    updates_ = 0;
    prefilled_ = false;
    holding_ = false;
    offset_ = 0;
    latencyKept_ = false; // a new stream is no move
    agreed_ = false;
}

double FrameClock::CountingNsPerFrame() const
{
    // A rate kept over a restart counts as the time it was measured over.
    const double measured = double(RunningNs()) + priorNs_ - PriorNs;
    const double w = std::clamp((measured - double(TrustedFromNs)) / double(TrustedAfterNs - TrustedFromNs), 0.0, 1.0);
    return nominal_ + (nsPerFrame_ - nominal_) * w;
}

void FrameClock::Relearn(bool latency)
{
    relearn_ = true;
    holding_ = false; // asked for before the move
    latencyKept_ = !latency;
    agreed_ = false;
    if (latency)
        latencyCount_ = 0;
}

bool FrameClock::Continues(uint64_t endFrame, int64_t arrivalNs) const
{
    if (updates_ == 0 || endFrame <= base_ || arrivalNs < last_)
        return false;
    return RunningNs() >= KeptAfterNs || std::fabs(double(arrivalNs) - TimeOf(endFrame)) <= double(HeldBackNs);
}

void FrameClock::restart(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs)
{
    // Within one stream the device's rate is kept, as far as it was
    // measured; a new stream counts from 0 again.
    const bool sameStream = updates_ > 0 && endFrame > base_;
    const double measuredNs = double(last_ - start_) + priorNs_;
    if (!sameStream)
        nsPerFrame_ = nominal_;
    priorNs_ = sameStream ? std::max(measuredNs, PriorNs) : PriorNs;
    if (!sameStream || measuredNs < double(LatencyFastNs) + PriorNs)
        latencyCount_ = 0; // a latency read before the stream played says nothing
    t_ = double(arrivalNs);
    relearn_ = false;
    offset_ = 0;
    runSide_ = 0;
    runCount_ = 0;
    settling_ = 0;
    base_ = endFrame;
    updates_ = 1;
    ++restarts_;
    start_ = last_ = arrivalNs;
    spread_ = 0;
    if (latencyCount_ == 0 && latencyNs > 0) {
        latency_ = double(latencyNs);
        latencyCount_ = 1;
        latencyStart_ = arrivalNs;
    }
}

void FrameClock::Observe(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs, bool whole)
{
    // A burst (a large quantum served in pieces, a prefill, the catch-up
    // after a stall, a callback held up and the next one right behind it)
    // is one request, asked for when its last buffer is: a buffer that
    // comes in less than half its own frames' time after the one before
    // joins it.
    const bool joins = holding_ && endFrame > heldEnd_ && arrivalNs >= heldArrival_ &&
                       double(arrivalNs - heldArrival_) < 0.5 * double(endFrame - heldEnd_) * nsPerFrame_;
    if (holding_ && !joins) {
        if (!prefilled_)
            prefilled_ = true;
        else if (relearn_ || !Continues(heldEnd_, heldArrival_))
            restart(heldEnd_, heldArrival_, heldLatency_);
        else
            update(heldEnd_, heldArrival_, heldLatency_);
    }
    holding_ = true;
    heldEnd_ = endFrame;
    heldArrival_ = arrivalNs;
    heldLatency_ = latencyNs;
    // A line's first request, known whole (in one buffer or the last of a
    // burst), is taken at once.
    if (whole && prefilled_ && (relearn_ || updates_ == 0)) {
        restart(heldEnd_, heldArrival_, heldLatency_);
        holding_ = false;
    }
}

void FrameClock::update(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs)
{
    const double dx = double(endFrame - base_);
    const double dt = dx * nsPerFrame_;
    const double predicted = t_ + dt;
    // The loop takes what lies within the requests' scatter. When several
    // in a row are beyond it on one side, the server's clock has stepped,
    // and the map's offset takes the step at once, the loop nothing of it:
    // any step in a young line's rate moves every beat counted at it. One
    // beyond it alone (a callback held up, the program stopped for a
    // moment) and the few after it are not followed at all: followed, the
    // early ones that come after a stall drew the line 1-2 ms early over 25
    // stalls of the program.
    double r = double(arrivalNs) - predicted - offset_;
    bool follow = true;
    if (updates_ >= RhythmFrom) {
        // A run starts off the rhythm and goes on while the requests stay
        // beyond the scatter (and the floor, since a young line's scatter
        // may be known as a few microseconds) on its side: a step near the
        // bound, some of its requests within it, froze the line and never
        // became one.
        const double scatter = 4 * spread_;
        const double kept = std::max(scatter, OffRhythmNs);
        const int beyond = r > kept ? 1 : r < -kept ? -1 : 0;
        const bool goesOn = runCount_ > 0 && beyond == runSide_;
        const int side = goesOn || std::fabs(r) > scatter + OffRhythmNs ? beyond : 0;
        if (!goesOn) {
            runSide_ = side;
            runCount_ = 0;
            runLeast_ = std::fabs(r);
        }
        if (side != 0) {
            runLeast_ = std::min(runLeast_, std::fabs(r));
            if (++runCount_ >= StepRequests) {
                // The requests stepped, not what is heard (a new quantum
                // moves where the server asks, not where it plays): the
                // latency takes the step back at once, so that a frame's
                // heard time stays where it was.
                offset_ += side * runLeast_;
                latency_ -= side * runLeast_;
                r -= side * runLeast_;
                runSide_ = 0;
                runCount_ = 0;
            } else {
                settling_ = SettleRequests + 1;
            }
        }
        // Nor the few right after one far off alone (the server asking at
        // once for what it played meanwhile, in its own pattern).
        if (settling_ > 0) {
            --settling_;
            follow = false;
        }
    }
    if (!agreed_) {
        // A new line (a new stream, a move), until two requests agree: a
        // callback held up comes late, never early, so of two that do not,
        // the later one is not taken. A line whose rate is known (a move)
        // starts afresh there; a new stream's only moves there, its rate
        // the nominal one still, its age and latency kept (a stream's first
        // callbacks, each less late than the one before, would otherwise
        // start it again and again).
        if (r < -double(AgreeNs)) {
            if (priorNs_ >= double(TrustedFromNs)) {
                restart(endFrame, arrivalNs, latencyNs);
            } else {
                t_ = predicted + r;
                base_ = endFrame;
                last_ = arrivalNs;
            }
            return;
        }
        if (r > double(AgreeNs))
            follow = false;
        else
            agreed_ = true;
    }
    ++updates_;
    // A request counts for as much as its span: counted one by one, a
    // request of 512 frames 12 ms after one of 100 ms (PipeWire asking for
    // a little more at once) swung the rate by 1200 ppm.
    const double n = std::max(double(updates_ - 1), double(arrivalNs - start_) / dt);
    const double m = n + priorNs_ / dt;
    // Growing-memory gains (a least-squares line), down to the loop's own.
    // A line restarted with its rate known (a move) has only its phase to
    // learn: the mean of its requests, not the last of them.
    const double w = 2 * Pi * BandwidthHz * dt * 1e-9;
    const double phase = priorNs_ >= double(TrustedFromNs) ? 1 / (n + 1) : 2 * (2 * n + 1) / ((n + 2) * (n + 1));
    const double alpha = std::max(phase, std::sqrt(2.0) * w);
    const double beta = std::max(6 / ((m + 2) * (m + 1)), w * w);
    t_ = predicted;
    if (follow) {
        t_ += alpha * r;
        nsPerFrame_ = std::clamp(nsPerFrame_ + beta * r / dx, nominal_ * 0.98, nominal_ * 1.02);
        spread_ += (std::fabs(r) - spread_) * std::max(1.0 / n, std::min(1.0, dt / 1e9));
    }
    base_ = endFrame;
    last_ = arrivalNs;

    // The latency is the average of its first second; from then on what is
    // heard moves with the requests alone. PipeWire's reports wander while
    // what it plays stays: by tens of ms while another client asks for
    // 200 ms, a sawtooth of 5 ms between its timing replies, 10 ms for
    // seconds after a new quantum. Followed even slowly, they drew the map
    // 8 ms off in 20 s and the grid after it.
    if (latencyNs > 0 && (latencyCount_ == 0 || arrivalNs - latencyStart_ < LatencyFastNs)) {
        if (latencyCount_ == 0)
            latencyStart_ = arrivalNs;
        ++latencyCount_;
        latency_ += (double(latencyNs) - latency_) / double(latencyCount_);
    }
}

} // namespace audio
