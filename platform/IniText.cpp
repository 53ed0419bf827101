/*
 * Finds one entry in INI text held in memory. Value splits the data into lines, Locate walks them
 * with parse, and the value found loses its quotes and is copied out. Until that copy everything
 * is a view into the caller's data, so lines and places must not outlive it.
 */
#include "IniText.h"

namespace platform::ini {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && Blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && Blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// What one line is, once its byte-order mark and blanks are set aside.
struct Parsed {
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name;
    std::string_view value;
};

Parsed parse(std::string_view text, bool first)
{
    if (first && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    text = trim(text);
    if (text.empty() || text.front() == ';')
        return {};
    if (text.front() == '[') {
        // Text after the bracket is ignored; without a closing one the line is Other, so it
        // neither opens nor ends a section.
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return {};
        return {Parsed::Section, trim(text.substr(1, close - 1)), {}};
    }
    // Splits at the first equals sign, so a=b=c gives the name a and the value b=c.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return {};
    return {Parsed::Key, trim(text.substr(0, eq)), trim(text.substr(eq + 1))};
}

} // namespace

std::vector<Line> SplitLines(std::string_view data)
{
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back({data.substr(pos), {}});
            break;
        }
        // Text and ending together cover the data byte for byte: in a=1 CR LF the LF is at 4, so
        // end is 3 and the ending holds both bytes.
        const size_t end = (nl > pos && data[nl - 1] == '\r') ? nl - 1 : nl;
        lines.push_back({data.substr(pos, end - pos), data.substr(end, nl + 1 - end)});
        pos = nl + 1;
    }
    return lines;
}

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

bool InQuotes(std::string_view v)
{
    // The size check keeps out a lone quote, which is both first and last; Value would then
    // compute 1 - 2.
    return v.size() >= 2 && v.front() == '"' && v.back() == '"';
}

Place Locate(const std::vector<Line>& lines, std::string_view section, std::string_view key)
{
    Place place;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Parsed p = parse(lines[i].text, i == 0);
        if (!place.section) {
            if (p.kind == Parsed::Section && sameName(p.name, section)) {
                place.section = i;
                place.lastInSection = i;
            }
            continue;
        }
        // A second section of the same name ends the search too, so its keys are not found.
        if (p.kind == Parsed::Section)
            break;
        if (!trim(lines[i].text).empty())
            place.lastInSection = i;
        if (p.kind == Parsed::Key && !place.key && sameName(p.name, key)) {
            place.key = i;
            place.value = p.value;
        }
    }
    return place;
}

std::optional<std::string> Value(std::string_view data, std::string_view section, std::string_view key)
{
    const auto lines = SplitLines(data);
    const Place place = Locate(lines, section, key);
    if (!place.key)
        return std::nullopt;
    // A NUL ends the value, as it would for any C string path.
    std::string_view value = place.value.substr(0, place.value.find('\0'));
    // Quotes come off before the length cut, so they do not count toward MaxValueLength.
    if (InQuotes(value))
        value = value.substr(1, value.size() - 2);
    return std::string(value.substr(0, MaxValueLength));
}

} // namespace platform::ini
