/*
 * Lays beats out as equal spans, end to end along a date axis: each new bar starts where the last
 * ended, and clearing a full measure resets the count but not the times.
 */
#include "MeasureBars.h"

#include <chrono>

namespace core {

TDateTime EncodeDate(int year, unsigned month, unsigned day)
{
    using namespace std::chrono;
    const sys_days epoch = year_month_day{std::chrono::year{1899}, December, std::chrono::day{30}};
    const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return static_cast<TDateTime>((date - epoch).count());
}

void MeasureBars::SetBarTimeOrigin()
{
    BarOrigin = EncodeDate(1996, 1, 1);
    BarSpan = EncodeDate(1996, 1, 31) - BarOrigin;
    BarStart = BarOrigin;
    BarEnd = BarStart + BarSpan;
}

void MeasureBars::SetMeasureStartState()
{
    BeatCounter = 1;
    BeatsPerMeasure = 4;
}

void MeasureBars::ClearBars(BarChart& chart)
{
    BeatCounter = 1;
    chart.Clear();
}

void MeasureBars::AddOneBar(BarChart& chart)
{
    // With 4 beats the counter reads 5 after the fourth bar, so the fifth call clears first.
    if (BeatCounter > BeatsPerMeasure)
        ClearBars(chart);
    ++BeatCounter;
    chart.SetVertSize(BarHalfHeight);
    BarStart = BarEnd;
    BarEnd = BarStart + BarSpan;
    chart.AddGantt(BarStart, BarEnd, 0, "s");
}

} // namespace core
