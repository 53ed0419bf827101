#include "WindowTimer.h"

#include "ErrorReport.h"

#include <algorithm>
#include <climits>

namespace platform {

using namespace std::chrono;

namespace {
// A QTimer may wake this much before the millisecond it was set for.
constexpr auto EarlyWake = microseconds(200);
} // namespace

WindowTimer::WindowTimer(std::unique_ptr<TimerSchedule> schedule, QObject* parent)
    : QObject(parent), schedule_(std::move(schedule))
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &WindowTimer::fire);
    const auto now = MonoClock::now();
    schedule_->SetPeriod(1000, now);
    schedule_->SetRunning(true, now);
    arm();
}

void WindowTimer::SetInterval(unsigned ms)
{
    schedule_->SetPeriod(ms, MonoClock::now());
    arm();
}

void WindowTimer::SetEnabled(bool on)
{
    schedule_->SetRunning(on, MonoClock::now());
    arm();
}

void WindowTimer::arm()
{
    timer_.stop();
    const auto due = schedule_->NextDue();
    if (!due)
        return;
    // QTimer counts whole milliseconds: rounded up, it wakes at or after the
    // due time. A longer wait than it takes ends early and is armed again.
    const auto wait = ceil<milliseconds>(*due - MonoClock::now()).count();
    timer_.start(static_cast<int>(std::clamp<milliseconds::rep>(wait, 0, INT_MAX)));
}

void WindowTimer::fire()
{
    const auto due = schedule_->Take(MonoClock::now() + EarlyWake);
    if (due)
        due_ = *due;
    // Armed before the handler runs, so ticks go on while it shows a modal box.
    arm();
    if (due && OnTimer)
        Guarded(OnTimer);
}

} // namespace platform
