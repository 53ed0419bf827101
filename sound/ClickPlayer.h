#pragma once
// The click: prepared at start-up from the settings file, played on beats.
#include "MediaPlayer.h"

#include <QString>
#include <optional>
#include <string>

namespace sound {

std::string DefaultSoundPath();

// Whether a file (not a directory) stands at the path.
bool SoundFileExists(const std::string& path);

// Start-up: reads the sound path and opens the player on it. Returns the
// error box text when no file is there (the program then ends); an open that
// fails raises the player's error.
std::optional<QString> PrepareClickSound(platform::TMediaPlayer& player);

// Text of a byte path for the user.
QString DisplayPath(const std::string& path);

} // namespace sound
