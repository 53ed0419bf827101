#include "MediaPlayer.h"

#include "AudioOutput.h"
#include "Errors.h"

#include <thread>

namespace platform {

TMediaPlayer::TMediaPlayer(QObject* parent) : QObject(parent) {}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::Open()
{
    Close();
    try {
        auto sound = std::make_shared<const SoundData>(DecodeSoundFile(FileName));
        output_ = std::make_unique<AudioOutput>(*sound);
        sound_ = std::move(sound);
        error_ = MciNoError;
    } catch (const EMCIDeviceError& e) {
        error_ = e.code();
        throw;
    }
    completed();
}

void TMediaPlayer::Close()
{
    output_.reset();
    sound_.reset();
    lost_ = false;
}

// Whether the stream can take a command. A stream that died (the sound
// server went away) is reported once; then, at most once a second, a new
// stream is tried for the same decoded sound, silently, until one runs.
bool TMediaPlayer::usable()
{
    if (output_ && output_->Alive())
        return true;
    const auto now = MonoClock::now();
    if (output_) {
        output_.reset();
        lost_ = true;
        lastTry_ = now;
        error_ = MciNoAudioDevice;
        throw EMCIDeviceError(MciNoAudioDevice,
                              "Le serveur de son ne répond plus : les battements continuent sans son, "
                              "et le son reviendra avec lui.");
    }
    if (now - lastTry_ < std::chrono::seconds(1))
        return false;
    lastTry_ = now;
    try {
        output_ = std::make_unique<AudioOutput>(*sound_);
        lost_ = false;
        error_ = MciNoError;
    } catch (const EMCIDeviceError&) {
        return false;
    }
    return true;
}

void TMediaPlayer::requireOpen()
{
    if (!sound_) {
        error_ = MciNotOpen;
        Wait = Notify = false;
        throw EMCIDeviceError(MciNotOpen, MciErrorText(MciNotOpen));
    }
}

void TMediaPlayer::post(const AudioCommand& cmd)
{
    AudioCommand c = cmd;
    c.seq = ++seq_;
    c.autoRewind = AutoRewind;
    if (!output_->Renderer().Post(c))
        return; // a full ring means the callback is not running: nothing to wait for
    if (Wait) {
        // Bounded: a stream that stopped calling back must not hang the UI.
        const auto until = MonoClock::now() + std::chrono::milliseconds(250);
        while (output_->Renderer().AckedSeq() != c.seq && MonoClock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TMediaPlayer::completed()
{
    const bool notify = Notify;
    Wait = Notify = false;
    if (notify && OnNotify)
        OnNotify();
}

void TMediaPlayer::Play(std::optional<MonoClock::time_point> due)
{
    requireOpen();
    if (!usable()) {
        completed();
        return;
    }
    AudioCommand cmd;
    cmd.kind = AudioCommand::Play;
    if (due)
        cmd.atNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>((*due + output_->LookAhead()).time_since_epoch())
                .count();
    post(cmd);
    completed();
}

void TMediaPlayer::Stop()
{
    requireOpen();
    if (!output_) {
        completed();
        return;
    }
    AudioCommand cmd;
    cmd.kind = AudioCommand::Stop;
    post(cmd);
    completed();
}

long TMediaPlayer::Position() const
{
    if (!output_)
        return 0; // a stream that is gone has no position
    return static_cast<long>(output_->Renderer().PositionFrames() * 1000 / static_cast<uint64_t>(output_->Rate()));
}

long TMediaPlayer::Length() const
{
    if (!sound_)
        return 0;
    return static_cast<long>(sound_->Frames() * 1000 / static_cast<uint64_t>(sound_->rate));
}

std::chrono::nanoseconds TMediaPlayer::LookAhead() const
{
    return output_ ? output_->LookAhead() : std::chrono::nanoseconds(0);
}

uint64_t TMediaPlayer::Starts() const
{
    return output_ ? output_->Renderer().Starts() : 0;
}
uint64_t TMediaPlayer::LateStarts() const
{
    return output_ ? output_->Renderer().LateStarts() : 0;
}
uint64_t TMediaPlayer::Dropped() const
{
    return output_ ? output_->Renderer().Dropped() : 0;
}

} // namespace platform
