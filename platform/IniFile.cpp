/*
 * Reads and writes single values in an INI file, going back to the disk on each call instead of
 * keeping a parsed copy. A read loads the whole file and looks up one key in it. A write loads the
 * same text, splits it into lines, replaces or inserts one entry and passes the result to
 * replaceFile, which swaps it in by a rename. The other lines keep their text and endings.
 */
#include "IniFile.h"

#include "Errors.h"
#include "IniText.h"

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

using namespace ini;

namespace {

std::optional<std::string> readAll(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    // An error midway still leaves the bytes read so far; taken as the whole file, they would make
    // the next write drop the rest.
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
    // mkstemp fills in the X's in tmpName itself, so the rename and unlink below use the real
    // name.
    const int fd = ::mkstemp(tmpName.data());
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat old {};
    if (::stat(finalName.constData(), &old) == 0) {
        // mkstemp creates the file private to its owner, so the old file's mode is copied over.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    } else {
        // The mask can only be read by setting it, hence the second call. With 022 a new file gets
        // 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0;
    }
    // write may take only part of the data, so the loop resumes at done; a return of 0 counts as
    // failure and cannot loop forever.
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that a crash cannot leave the final name on incomplete data.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even after a failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpName.constData(), finalName.constData()) == 0;
    if (!ok) {
        ::unlink(tmpName.constData());
        return false;
    }
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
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
    return ini::Value(*data, section, key).value_or(def);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, const std::string& value)
{
    const QString where = QDir::toNativeSeparators(fileName_);
    // The length 3 keeps the null character in the set; without it the view would end at "\n".
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw EIniFileException(
            QStringLiteral("Valeur refusée pour %1 : elle contient un saut de ligne ou un caractère nul")
                .arg(where)
                .toStdString());
    const auto refused = [&] {
        return EIniFileException(QStringLiteral("Impossible d'écrire dans %1").arg(where).toStdString());
    };

    std::string old;
    if (QFile::exists(fileName_)) {
        auto data = readAll(fileName_);
        if (!data)
            throw refused(); // rewriting what we cannot read would lose it
        old = std::move(*data);
    }
    const auto lines = SplitLines(old);
    // Added lines take the first ending found in the file, so a CRLF file stays CRLF.
    std::string newline = "\n";
    for (const auto& l : lines)
        if (!l.ending.empty()) {
            newline = std::string(l.ending);
            break;
        }
    // Blanks at either end would be trimmed when read: the value is quoted,
    // and so is one that reads as quoted.
    const bool blankEnd = !value.empty() && (Blank(value.front()) || Blank(value.back()));
    const std::string entry = std::string(key) + "=" + (blankEnd || InQuotes(value) ? "\"" + value + "\"" : value);

    std::string out;
    // The 8 covers two brackets and three CRLF endings.
    out.reserve(old.size() + entry.size() + section.size() + 8);
    const auto append = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            (out += lines[i].text) += lines[i].ending;
    };
    const Place place = Locate(lines, section, key);
    if (place.key) {
        append(0, *place.key);
        (out += entry) += lines[*place.key].ending.empty() ? std::string_view() : lines[*place.key].ending;
        append(*place.key + 1, lines.size());
    } else if (place.section) {
        const size_t at = place.lastInSection;
        append(0, at + 1);
        // Without this, an unterminated last line "x=1" would run into the new entry: "x=1y=2".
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
