#pragma once

namespace core {

inline constexpr int MinTempo = 20;
inline constexpr int MaxTempo = 200;

// Timer period for a tempo in whole beats per minute; the remainder is
// dropped, so the beat heard is slightly faster where 60000 is not a multiple.
constexpr unsigned PeriodForTempo(int tempo)
{
    return static_cast<unsigned>(60000 / tempo);
}

} // namespace core
