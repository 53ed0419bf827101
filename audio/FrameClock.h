#pragma once
// The map from the output's sample clock (the frames it has asked for) to
// the monotonic clock. Each request of the server's is one observation: its
// end frame was asked for at its arrival time (buffers asked for together
// are one request). A delay-locked loop follows the server's steady rhythm,
// rate and phase: least-squares gains at first (the nominal rate counting as
// 20 ms of data), narrowing to a slow loop. Whatever moves a request
// by more than the rhythm's own scatter (a callback held up, a stall, a step
// of the server's clock) is kept apart as an offset of the map, taken at
// once and never into the rate: a step would otherwise swing the rate by
// hundreds of ppm for seconds. One request off alone (a callback held up)
// moves neither. The output latency, from asking for a frame
// to hearing it, is kept apart too: averaged over its first second, then
// moved only as a step of the requests moves the line (what is heard stays).
//
// The beat does not follow this map click by click: clicks are counted in
// frames (ClickRenderer). The map places a grid's first beat, gives the rate
// the period is counted at, and pulls the grid back towards the system clock
// where it is more than 2 ms off.
#include <cstdint>

namespace audio {

class FrameClock {
public:
    explicit FrameClock(double nominalNsPerFrame = 1e9 / 48000) : nominal_(nominalNsPerFrame) {}

    // A new stream: its first request is its prefill, asked for at once
    // rather than when the server's clock calls for it (4-10 ms off the
    // line that follows, and a rate that takes half a minute to come back),
    // so the line starts with the next one; until two requests agree, one
    // that comes early moves it there, as after a move (the one it started
    // with was held up: by 2 ms, on a loaded machine, it put 10000 ppm into
    // the young rate and 0.07 ms into beats counted 5 s later). A request
    // is taken once the next begins, so the map is one request behind
    // (but for a line's first, new or moved, taken once known whole).
    void Reset(double nominalNsPerFrame);
    // The stream plays on another device: another clock, requests that
    // come in another rhythm (followed by the old line, a shift of 1.6 ms
    // swung its rate by 150 ppm). The line starts afresh with the first
    // request after the move, the rate known so far weighing as the time
    // it was measured over, and the latency, if asked, is measured again.
    void Relearn(bool latency);
    // Since the last Relearn, the map says again when a frame is heard: a
    // latency measured again has had its first second; a kept one needs
    // only where the new requests fall, from the first of them on.
    bool Relearnt() const { return !relearn_ && (latencyKept_ || (RunningNs() >= LatencyFastNs && LatencySettled())); }
    // And it will not move again for the move: where the latency is kept,
    // two requests agree (one alone may be a callback held up).
    bool Settled() const { return Relearnt() && (!latencyKept_ || agreed_); }
    // `whole`: the output knows the request ends with this buffer. A line
    // takes its first request then, not once the next begins: after a move,
    // a beat heard before the map knows the new device plays off its bar;
    // after a sink's hold, that request is where the stream starts to play,
    // and a beat placed a request later (150 ms) started that much late.
    void Observe(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs, bool whole = false);

    // When the output asks for a frame.
    double TimeOf(uint64_t frame) const { return t_ + offset_ + (double(frame) - double(base_)) * nsPerFrame_; }
    double FrameAt(double monoNs) const { return double(base_) + (monoNs - t_ - offset_) / nsPerFrame_; }
    // The frame heard at a monotonic time.
    double FrameHeardAt(double monoNs) const { return FrameAt(monoNs - latency_); }
    double NsPerFrame() const { return nsPerFrame_; }
    // The rate to count a period of frames at: the nominal one while the
    // line is young, the measured one from TrustedAfterNs on (a rate kept
    // over a restart counting as measured for as long as it weighs). A few
    // sparse requests say little of the rate (thousands of ppm off on a new
    // PipeWire stream), while a device's clock is rarely 100 ppm off its
    // nominal rate.
    double CountingNsPerFrame() const;
    // From asking for a frame to hearing it.
    double LatencyNs() const { return latency_; }
    // The latency has been averaged over its first second.
    bool LatencySettled() const { return latencyCount_ > 0 && last_ - latencyStart_ >= LatencyFastNs; }
    // Whether an observation would go on with this line rather than start
    // it afresh. A young line that misses by more than HeldBackNs was held back
    // (a sink that holds a new stream back until its own clock catches up);
    // one that has run is kept whatever the callbacks do, since the server
    // keeps the stream's place on its clock while it waits for us.
    bool Continues(uint64_t endFrame, int64_t arrivalNs) const;
    // Since the last fresh start.
    int64_t RunningNs() const { return updates_ ? last_ - start_ : 0; }
    uint64_t Updates() const { return updates_; }
    uint64_t Restarts() const { return restarts_; }

    static constexpr int64_t HeldBackNs = 100'000'000;
    static constexpr int64_t TrustedFromNs = 1'000'000'000;
    static constexpr int64_t TrustedAfterNs = 5'000'000'000;
    static constexpr int64_t KeptAfterNs = 2'000'000'000;
    // The slow loop's noise bandwidth.
    static constexpr double BandwidthHz = 0.02;
    static constexpr int64_t LatencyFastNs = 1'000'000'000;
    // Requests beyond the scatter in a row, on one side, that make a step.
    static constexpr int StepRequests = 5;
    // Requests after one far off alone that the loop does not follow.
    static constexpr int SettleRequests = 5;
    // Two requests that agree this well on a line after a move (PipeWire's
    // scatter by 0.1 ms, a callback held up by a millisecond or more).
    static constexpr int64_t AgreeNs = 250'000;

private:
    void restart(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs);
    void update(uint64_t endFrame, int64_t arrivalNs, int64_t latencyNs);

    double nominal_;
    bool prefilled_ = false;   // the stream's first buffer has been asked for
    bool relearn_ = false;     // moved: the next request starts the line
    bool latencyKept_ = false; // over the last move
    bool agreed_ = false;      // the line has two requests that agree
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
    double spread_ = 0;        // running mean of |residual|
    double priorNs_ = 0;       // how much the rate known at the last start weighs
    double offset_ = 0;        // the steps of the server's clock, off the loop's line
    int runSide_ = 0;          // requests beyond the scatter in a row, on this side
    int runCount_ = 0;
    double runLeast_ = 0; // the least of their distance
    int settling_ = 0;    // requests still not followed
    // The request under way: buffers that arrive with it join it.
    uint64_t heldEnd_ = 0;
    int64_t heldArrival_ = 0;
    int64_t heldLatency_ = 0;
    bool holding_ = false;
};

} // namespace audio
