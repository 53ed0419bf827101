/*
 * Finds the click's sound file at start-up and opens the player on it. The stored path, or
 * default.wav beside the program, is checked first, so a missing file comes back as text while a
 * failing Open throws.
 */
#include "ClickPlayer.h"

#include "Settings.h"

#include <QFile>
#include <filesystem>

namespace sound {

std::string DefaultSoundPath()
{
    return QFile::encodeName(ProgramDirectory() + QStringLiteral("default.wav")).toStdString();
}

bool SoundFileExists(const std::string& path)
{
    std::error_code ec;
#ifdef _WIN32
    // Bytes in the ANSI code page; the file system takes UTF-16.
    const std::filesystem::path name(QFile::decodeName(QByteArray::fromStdString(path)).toStdWString());
#else
    const std::filesystem::path name(path);
#endif
    // The error_code overload reports a failed lookup in ec instead of throwing.
    const auto st = std::filesystem::status(name, ec);
    return !path.empty() && !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

QString DisplayPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::optional<QString> PrepareClickSound(platform::TMediaPlayer& player)
{
    const std::string SoundFilePath = ReadSoundPath(DefaultSoundPath());
    if (!SoundFileExists(SoundFilePath))
        return DisplayPath(SoundFilePath) + QStringLiteral(": not found");
    // Open reads FileName, so it is set first.
    player.FileName = SoundFilePath;
    player.Open();
    return std::nullopt;
}

} // namespace sound
