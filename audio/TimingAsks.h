#pragma once
// When an output that rewrites asks the server where it plays: one request
// at a time, and a reply to one asked before the stream last moved is not
// used, since it may tell of the device before the move: it is asked again.
#include <cstdint>

namespace audio {

class TimingAsks {
public:
    // A request is to be sent now: none is under way.
    bool Ask()
    {
        if (inFlight_)
            return false;
        inFlight_ = true;
        askedAt_ = moves_;
        return true;
    }
    // The request could not be sent after all.
    void Failed() { inFlight_ = false; }
    // The stream moved to another device.
    void Moved() { ++moves_; }
    // The reply came: true when it tells of the stream as it is; false when
    // it was asked before the last move, and Ask is to be called again.
    bool Replied()
    {
        inFlight_ = false;
        return askedAt_ == moves_;
    }

private:
    bool inFlight_ = false;
    uint64_t moves_ = 0;
    uint64_t askedAt_ = 0;
};

} // namespace audio
