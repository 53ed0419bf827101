#pragma once
// The media player: opens one sound file on the audio output and plays it.
// Play returns at once; a click still sounding is not restarted, and one that
// has played to its end is rewound first (AutoRewind).
#include "SoundData.h"
#include "WindowTimer.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class AudioOutput;
struct AudioCommand;

enum class TMPDeviceTypes { dtAutoSelect, dtWaveAudio };

class TMediaPlayer : public QObject {
    Q_OBJECT
public:
    explicit TMediaPlayer(QObject* parent = nullptr);
    ~TMediaPlayer() override;

    std::string FileName; // bytes, as the file system has them
    TMPDeviceTypes DeviceType = TMPDeviceTypes::dtAutoSelect;
    bool AutoRewind = true;
    bool AutoOpen = false;
    bool Shareable = false;
    bool Wait = false;   // the next command waits for its completion
    bool Notify = false; // the next command calls OnNotify when complete

    // Closes what was open, decodes FileName whole and opens a stream for it.
    void Open();
    void Close();
    // Starts at the sample heard at due + LookAhead(); without a due time, as
    // soon as possible.
    void Play(std::optional<MonoClock::time_point> due = std::nullopt);
    void Stop();

    bool IsOpen() const { return sound_ != nullptr; }
    int Error() const { return error_; }
    long Position() const; // milliseconds
    long Length() const;   // milliseconds
    std::chrono::nanoseconds LookAhead() const;
    // Clicks started; requests that reached the callback a little late
    // (started at once) or far too late (not played).
    uint64_t Starts() const;
    uint64_t LateStarts() const;
    uint64_t Dropped() const;

    std::function<void()> OnNotify;

    // The sound server is gone: beats are silent until it is back.
    bool Silenced() const { return lost_; }

private:
    void requireOpen();
    bool usable();
    void post(const AudioCommand& cmd);
    void completed();

    std::shared_ptr<const SoundData> sound_; // decoded once, at Open
    std::unique_ptr<AudioOutput> output_;
    bool lost_ = false;
    MonoClock::time_point lastTry_{};
    uint32_t seq_ = 0;
    int error_ = 0;
};

} // namespace platform
