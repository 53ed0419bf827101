#include "WindowTimer.h"

#include "ErrorReport.h"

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
    const auto period = milliseconds(interval_);
    const auto now = MonoClock::now();
    ++tick_;
    // Skip due times already past: one late tick, never a burst.
    const auto late = now - (armed_ + tick_ * period);
    if (late >= period)
        tick_ += late / period;
    const auto wait = armed_ + tick_ * period - now;
    // QTimer counts whole milliseconds: round up, fire() waits out the rest.
    timer_.start(static_cast<int>(ceil<milliseconds>(wait).count()));
}

void WindowTimer::fire()
{
    const auto due = armed_ + tick_ * milliseconds(interval_);
    const auto early = due - MonoClock::now();
    if (early > microseconds(200)) {
        timer_.start(static_cast<int>(ceil<milliseconds>(early).count()));
        return;
    }
    due_ = due;
    // Armed before the handler runs, so ticks go on while it shows a modal box.
    scheduleNext();
    if (OnTimer)
        Guarded(OnTimer);
}

} // namespace platform
