#include "WindowTimer.h"

#include "ErrorReport.h"

#include <algorithm>

namespace platform {

using namespace std::chrono;

WindowTimer::WindowTimer(QObject* parent) : QObject(parent)
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &WindowTimer::fire);
    rearm();
}

void WindowTimer::SetInterval(unsigned ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    rearm();
}

void WindowTimer::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    rearm();
}

void WindowTimer::rearm()
{
    timer_.stop();
    armed_ = MonoClock::now();
    tick_ = 0;
    if (enabled_ && interval_ > 0)
        scheduleNext();
}

void WindowTimer::scheduleNext()
{
    ++tick_;
    const auto wait = armed_ + tick_ * milliseconds(interval_) - MonoClock::now();
    // QTimer counts whole milliseconds: round up, fire() waits out the rest.
    timer_.start(static_cast<int>(std::max<long long>(0, ceil<milliseconds>(wait).count())));
}

void WindowTimer::fire()
{
    const auto period = milliseconds(interval_);
    const auto now = MonoClock::now();
    auto due = armed_ + tick_ * period;
    if (due - now > microseconds(200)) {
        timer_.start(static_cast<int>(ceil<milliseconds>(due - now).count()));
        return;
    }
    // Held up past whole periods: one tick for the latest due time, no burst.
    if (now - due >= period) {
        tick_ = (now - armed_) / period;
        due = armed_ + tick_ * period;
    }
    due_ = due;
    // Armed before the handler runs, so ticks go on while it shows a modal box.
    scheduleNext();
    if (OnTimer)
        Guarded(OnTimer);
}

} // namespace platform
