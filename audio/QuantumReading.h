#pragma once
// PipeWire's quantum, read from the timing replies of a stream on it: its
// graph takes a quantum a cycle, so the read index steps by whole quanta,
// and the greatest common divisor of the last steps is the quantum.
//
// The replies are asked at a steady pace of PaceFrames (398 ms), whose
// quotient by every quantum of 32-8192 frames that is a power of two has a
// fraction between 1/4 and 3/4 (its bits 3-12 alternate): a step spans N or
// N + 1 cycles, both come within four steps, and their divisor is the
// quantum. One value alone divides to N quanta, over 8192 frames: no
// reading. Asked at libpulse's 1.5 s, eight steps, all of a new quantum 12 s
// after a rise, were needed; asked at each request, the steps are all the
// request. A divisor outside the quanta PipeWire allows is no reading too:
// a stream resampled from another graph rate steps by frames that share no
// quantum. The pace holds from the stream's start: asked every 56.8 ms in
// its first second, libpulse's play position put beats off their bars.
//
// After a rise the divisor stays the old quantum until every step in the
// window is of the new one: Steps steps, under 2.8 s. Six, not four: an ask
// comes up to 1.1 ms late with two cores busy, and at 256 frames two asks
// 2 ms late make steps of 74, 74, 76, 74, 74 cycles, which five read as two
// quanta.
#include <array>
#include <cstdint>
#include <numeric>

namespace audio {

class QuantumReading {
public:
    static constexpr uint64_t Least = 32;
    static constexpr uint64_t Most = 8192;
    static constexpr uint64_t PaceFrames = 19112;
    static constexpr uint64_t PaceUs = PaceFrames * 1'000'000 / 48000;
    static constexpr size_t Steps = 6;

    // A reply's read index, in the stream's frames: the quantum it reads,
    // 0 when none.
    uint64_t Read(uint64_t index)
    {
        uint64_t quantum = 0;
        if (seen_ && index > last_) {
            steps_[count_++ % steps_.size()] = index - last_;
            for (uint64_t s : steps_)
                quantum = std::gcd(quantum, s);
        }
        seen_ = true;
        last_ = index;
        return quantum >= Least && quantum <= Most ? quantum : 0;
    }

private:
    bool seen_ = false;
    uint64_t last_ = 0;
    std::array<uint64_t, Steps> steps_{};
    size_t count_ = 0;
};

} // namespace audio
