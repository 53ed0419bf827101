#pragma once
// PipeWire's quantum, read from the timing replies of a stream on it: its
// graph takes a quantum a cycle, so the read index steps by whole quanta.
// Their greatest common divisor over the last eight steps is the quantum
// (over three it was at times 8 quanta, 167 ms at 256 frames, replies
// coming at a steady pace). A divisor outside the quanta PipeWire allows is
// no reading: a first step alone spans the cycles between two replies (1.5
// s), and a stream resampled from another graph rate steps by frames that
// share no quantum.
#include <array>
#include <cstdint>
#include <numeric>

namespace audio {

class QuantumReading {
public:
    static constexpr uint64_t Least = 32;
    static constexpr uint64_t Most = 8192;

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
    std::array<uint64_t, 8> steps_{};
    size_t count_ = 0;
};

} // namespace audio
