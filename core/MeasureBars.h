#pragma once
// Beats of the current measure and the times that place their bars along the
// chart's horizontal axis. The measure decides what the chart shows; the
// chart itself is reached only through BarChart.
#include <string>

namespace core {

using TDateTime = double; // days since 30 December 1899

// Date-time of a calendar day at midnight.
TDateTime EncodeDate(int year, unsigned month, unsigned day);

inline constexpr int MinBeatsPerMeasure = 2;
inline constexpr int MaxBeatsPerMeasure = 16;
inline constexpr int BarHalfHeight = 32; // pixels above and below the row

// What the measure asks of the chart that shows its bars.
class BarChart {
public:
    virtual void Clear() = 0;
    virtual void SetVertSize(int px) = 0;
    virtual void AddGantt(TDateTime start, TDateTime end, double y, const std::string& label) = 0;

protected:
    ~BarChart() = default;
};

// The measure and the bar times. The program keeps one, beside its window,
// for the window and the clock to share.
struct MeasureBars {
    TDateTime BarOrigin = 0;
    TDateTime BarSpan = 0;
    TDateTime BarStart = 0;
    TDateTime BarEnd = 0;
    int BeatCounter = 1;     // one more than the bars shown in this measure
    int BeatsPerMeasure = 4; // 2 .. 16

    void SetBarTimeOrigin();
    void SetMeasureStartState();
    void ClearBars(BarChart& chart);
    void AddOneBar(BarChart& chart);
};

} // namespace core
