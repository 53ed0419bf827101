#pragma once
// A sound decoded whole into memory: interleaved float frames at one rate.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace audio {

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples; // frames x channels
    size_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Why a file gave no sound. The player above turns these into its own codes
// and texts.
class DecodeError : public std::runtime_error {
public:
    enum Kind { NotFound, NotASound, Unsupported, Unreadable, Empty };
    DecodeError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Decodes the file with libsndfile; raises DecodeError.
Sound DecodeFile(const std::string& path);

// The same sound at another rate and channel count (libsamplerate for the
// rate). Raises DecodeError (Unsupported) when the conversion fails.
Sound Convert(const Sound& in, int rate, int channels);

} // namespace audio
