#pragma once
// The window timer: ticks on the UI thread every Interval milliseconds while
// Enabled. Ticks are scheduled at absolute due times (arm time + k x period on
// the monotonic clock), so they never drift; a UI thread held up for longer
// than a period gets one tick, not a burst.
#include "MonoClock.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace platform {

using MonoClock = audio::MonoClock;

class WindowTimer : public QObject {
    Q_OBJECT
public:
    explicit WindowTimer(QObject* parent = nullptr);

    unsigned Interval() const { return interval_; }
    void SetInterval(unsigned ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);

    // Due time of the tick being handled (valid inside OnTimer).
    MonoClock::time_point DueTime() const { return due_; }
    // When the current wait was started (the time of the last re-arm).
    MonoClock::time_point ArmTime() const { return armed_; }

    std::function<void()> OnTimer;

private:
    void rearm();
    void scheduleNext();
    void fire();

    QTimer timer_;
    unsigned interval_ = 1000;
    bool enabled_ = true;
    MonoClock::time_point armed_{};
    MonoClock::time_point due_{};
    long long tick_ = 0;
};

} // namespace platform
