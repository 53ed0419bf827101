#include "MeasureBars.h"

#include <chrono>

namespace core {

TDateTime BarOrigin = 0;
TDateTime BarSpan = 0;
TDateTime BarStart = 0;
TDateTime BarEnd = 0;
int BeatCounter = 1;
int BeatsPerMeasure = 4;

TDateTime EncodeDate(int year, unsigned month, unsigned day)
{
    using namespace std::chrono;
    const sys_days epoch = year_month_day{std::chrono::year{1899}, December, std::chrono::day{30}};
    const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return static_cast<TDateTime>((date - epoch).count());
}

void SetBarTimeOrigin()
{
    BarOrigin = EncodeDate(1996, 1, 1);
    BarSpan = EncodeDate(1996, 1, 31) - BarOrigin;
    BarStart = BarOrigin;
    BarEnd = BarStart + BarSpan;
}

void SetMeasureStartState()
{
    BeatCounter = 1;
    BeatsPerMeasure = 4;
}

void ClearBars(platform::GanttSeries& series)
{
    BeatCounter = 1;
    series.Clear();
}

void AddOneBar(platform::GanttSeries& series)
{
    if (BeatCounter > BeatsPerMeasure)
        ClearBars(series);
    ++BeatCounter;
    series.SetVertSize(BarHalfHeight);
    BarStart = BarEnd;
    BarEnd = BarStart + BarSpan;
    series.AddGantt(BarStart, BarEnd, 0, "s");
}

} // namespace core
