#pragma once
// A sound handed to the callback, in the stream's format. Its head (the first
// seconds, or all of a short sound) is read into memory before it is handed
// over and stays there, so a click rewound to its start plays at once; the
// rest of a long sound streams through a ring that a reader thread of its own
// keeps well ahead of where the callback reads, and some way behind it.
#include "Sound.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audio {

// Frames in pages of their own, untouched until written: given back to the
// system when the sound goes, not kept in the heap for the next one.
class FrameBuffer {
public:
    FrameBuffer() = default;
    // Raises std::bad_alloc.
    explicit FrameBuffer(size_t samples);
    ~FrameBuffer();
    FrameBuffer(FrameBuffer&& other) noexcept;
    FrameBuffer& operator=(FrameBuffer&& other) noexcept;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    float* data() const { return data_; }

private:
    float* data_ = nullptr;
    size_t bytes_ = 0;
};

class LoadedSound {
public:
    // In seconds of the stream: the head kept; a sound no longer than the
    // head and the ring is kept whole.
    static constexpr double HeadSeconds = 3.0;
    static constexpr double RingSeconds = 4.0;
    // How far behind the last read the ring still serves.
    static constexpr double BehindSeconds = 1.25;

    // Silence: no frames, and no reader.
    LoadedSound() = default;
    // Opens the file (quickly; raises DecodeError) and takes the memory it
    // will need. Nothing is read until Start.
    LoadedSound(const std::string& path, int rate, int channels);
    // Stops the reader and waits for it: only once Finished(), or at the end.
    ~LoadedSound();
    LoadedSound(const LoadedSound&) = delete;
    LoadedSound& operator=(const LoadedSound&) = delete;

    // Starts the reader; `ready` is called from its thread once the head is
    // in. Raises std::system_error when no thread can be made.
    void Start(std::function<void()> ready);
    // The reader stops soon.
    void Cancel();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    // The engine's, before the sound is handed over.
    uint64_t generation = 0;

    // Callback thread. Never blocks, allocates or locks.
    int Channels() const noexcept { return channels_; }
    // Fewer than said at first when the file ends early.
    uint64_t Frames() const noexcept { return frames_.load(std::memory_order_acquire); }
    // Frames from pos on into out, as many as are there; the caller fills the
    // rest. Serves the head at any time, and the ring from a while behind the
    // last read on.
    size_t Read(uint64_t pos, float* out, size_t n) const noexcept;

    // Frames the reader has taken from the file, in the file's rate.
    uint64_t Decoded() const { return decoded_.load(std::memory_order_acquire); }

private:
    void run(const std::function<void()>& ready);
    bool fillHead();
    void stream();
    // The ring from `at` on: the file sought there, or read again from its
    // start where it cannot be.
    bool restart(uint64_t at);
    // The ring holds [begin, end) from now on; frames it held before and
    // holds no more are not being copied by the callback once it returns.
    void publish(uint64_t begin, uint64_t end);
    bool readInto(uint64_t frame, size_t n);
    bool waitFor(int ms);

    std::unique_ptr<SoundFile> file_;
    int channels_ = 1;
    uint64_t headFrames_ = 0; // the whole sound when there is no ring
    uint64_t ringFrames_ = 0;
    uint64_t behind_ = 0;
    FrameBuffer head_;
    FrameBuffer ring_;
    std::vector<float> scratch_;

    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> headReady_{0};
    // The frames the ring holds, [end - length, end), in one word: the end
    // above, the length in the low RangeBits.
    static constexpr int RangeBits = 24;
    std::atomic<uint64_t> range_{0};
    // The first frame the callback is copying from the ring, Idle between
    // copies: the reader does not write over it meanwhile.
    static constexpr uint64_t Idle = ~uint64_t(0);
    mutable std::atomic<uint64_t> reading_{Idle};
    std::atomic<uint64_t> decoded_{0};
    // Where the callback's last read ended.
    mutable std::atomic<uint64_t> last_{0};

    std::atomic<bool> finished_{true}; // until Start
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread reader_;
};

} // namespace audio
