#pragma once
// The media player's error codes and texts, free of Qt: the window's player
// and the command-line click player report the same words.
#include "Output.h"
#include "Sound.h"

#include <string>

namespace platform {

enum MciError : int {
    MciNoError = 0,
    MciFileNotFound = 1,
    MciNotASound = 2,
    MciUnsupportedFormat = 3,
    MciNoAudioDevice = 4,
    MciDeviceBusy = 5,
    MciNotOpen = 6,
    MciEmptySound = 7,
    MciReadError = 8,
    MciCutShort = 9,
    MciOutOfMemory = 10,
};
// UTF-8.
std::string MciErrorText(int code);
int MciCodeOf(audio::DecodeError::Kind kind);
int MciCodeOf(audio::DeviceError::Kind kind);
// The code's text, and below it what the engine said (a path, the server's
// reason), as the error box shows them.
std::string MciErrorReport(int code, const std::string& detail);

} // namespace platform
