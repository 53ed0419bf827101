#pragma once
// The settings file "kelvra.ini" beside the program: it remembers the click.
#include <QString>
#include <string>

namespace sound {

inline constexpr const char* SettingsSection = "Metronome";
inline constexpr const char* SoundKey = "wav";

// Directory of the running program, ending with the separator.
QString ProgramDirectory();
QString SettingsPath();

// The stored sound path (bytes), or def when there is none.
std::string ReadSoundPath(const std::string& def);
void WriteSoundPath(const std::string& path);

} // namespace sound
