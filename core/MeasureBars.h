#pragma once
// Beats of the current measure and the times that place their bars along the
// chart's horizontal axis. The state is program-wide, as the window and the
// clock both work on it.
#include "Chart.h"

namespace core {

using TDateTime = double; // days since 30 December 1899

// Date-time of a calendar day at midnight.
TDateTime EncodeDate(int year, unsigned month, unsigned day);

extern TDateTime BarOrigin;
extern TDateTime BarSpan;
extern TDateTime BarStart;
extern TDateTime BarEnd;
extern int BeatCounter;     // one more than the bars shown in this measure
extern int BeatsPerMeasure; // 2 .. 16

inline constexpr int MinBeatsPerMeasure = 2;
inline constexpr int MaxBeatsPerMeasure = 16;
inline constexpr int BarHalfHeight = 32; // pixels above and below the row

void SetBarTimeOrigin();
void SetMeasureStartState();
void ClearBars(platform::GanttSeries& series);
void AddOneBar(platform::GanttSeries& series);

} // namespace core
