#pragma once
// The engine: one output stream for the program's life and the sound it
// plays. The UI thread opens sounds and asks for clicks; nothing it calls
// waits for the sound server. A worker thread makes and starts the stream,
// watches it (or is told by the output of its loss), and when the server
// goes away makes it again, about once a second, until the server is back.
#include "ClickRenderer.h"
#include "Output.h"
#include "Sound.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace audio {

struct Connected {
    std::unique_ptr<Output> output;
    Format format;
};

// The sound server's own output first; PortAudio where that does not
// connect. Raises the last DeviceError when none does.
Connected ConnectOutput(const std::string& appName);

struct EngineTiming {
    std::chrono::milliseconds retry{1000}; // between tries to re-make the stream
    std::chrono::milliseconds watch{100};  // between looks at a running one
};

class Engine {
public:
    using Timing = EngineTiming;
    using Connector = std::function<Connected()>;

    explicit Engine(Connector connect, Timing timing = {});
    // Stops the stream (waits for a Start still under way).
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // UI thread, all of them.
    // Decodes the file whole and hands it to the callback, replacing the
    // sound before. The first one connects (quickly) and starts the worker.
    // Raises DecodeError or DeviceError; on failure the previous sound stays.
    void Open(const std::string& path);
    // Silence from the first frame that can still change on.
    void Close();
    // A click heard at atNs (monotonic), or at once for 0. False when not
    // handed on: never connected, the stream lost and not back yet, the
    // command ring full, or (for a due time) the stream not ready yet.
    bool Play(int64_t atNs, bool autoRewind = true);
    // The beat's clicks, heard at atNs + k x periodNs for k >= 0, in place
    // of the grid before (whose clicks not heard yet are taken back). It
    // waits for a stream that is not ready yet and is kept for one made
    // again, which goes on with its first beat still to come. False when
    // not handed on.
    bool Cue(int64_t atNs, int64_t periodNs, bool autoRewind = true);
    void Uncue();
    // The sounding click ends; also takes back the grid.
    void Stop();

    std::string OutputName() const { return name_; }
    Format StreamFormat() const;
    // Added to a due time for a click asked for now to be on it.
    int64_t LookAheadNs() const;
    int64_t LatencyNs() const { return renderer_.LatencyNs(); }
    // Of the sound last opened: 0 until the callback has it.
    uint64_t PositionFrames() const;
    // Of the sound last opened, in the stream's frames.
    uint64_t LengthFrames() const { return length_; }
    bool Playing() const;
    uint64_t Starts() const { return renderer_.Starts(); }
    uint64_t LateStarts() const { return renderer_.LateStarts(); }
    // The stream calls back steadily.
    bool Running() const { return renderer_.Ready() && !lost_.load(std::memory_order_acquire); }
    // The stream died and is not back yet.
    bool Lost() const { return lost_.load(std::memory_order_acquire); }
    // Times the stream has died.
    uint64_t Losses() const { return losses_.load(std::memory_order_acquire); }
    // Sounds the callback may still hold, the current one included.
    size_t SoundsHeld() const { return held_.size(); }

private:
    void connect();
    void hand(Sound sound);
    // False when not handed on.
    bool post(Command c);
    void service();
    void run();

    Connector connect_;
    Timing timing_;
    ClickRenderer renderer_;
    std::unique_ptr<Output> output_;
    std::string name_;

    // UI thread only.
    std::deque<std::unique_ptr<LoadedSound>> held_;
    uint64_t generation_ = 0;
    Sound source_; // as decoded, for a stream whose format changes
    bool open_ = false;
    uint64_t length_ = 0;
    uint64_t formatSeen_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool toldLoss_ = false; // by the output, since the worker last looked
    Format format_;
    std::atomic<uint64_t> formatChanges_{0};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> losses_{0};
    std::thread worker_;
};

} // namespace audio
