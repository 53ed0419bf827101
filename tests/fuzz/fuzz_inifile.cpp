// Arbitrary bytes as the settings file: reading never crashes, and writing a
// value then reading it back gives that value, with every line outside the
// entry byte for byte as it was.
#include "IniFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t nl = s.find('\n', pos);
        const size_t end = nl == std::string::npos ? s.size() : nl + 1;
        out.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        abort();
    return f.readAll().toStdString();
}

bool isEntry(const std::string& line, const std::string& value)
{
    std::string body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    return body == "wav=" + value || body == "[Metronome]";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvra.ini"));
    const std::string before(reinterpret_cast<const char*>(data), size);
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(before.data(), static_cast<qint64>(before.size()));
    }
    platform::TIniFile ini(path);
    (void)ini.ReadString("Metronome", "wav", "default");

    const std::string value = "/music/click " + std::to_string(size) + ".wav";
    ini.WriteString("Metronome", "wav", value);
    if (ini.ReadString("Metronome", "wav", "default") != value)
        abort();

    // The new file is the old one with, in one place, at most one line
    // replaced by the entry (and the section header where it was missing).
    const auto a = lines(before);
    const auto b = lines(readAll(path));
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        ++head;
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    const size_t oldMiddle = a.size() - head - tail;
    if (oldMiddle > 1)
        abort();
    bool grewLineEnd = false;
    for (size_t i = head; i < b.size() - tail; ++i) {
        if (isEntry(b[i], value))
            continue;
        // A last line without its end gets one before the new section.
        if (oldMiddle == 1 && i == head && b[i].substr(0, a[head].size()) == a[head] && !grewLineEnd) {
            grewLineEnd = true;
            continue;
        }
        abort();
    }
    return 0;
}
