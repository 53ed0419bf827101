#pragma once
// The engine: one output stream for the program's life and the sound it
// plays. The UI thread opens sounds and asks for clicks; nothing it calls
// waits for the sound server. A worker thread makes and starts the stream,
// watches it (or is told by the output of its loss), and when the server
// goes away makes it again, about once a second, until the server is back.
#include "ClickRenderer.h"
#include "LoadedSound.h"
#include "Output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace audio {

struct Connected {
    std::unique_ptr<Output> output;
    Format format;
    bool connected = true; // else the engine's worker connects it, format unknown
};

// The sound server's own output, connected (it answers at once, or is not
// there); where it does not connect, or the build has no libpulse, PortAudio,
// left to the engine's worker to connect: it probes the system's devices,
// which takes a while.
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
    // Checks the file (quickly: its header) and has it read on a thread of
    // its own, which hands it to the callback, replacing the sound before,
    // once its head is in; commands given meanwhile wait for it. The first
    // one connects (quickly) and starts the worker. Raises DecodeError or
    // DeviceError; on failure the previous sound stays.
    void Open(const std::string& path);
    // The sound last opened is not handed over yet.
    bool Loading() const;
    // Silence from the first frame that can still change on.
    void Close();
    // A click heard at atNs (monotonic), or at once for 0. False when not
    // handed on: never connected, the stream lost and not back yet,
    // ClickRenderer::MaxPlays still to come, or (for a due time) the stream
    // not ready yet.
    bool Play(int64_t atNs, bool autoRewind = true);
    // The beat's clicks, heard at atNs + k x periodNs for k >= 0, in place
    // of the grid before (whose clicks not heard yet are taken back). It
    // waits for a stream that is not ready yet and is kept for one made
    // again, which goes on with its first beat still to come. False only
    // when never connected.
    bool Cue(int64_t atNs, int64_t periodNs, bool autoRewind = true);
    // Takes back the grid; false only when never connected, when no grid
    // can sound.
    bool Uncue();
    // The sounding click ends; also takes back the grid and the plays given
    // before. False only when never connected.
    bool Stop();

    // The first connection is still being made off this thread.
    bool Connecting() const { return connecting_.load(std::memory_order_acquire); }
    // Why the first connection made off this thread failed (the worker
    // tries again now and then).
    std::optional<DeviceError> ConnectFailure() const;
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
    uint64_t UnheardBeats() const { return renderer_.UnheardBeats(); }
    uint64_t MissedFrames() const { return renderer_.MissedFrames(); }
    uint64_t LateTakeBacks() const { return renderer_.LateTakeBacks(); }
    // The stream calls back steadily.
    bool Running() const { return renderer_.Ready() && !lost_.load(std::memory_order_acquire); }
    // The stream died and is not back yet.
    bool Lost() const { return lost_.load(std::memory_order_acquire); }
    // Times the stream has died.
    uint64_t Losses() const { return losses_.load(std::memory_order_acquire); }
    // Sounds the callback may still hold, the current one included.
    size_t SoundsHeld() const;

private:
    void connect();
    // Makes the sound and starts its reader; raises DecodeError.
    void load(const std::string& path);
    // From the sound's reader: hands it over with the commands it waited for.
    void handOver(const LoadedSound* sound);
    // Under handMutex_.
    void offer(std::unique_ptr<LoadedSound> sound);
    void retire(std::unique_ptr<LoadedSound> sound);
    // False when not handed on.
    bool post(Command c);
    // A stop (all), or a take-back of the grid alone.
    bool takeBack(bool all);
    void service();
    void run();

    Connector connect_;
    Timing timing_;
    ClickRenderer renderer_;
    std::unique_ptr<Output> output_;
    std::string name_;

    // UI thread only.
    std::string path_; // read again for a stream whose format changes
    bool open_ = false;
    uint64_t length_ = 0;
    uint64_t formatSeen_ = 0;

    // The UI thread and the reader handing a sound over.
    mutable std::mutex handMutex_;
    std::deque<std::unique_ptr<LoadedSound>> held_;
    std::unique_ptr<LoadedSound> loading_;
    std::vector<Command> waiting_;                      // for loading_: plays and one grid
    uint64_t playsPosted_ = 0;                          // to the callback
    std::vector<std::unique_ptr<LoadedSound>> retired_; // their readers stopping
    std::atomic<uint64_t> generation_{0};               // of the last sound handed over

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool toldLoss_ = false; // by the output, since the worker last looked
    Format format_;
    std::atomic<uint64_t> formatChanges_{0};
    bool firstConnected_ = true;
    std::optional<DeviceError> failure_;
    std::atomic<bool> connecting_{false};
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> losses_{0};
    std::thread worker_;
};

} // namespace audio
