#pragma once
// A sound decoded whole into memory: interleaved float frames at one rate.
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

struct SoundData {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // frames x channels
    size_t Frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Media player error codes and their texts.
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
};
std::string MciErrorText(int code);

// Decodes the file with libsndfile; raises EMCIDeviceError on any failure.
SoundData DecodeSoundFile(const std::string& path);

// The same sound at another rate and channel count (libsamplerate for the rate).
SoundData ConvertSound(const SoundData& in, int rate, int channels);

} // namespace platform
