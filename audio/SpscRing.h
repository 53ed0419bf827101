#pragma once
// A fixed-size single-producer single-consumer ring: one thread pushes, one
// pops, neither waits nor allocates.
#include <array>
#include <atomic>
#include <cstddef>

namespace audio {

template <class T, size_t N> class SpscRing {
    static_assert(N >= 2);

public:
    // Producer. False when full.
    bool Push(const T& v)
    {
        const size_t t = tail_.load(std::memory_order_relaxed);
        const size_t next = (t + 1) % N;
        if (next == head_.load(std::memory_order_acquire))
            return false;
        buf_[t] = v;
        tail_.store(next, std::memory_order_release);
        return true;
    }
    // Consumer. False when empty.
    bool Pop(T& v)
    {
        const size_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire))
            return false;
        v = buf_[h];
        head_.store((h + 1) % N, std::memory_order_release);
        return true;
    }

private:
    std::array<T, N> buf_{};
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

} // namespace audio
