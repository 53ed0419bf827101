#include "FrameClock.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {
constexpr double Pi = 3.14159265358979323846;
// The nominal rate weighs as much as this much time of callbacks; a rate
// kept over a stall, as much as this.
constexpr double PriorNs = 0.5e9;
constexpr double KeptRateNs = 10e9;
// The latency is an average over the first second, then moves this slowly.
constexpr double LatencyFastNs = 1e9;
constexpr double LatencySlowNs = 60e9;
// How long a callback that came early is remembered.
constexpr double EarlyMemoryNs = 30e9;
// Callbacks later than the scatter allows by this much, this many in a row,
// before the line follows them.
constexpr double LateFloorNs = 0.1e6;
constexpr int LateRun = 3;
// Callbacks later than the scatter allows by this much may be a step.
constexpr double StepFloorNs = 2e6;
} // namespace

void FrameClock::Reset(double nominalNsPerFrame)
{
    nominal_ = nominalNsPerFrame;
    nsPerFrame_ = nominal_;
    updates_ = 0;
    prefilled_ = false;
}

void FrameClock::restart(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs)
{
    // A gap early in the same stream (a held-back start, a stall) moves the
    // line, not the device's rate or latency: those are kept. A new stream
    // counts from 0 again.
    // A rate is worth keeping only as far as it was measured: a prefill of
    // one or two callbacks before a held-back start says nothing of it.
    const bool sameStream = updates_ > 0 && endFrame > base_;
    const double measuredNs = double(last_ - start_) + priorNs_;
    if (!sameStream) {
        nsPerFrame_ = nominal_;
    }
    // How early callbacks come is the stream's, and a stall does not change
    // it; a new stream, or one whose line had not seen enough, is measured again.
    earlyKept_ = sameStream && (earlyKept_ || updates_ >= EarlyAfter);
    if (!earlyKept_)
        early_ = 0;
    earlyFrom_ = earlyKept_ ? arrivalNs + SettleNs : arrivalNs;
    priorNs_ = sameStream ? std::clamp(measuredNs, PriorNs, KeptRateNs) : PriorNs;
    if (!sameStream || measuredNs < LatencyFastNs + PriorNs) {
        latency_ = 0; // nor is a latency read before the stream played
        latencyCount_ = 0;
    }
    if (latencyCount_ == 0 && latencyNs > 0) {
        latency_ = double(latencyNs);
        latencyCount_ = 1;
        latencyStart_ = arrivalNs;
    }
    t_ = double(arrivalNs);
    base_ = endFrame;
    updates_ = 1;
    ++restarts_;
    start_ = last_ = arrivalNs;
    spread_ = 0;
    lateRun_ = 0;
    stepCount_ = 0;
    settled_ = 0;
}

void FrameClock::Observe(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs)
{
    if (!prefilled_) {
        prefilled_ = true;
        return;
    }
    if (!Continues(endFrame, arrivalNs)) {
        restart(endFrame, arrivalNs, latencyNs);
        return;
    }
    if (arrivalNs - last_ > GapNs) // a line kept over a stall
        earlyFrom_ = arrivalNs + SettleNs;
    const double dx = double(endFrame - base_);
    const double dt = dx * nsPerFrame_;
    const double predicted = t_ + dt;
    double r = double(arrivalNs) - predicted;
    // One callback held up by the scheduler is not the line moving: one
    // late beyond the scatter is not followed until the next say the same
    // (they are back on the line at once: 1-10 ms late, a few times a
    // minute, each pulled a launch's first beats by up to 0.15 ms). Callbacks
    // late by milliseconds for a while are a step: the server ran dry, or
    // was held up itself, and held the stream back, so the same frames are
    // now asked for later and heard as much later (PipeWire: by a part of
    // its quantum, 6-11 ms). The line jumps there, rate and latency kept;
    // slewing would take seconds, every beat off on the way.
    bool held = false;
    if (updates_ > 8) {
        const double bound = 4 * spread_ + dt;
        const bool late = r > 4 * spread_ + LateFloorNs;
        lateRun_ = late ? lateRun_ + 1 : 0;
        // Steps are told from the scatter once that has been learnt.
        const bool stepping = r > 4 * spread_ + StepFloorNs && last_ - start_ >= StepAfterNs;
        held = stepping || (late && lateRun_ < LateRun);
        if (!stepping) {
            stepCount_ = 0;
        } else {
            if (stepCount_++ == 0) {
                stepEarliest_ = r;
                stepSince_ = arrivalNs;
            }
            // Callbacks only ever come late of where the line should be.
            stepEarliest_ = std::min(stepEarliest_, r);
            if (stepCount_ >= StepCallbacks && arrivalNs - stepSince_ >= StepNs) {
                t_ = predicted + stepEarliest_;
                base_ = endFrame;
                last_ = arrivalNs;
                ++updates_;
                ++steps_;
                stepCount_ = 0;
                settled_ = 1;
                settleSince_ = arrivalNs;
                return;
            }
        }
        r = std::clamp(r, -bound, bound);
    }
    ++updates_;
    if (held) {
        // Not followed until it is clear whether the line moved.
        t_ = predicted;
    } else if (settled_ > 0) {
        // After a step the phase is the mean of the callbacks since; a rate
        // pulled by the jump's error would ring for tens of seconds.
        ++settled_;
        t_ = predicted + r / double(settled_);
        if (arrivalNs - settleSince_ >= SettleNs)
            settled_ = 0;
    } else {
        const double n = double(updates_ - 1);
        const double prior = priorNs_ / dt;
        const double m = n + prior;
        // Growing-memory gains (a least-squares line), down to the loop's own.
        const double w = 2 * Pi * BandwidthHz * dt * 1e-9;
        const double alpha = std::max(2 * (2 * n + 1) / ((n + 2) * (n + 1)), std::sqrt(2.0) * w);
        const double beta = std::max(6 / ((m + 2) * (m + 1)), w * w);
        t_ = predicted + alpha * r;
        nsPerFrame_ = std::clamp(nsPerFrame_ + beta * r / dx, nominal_ * 0.98, nominal_ * 1.02);
    }
    base_ = endFrame;
    last_ = arrivalNs;

    // A run of late callbacks is judged against the scatter from before it,
    // which is a plain mean at first.
    if (!held)
        spread_ += (std::fabs(r) - spread_) * std::max(1.0 / double(updates_ - 1), std::min(1.0, dt / 1e9));
    // For a while after a stall callbacks say nothing of how early they come
    // in running: a line started afresh comes back from the late callback it
    // started on, and over a kept gap the server asks at once for what it
    // played meanwhile, and callbacks come early of the line for a while
    // (learnt, they raised the look-ahead 3-5 ms after a 150 ms stall).
    if (last_ >= earlyFrom_)
        early_ = std::max(early_ * std::exp(-dt / EarlyMemoryNs), -r);
    if (latencyNs > 0) {
        if (latencyCount_ == 0)
            latencyStart_ = arrivalNs;
        ++latencyCount_;
        // An average over its first second, then a slow follower.
        const bool first = double(arrivalNs - latencyStart_) < LatencyFastNs;
        const double k = first ? 1.0 / double(latencyCount_) : std::min(1.0, dt / LatencySlowNs);
        latency_ += (double(latencyNs) - latency_) * k;
    }
}

} // namespace audio
