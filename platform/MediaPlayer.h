#pragma once
// The media player: opens one sound file and plays it, over the audio
// engine's one stream. Play returns at once; a click still sounding is not
// restarted, and one that has played to its end is rewound first
// (AutoRewind). No call waits for the sound server.
#include "MciErrors.h"
#include "WindowTimer.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace audio {
class Engine;
}

namespace platform {

enum class TMPDeviceTypes { dtAutoSelect };

class TMediaPlayer : public QObject {
    Q_OBJECT
public:
    explicit TMediaPlayer(QObject* parent = nullptr);
    ~TMediaPlayer() override;

    std::string FileName; // bytes, as the file system has them
    TMPDeviceTypes DeviceType = TMPDeviceTypes::dtAutoSelect;
    bool AutoRewind = true;
    // The next command waits for its completion. Commands and sounds reach
    // the stream in the order given, so each already acts after the last.
    bool Wait = false;
    // The next command reports its completion (Notified).
    bool Notify = false;

    // Closes what was open, checks FileName (its header) and has it read and
    // handed to the stream off this thread; the first Open connects to the
    // sound server.
    void Open();
    void Close();
    // Starts at the sample heard at `due`, unless that due time is one of
    // the cued beats; without a due time, as soon as possible.
    void Play(std::optional<MonoClock::time_point> due = std::nullopt);
    // Asks ahead for the clicks of the beats due at `at` + k x `period`,
    // each heard on that very time; it replaces the beats cued before, whose
    // clicks not heard yet are taken back, and none takes them back. A Play
    // for one of those due times then has nothing left to do.
    struct Beats {
        MonoClock::time_point first;
        std::chrono::nanoseconds period;
        bool Holds(MonoClock::time_point due) const
        {
            return due >= first && period.count() > 0 && (due - first) % period == std::chrono::nanoseconds(0);
        }
    };
    void Cue(std::optional<Beats> beats);
    std::optional<Beats> Cued() const { return cued_; }
    // Also takes back the cued beats.
    void Stop();

    bool IsOpen() const { return open_; }
    int Error() const { return error_; }
    // A click sounds, or one is due.
    bool Playing() const;
    long Position() const; // milliseconds
    long Length() const;   // milliseconds
    // Clicks started; those started late, their sample passed (at once).
    uint64_t Starts() const;
    uint64_t LateStarts() const;
    // Clicks heard although a stop or a new beat asked for before them took
    // them back: the change came within what the sound server held. Each
    // new one is said on stderr ("take-backs too late: N"), once a tick.
    uint64_t LateTakeBacks() const;

    // The stream calls back steadily: beats are heard on their samples.
    bool Running() const;
    // The output the stream goes through ("" before the first Open).
    std::string OutputName() const;
    // The sound server is gone: beats are silent until it is back.
    bool Silenced() const;

signals:
    void Notified();
    // The first Open found no sound server, and no other output connected
    // either (tried off this thread): the player's error text. Start-up ends
    // on it.
    void NoAudioDevice(const QString& text);

private:
    void requireOpen();
    void completed();
    void watchConnection();

    std::unique_ptr<audio::Engine> engine_;
    bool open_ = false;
    int lengthRate_ = 1;
    uint64_t lossesReported_ = 0;
    uint64_t lateTakeBacksSaid_ = 0;
    int error_ = 0;
    std::optional<Beats> cued_;
    QTimer* connectionWatch_ = nullptr;
};

} // namespace platform
