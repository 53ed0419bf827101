/*
 * Reads and sets one entry of an INI file held whole in memory. Both methods load the file, cut it
 * into lines that keep their own endings and find the entry with the same search, so a write lands
 * on the line a read would take. A write joins the untouched lines around the new one, then swaps
 * the result in for the old file. The lines and names are views into the loaded text, which must
 * outlive them and stay unchanged meanwhile.
 */
#include "IniFile.h"

#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <optional>
#include <vector>

#ifdef __unix__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

struct Line {
    std::string_view text; // without its ending
    // Empty only for a last line with no line break; text plus ending, line after line, gives back
    // the data byte for byte.
    std::string_view ending;
};

std::vector<Line> splitLines(std::string_view data)
{
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back({data.substr(pos), {}});
            break;
        }
        // "a\r\nb" gives "a" with "\r\n", then "b" with no ending. Testing nl > pos first matters
        // for an empty line at the very start, where nl - 1 would wrap around.
        const size_t end = (nl > pos && data[nl - 1] == '\r') ? nl - 1 : nl;
        lines.push_back({data.substr(pos, end - pos), data.substr(end, nl + 1 - end)});
        pos = nl + 1;
    }
    return lines;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// A value in double quotes, as INI files commonly allow: read without them.
bool inQuotes(std::string_view v)
{
    return v.size() >= 2 && v.front() == '"' && v.back() == '"';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b)
{
    // Only A to Z are folded, whatever the locale; bytes beyond ASCII must match exactly.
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
    // Left in place, the mark would hide a header on the first line from the test for '['.
    if (first && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    text = trim(text);
    if (text.empty() || text.front() == ';')
        return {};
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return {};
        // "[ Main ]x" gives "Main": close is 7, so the six bytes between the brackets are trimmed,
        // and what follows them is ignored.
        return {Parsed::Section, trim(text.substr(1, close - 1)), {}};
    }
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return {};
    // The first '=' splits the line: "a=b=c" is key "a" with value "b=c".
    return {Parsed::Key, trim(text.substr(0, eq)), trim(text.substr(eq + 1))};
}

// Where the entry stands: the first matching section, and in it the first
// matching key and the last line that is not blank.
struct Place {
    std::optional<size_t> section;
    std::optional<size_t> key;
    size_t lastInSection = 0;
    std::string_view value;
};

Place locate(const std::vector<Line>& lines, std::string_view section, std::string_view key)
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
        // Any next header ends the search, so a second section of the same name is not looked at.
        if (p.kind == Parsed::Section)
            break;
        // Comment lines count, blank ones do not: with "[A]", "x=1", "", "[B]", a new key goes
        // after "x=1" and the blank line stays before "[B]".
        if (!trim(lines[i].text).empty())
            place.lastInSection = i;
        if (p.kind == Parsed::Key && !place.key && sameName(p.name, key)) {
            place.key = i;
            place.value = p.value;
        }
    }
    return place;
}

std::optional<std::string> readAll(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    // Bytes read before an error would pass for the whole file, and a write based on them would
    // drop the rest.
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes.toStdString();
}

// Replaces the file in one step: a temporary file beside it, written, flushed
// to disk, then renamed over it. Any failure leaves the old file as it was.
bool replaceFile(const QString& fileName, const std::string& data)
{
    // A link is followed, so the file it points at is what gets replaced.
    const QFileInfo info(fileName);
    const QString target = info.isSymLink() ? info.symLinkTarget() : fileName;
#ifdef __unix__
    const QByteArray finalName = QFile::encodeName(target);
    QByteArray tmpName = finalName + ".XXXXXX";
    // The X's are filled in place, so tmpName then holds the real name. It lies in the target's
    // directory because a rename cannot cross file systems.
    const int fd = ::mkstemp(tmpName.data());
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat old {};
    if (::stat(finalName.constData(), &old) == 0) {
        // mkstemp gives access to the owner alone, so the old file's permissions are copied; 07777
        // leaves out the file type bits.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // a new file 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0;
    }
    // A write may take only part of the data, so it goes on from what is done; an interrupted call
    // is tried again.
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpName.constData(), finalName.constData()) == 0;
    if (!ok) {
        ::unlink(tmpName.constData());
        return false;
    }
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    // The new file is already in place here, so a failure to flush the directory does not fail the
    // write.
    if (dfd >= 0) {
        ::fsync(dfd); // the rename itself reaches the disk
        ::close(dfd);
    }
    return true;
#else
    QSaveFile file(target);
    return file.open(QIODevice::WriteOnly) &&
           file.write(data.data(), static_cast<qint64>(data.size())) == static_cast<qint64>(data.size()) &&
           file.commit();
#endif
}

} // namespace

std::string TIniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const
{
    const auto data = readAll(fileName_);
    if (!data)
        return def;
    const auto lines = splitLines(*data);
    const Place place = locate(lines, section, key);
    if (!place.key)
        return def;
    // A NUL ends the value, as it would for any C string path.
    std::string_view value = place.value.substr(0, place.value.find('\0'));
    if (inQuotes(value))
        value = value.substr(1, value.size() - 2);
    // The limit counts bytes after the quotes are gone.
    return std::string(value.substr(0, MaxValueLength));
}

void TIniFile::WriteString(std::string_view section, std::string_view key, const std::string& value)
{
    const QString where = QDir::toNativeSeparators(fileName_);
    // A line break would turn the rest of the value into lines of its own, read as other entries.
    // The length 3 is given because the set itself contains a NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw EIniFileException(
            QStringLiteral("Valeur refusée pour %1 : elle contient un saut de ligne ou un caractère nul")
                .arg(where)
                .toStdString());
    const auto refused = [&] {
        return EIniFileException(QStringLiteral("Impossible d'écrire dans %1").arg(where).toStdString());
    };

    std::string old;
    // readAll answers the same for a missing file and an unreadable one; only the missing one may
    // start from empty text.
    if (QFile::exists(fileName_)) {
        auto data = readAll(fileName_);
        if (!data)
            throw refused(); // rewriting what we cannot read would lose it
        old = std::move(*data);
    }
    const auto lines = splitLines(old);
    std::string newline = "\n";
    // New lines take the ending of the first line that has one, so a CRLF file stays CRLF.
    for (const auto& l : lines)
        if (!l.ending.empty()) {
            newline = std::string(l.ending);
            break;
        }
    // Blanks at either end would be trimmed when read: the value is quoted,
    // and so is one that reads as quoted.
    const bool blankEnd = !value.empty() && (blank(value.front()) || blank(value.back()));
    // Reading strips one pair of quotes, so a value that is itself "a" in quotes is stored with
    // two pairs and comes back with its own.
    const std::string entry = std::string(key) + "=" + (blankEnd || inQuotes(value) ? "\"" + value + "\"" : value);

    std::string out;
    // The 8 covers two brackets and three line breaks of up to two bytes each.
    out.reserve(old.size() + entry.size() + section.size() + 8);
    const auto append = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            (out += lines[i].text) += lines[i].ending;
    };
    const Place place = locate(lines, section, key);
    if (place.key) {
        append(0, *place.key);
        (out += entry) += lines[*place.key].ending.empty() ? std::string_view() : lines[*place.key].ending;
        append(*place.key + 1, lines.size());
    } else if (place.section) {
        const size_t at = place.lastInSection;
        append(0, at + 1);
        // Without this, a file ending in "x=1" with no line break would get the new entry glued
        // onto that line.
        if (lines[at].ending.empty())
            out += newline;
        (out += entry) += newline;
        append(at + 1, lines.size());
    } else {
        out = old;
        if (!lines.empty() && lines.back().ending.empty())
            out += newline;
        ((out += "[") += section) += "]";
        ((out += newline) += entry) += newline;
    }

    if (!replaceFile(fileName_, out))
        throw refused();
}

} // namespace platform
