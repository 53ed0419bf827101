#pragma once
// The text of an INI file, free of Qt: its lines, what each one is, and where
// an entry stands. The profile-file accessor reads and writes through it;
// the command-line click player reads the settings file with it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ini {

inline constexpr size_t MaxValueLength = 2047;

struct Line {
    std::string_view text; // without its ending
    std::string_view ending;
};
std::vector<Line> SplitLines(std::string_view data);

bool Blank(char c);
// A value in double quotes, as INI files commonly allow: read without them.
bool InQuotes(std::string_view v);

// Where the entry stands: the first matching section, and in it the first
// matching key and the last line that is not blank.
struct Place {
    std::optional<size_t> section;
    std::optional<size_t> key;
    size_t lastInSection = 0;
    std::string_view value;
};
// Names compared without regard to ASCII case.
Place Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key);

// The entry's value as the file holds it (bytes, in the file's own 8-bit
// encoding), without its quotes, up to a NUL and MaxValueLength; none when
// the section or the key is missing.
std::optional<std::string> Value(std::string_view data, std::string_view section, std::string_view key);

} // namespace platform::ini
