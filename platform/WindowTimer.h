#pragma once
// The window timer: ticks on the UI thread every Interval milliseconds while
// Enabled. When each tick is due is its schedule's to say; the timer only
// waits for that time and then calls OnTimer.
#include "MonoClock.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

using MonoClock = audio::MonoClock;

// Decides when the window timer's ticks are due, from the period, the running
// flag and the moments they change.
class TimerSchedule {
public:
    virtual ~TimerSchedule() = default;
    virtual unsigned Period() const = 0;
    virtual bool Running() const = 0;
    virtual void SetPeriod(unsigned ms, MonoClock::time_point now) = 0;
    virtual void SetRunning(bool on, MonoClock::time_point now) = 0;
    // None while nothing is to come.
    virtual std::optional<MonoClock::time_point> NextDue() const = 0;
    // The due time of the tick to handle at `now`, if one is due by then.
    virtual std::optional<MonoClock::time_point> Take(MonoClock::time_point now) = 0;
};

class WindowTimer : public QObject {
    Q_OBJECT
public:
    // Running, with a period of 1000 ms, from here on.
    explicit WindowTimer(std::unique_ptr<TimerSchedule> schedule, QObject* parent = nullptr);

    unsigned Interval() const { return schedule_->Period(); }
    void SetInterval(unsigned ms);
    bool Enabled() const { return schedule_->Running(); }
    void SetEnabled(bool on);

    // Due time of the tick being handled (valid inside OnTimer).
    MonoClock::time_point DueTime() const { return due_; }
    // When the next tick is due; none while disabled.
    std::optional<MonoClock::time_point> NextDue() const { return schedule_->NextDue(); }

    std::function<void()> OnTimer;

private:
    void arm();
    void fire();

    std::unique_ptr<TimerSchedule> schedule_;
    QTimer timer_;
    MonoClock::time_point due_{};
};

} // namespace platform
