/*
 * The settings file is located from the executable's directory, not the working directory, and
 * each read or write builds its own ini object, so nothing is cached here between calls.
 */
#include "Settings.h"

#include "IniFile.h"

#include <QCoreApplication>
#include <QDir>

namespace sound {

QString ProgramDirectory()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QLatin1Char('/'));
}

QString SettingsPath()
{
    return ProgramDirectory() + QStringLiteral("kelvra.ini");
}

std::string ReadSoundPath(const std::string& def)
{
    return platform::TIniFile(SettingsPath()).ReadString(SettingsSection, SoundKey, def);
}

void WriteSoundPath(const std::string& path)
{
    platform::TIniFile(SettingsPath()).WriteString(SettingsSection, SoundKey, path);
}

} // namespace sound
