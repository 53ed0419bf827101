/*
 * Derives each due time from the moment of the last change plus a whole number of periods; Take
 * moves that number past the due times already reached, and a changed setting resets it.
 */
#include "TickSchedule.h"

namespace core {

void TickSchedule::SetPeriod(unsigned ms, TimePoint now)
{
    if (ms == period_)
        return;
    period_ = ms;
    restart(now);
}

void TickSchedule::SetRunning(bool on, TimePoint now)
{
    if (on == running_)
        return;
    running_ = on;
    restart(now);
}

void TickSchedule::restart(TimePoint now)
{
    armed_ = now;
    next_ = 1;
}

std::optional<TickSchedule::TimePoint> TickSchedule::NextDue() const
{
    if (!running_ || period_ == 0)
        return std::nullopt;
    return armed_ + next_ * period();
}

std::optional<TickSchedule::Tick> TickSchedule::Take(TimePoint now)
{
    if (!NextDue())
        return std::nullopt;
    // The latest due time at or before now; before the next one, nothing is due.
    const int64_t latest = (now - armed_) / period();
    if (latest < next_)
        return std::nullopt;
    // With a 100 ms period, next_ 3 and 520 ms elapsed, latest is 5 and missed 2.
    const Tick tick{armed_ + latest * period(), latest - next_};
    next_ = latest + 1;
    return tick;
}

} // namespace core
