#pragma once
// A sound file read in order, a chunk at a time, in the stream's format: its
// channels mapped, its rate converted. What it holds is bounded in bytes,
// whatever the file's length, channel count or rate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace audio {

// Why a file gave no sound. The player above turns these into its own codes
// and texts.
class DecodeError : public std::runtime_error {
public:
    enum Kind { NotFound, NotASound, Unsupported, Unreadable, Empty, CutShort, NoMemory };
    DecodeError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class SoundFile {
public:
    // Reads the header and checks, quickly (the header, the first and the
    // last frames), that the file can be played whole at this rate and
    // channel count. Raises DecodeError.
    SoundFile(const std::string& path, int rate, int channels);
    ~SoundFile();
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    int Channels() const;
    // In the stream's frames, as the header says; Read gives no more.
    uint64_t Frames() const;
    // The next frames, up to n, interleaved; fewer only at the end, or where
    // the file cannot be read further.
    size_t Read(float* out, size_t n);
    // Back to the first frame. False when the file cannot be read again.
    bool Rewind();
    // To a frame, where that gives the same frames as reading on to it (the
    // rates agree, the file seeks exactly); false, and the place unknown,
    // otherwise: Rewind and read on.
    bool Seek(uint64_t frame);
    // Frames taken from the file so far, in its own rate.
    uint64_t Decoded() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace audio
