#pragma once
// When the beat's ticks are due. Every new period and every start or stop
// begins a full new wait at that moment; the k-th tick after it is due at
// that moment + k x period, so a late tick never pushes the later ones back.
// A tick taken more than a period late stands for the latest due time, and
// the due times it passed over are counted, not replayed.
#include <chrono>
#include <cstdint>
#include <optional>

namespace core {

class TickSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    struct Tick {
        TimePoint due;
        int64_t missed; // due times passed over since the tick before
    };

    // Stopped, with no period: nothing is due until both are given.
    TickSchedule() = default;

    unsigned Period() const { return period_; } // milliseconds
    bool Running() const { return running_; }

    // The same value as before changes nothing.
    void SetPeriod(unsigned ms, TimePoint now);
    void SetRunning(bool on, TimePoint now);

    // When the next tick is due; none while stopped or with a zero period.
    std::optional<TimePoint> NextDue() const;

    // The tick to handle at `now`, if one is due by then.
    std::optional<Tick> Take(TimePoint now);

private:
    void restart(TimePoint now);
    std::chrono::milliseconds period() const { return std::chrono::milliseconds(period_); }

    unsigned period_ = 0;
    bool running_ = false;
    TimePoint armed_{};
    int64_t next_ = 1; // index of the next tick since armed_
};

} // namespace core
