#pragma once
// The one clock that beats, callbacks and clicks are all measured on.
#include <chrono>
#include <cstdint>

namespace audio {

using MonoClock = std::chrono::steady_clock;

inline int64_t MonoNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

inline int64_t ToNs(MonoClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace audio
