#pragma once
// Joins the beat's logic in core/ to the platform pieces that time and show
// it. Neither side knows the other; each states what it needs, and these
// classes, which see both, pass it on.
#include "Chart.h"
#include "MeasureBars.h"
#include "TickSchedule.h"
#include "WindowTimer.h"

// The measure's bars, drawn by the chart's Gantt series.
class SeriesBars final : public core::BarChart {
public:
    explicit SeriesBars(platform::GanttSeries& series) : series_(series) {}

    void Clear() override { series_.Clear(); }
    void SetVertSize(int px) override { series_.SetVertSize(px); }
    void AddGantt(core::TDateTime start, core::TDateTime end, double y, const std::string& label) override
    {
        series_.AddGantt(start, end, y, label);
    }

private:
    platform::GanttSeries& series_;
};

// The window timer's ticks, due when the beat's schedule says.
class BeatTimerSchedule final : public platform::TimerSchedule {
public:
    unsigned Period() const override { return schedule_.Period(); }
    bool Running() const override { return schedule_.Running(); }
    void SetPeriod(unsigned ms, platform::MonoClock::time_point now) override { schedule_.SetPeriod(ms, now); }
    void SetRunning(bool on, platform::MonoClock::time_point now) override { schedule_.SetRunning(on, now); }
    std::optional<platform::MonoClock::time_point> NextDue() const override { return schedule_.NextDue(); }
    std::optional<platform::MonoClock::time_point> Take(platform::MonoClock::time_point now) override
    {
        const auto tick = schedule_.Take(now);
        if (!tick)
            return std::nullopt;
        return tick->due;
    }

private:
    core::TickSchedule schedule_;
};
