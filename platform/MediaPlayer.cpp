#include "MediaPlayer.h"

#include "Engine.h"
#include "Errors.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <new>

namespace platform {

namespace {

// The engine names a file in the program's 8-bit bytes: on Windows the ANSI
// code page, while the text shown is UTF-8.
std::string shown(const char* detail)
{
#ifdef _WIN32
    return QString::fromLocal8Bit(detail).toStdString();
#else
    return detail;
#endif
}

std::string appName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? std::string("Metronome") : name.toStdString();
}

} // namespace

// The engine gets a function to call rather than a ready connection, so the application name is
// read when it connects.
TMediaPlayer::TMediaPlayer(QObject* parent)
    : QObject(parent), engine_(std::make_unique<audio::Engine>([] { return audio::ConnectOutput(appName()); }))
{
}

// Defined here because the header only declares audio::Engine, and deleting it needs the full
// type.
TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::Open()
{
    Close();
    const auto raise = [this](int code, const std::string& detail) {
        error_ = code;
        Wait = Notify = false;
        throw EMCIDeviceError(code, MciErrorReport(code, detail));
    };
    try {
        engine_->Open(FileName);
    } catch (const audio::DecodeError& e) {
        raise(MciCodeOf(e.kind()), shown(e.what()));
    } catch (const audio::DeviceError& e) {
        raise(MciCodeOf(e.kind()), shown(e.what()));
    } catch (const std::bad_alloc&) {
        raise(MciOutOfMemory, shown(FileName.c_str()));
    }
    const audio::Format f = engine_->StreamFormat();
    lengthRate_ = std::max(1, f.rate);
    open_ = true;
    error_ = MciNoError;
    // What was lost before this sound is not this sound's to report.
    lossesReported_ = engine_->Losses();
    if (engine_->Connecting() && !connectionWatch_) {
        connectionWatch_ = new QTimer(this);
        connect(connectionWatch_, &QTimer::timeout, this, &TMediaPlayer::watchConnection);
        connectionWatch_->start(20);
    }
    completed();
}

void TMediaPlayer::watchConnection()
{
    if (engine_->Connecting())
        return;
    connectionWatch_->stop();
    if (const auto failure = engine_->ConnectFailure()) {
        error_ = MciCodeOf(failure->kind());
        emit NoAudioDevice(QString::fromStdString(MciErrorReport(error_, failure->what())));
    }
}

void TMediaPlayer::Close()
{
    if (open_)
        engine_->Close(); // the cue goes with the sound
    open_ = false;
    cued_.reset();
}

void TMediaPlayer::requireOpen()
{
    if (!open_) {
        error_ = MciNotOpen;
        Wait = Notify = false;
        throw EMCIDeviceError(MciNotOpen, MciErrorText(MciNotOpen));
    }
}

void TMediaPlayer::completed()
{
    // The flags are cleared before the signal: a slot may give the next command and set them anew,
    // and clearing them afterwards would wipe that out.
    const bool notify = Notify;
    Wait = Notify = false;
    if (notify)
        emit Notified();
}

void TMediaPlayer::Play(std::optional<MonoClock::time_point> due)
{
    requireOpen();
    // A stream that died is reported once; the engine makes it again by
    // itself, and beats are silent until then.
    const uint64_t losses = engine_->Losses();
    if (losses != lossesReported_) {
        // Noted before the throw, so the next Play goes through unless there has been another loss
        // since.
        lossesReported_ = losses;
        error_ = MciNoAudioDevice;
        Wait = Notify = false;
        throw EMCIDeviceError(MciNoAudioDevice,
                              "Le serveur de son ne répond plus : les battements continuent sans son, "
                              "et le son reviendra avec lui.");
    }
    // With beats cued from 0 ms every 500 ms, a due time of 1000 ms is held and needs no request;
    // 1010 ms is not and goes to the engine.
    if (due && cued_ && cued_->Holds(*due)) {
        completed(); // on its way since it was cued
        return;
    }
    // A start of 0 stands for no due time. Completion means the request was handed over, not that
    // the click was heard.
    engine_->Play(due ? audio::ToNs(*due) + engine_->LookAheadNs() : 0, AutoRewind);
    completed();
}

void TMediaPlayer::Cue(std::optional<Beats> beats)
{
    // Asked for after every tick: where a take-back came too late is said here.
    if (const uint64_t late = engine_->LateTakeBacks(); late != lateTakeBacksSaid_) {
        lateTakeBacksSaid_ = late;
        std::fprintf(stderr, "take-backs too late: %llu\n", static_cast<unsigned long long>(late));
    }
    // The same beats, asked for again from a later one, change nothing.
    if (beats && cued_ && cued_->period == beats->period && cued_->Holds(beats->first))
        return;
    if (!beats && !cued_)
        return;
    if (beats && open_ && engine_->Cue(audio::ToNs(beats->first), beats->period.count(), AutoRewind)) {
        cued_ = beats;
        return;
    }
    if (cued_)
        engine_->Uncue();
    cued_.reset();
}

void TMediaPlayer::Stop()
{
    requireOpen();
    engine_->Stop();
    cued_.reset();
    completed();
}

bool TMediaPlayer::Playing() const
{
    return open_ && engine_->Playing();
}

long TMediaPlayer::Position() const
{
    // Multiplied before dividing, to keep the milliseconds: 22050 frames at 44100 Hz give 500.
    // With nothing open the answer is 0, not an error.
    return open_ ? static_cast<long>(engine_->PositionFrames() * 1000 / static_cast<uint64_t>(lengthRate_)) : 0;
}

long TMediaPlayer::Length() const
{
    return open_ ? static_cast<long>(engine_->LengthFrames() * 1000 / static_cast<uint64_t>(lengthRate_)) : 0;
}

uint64_t TMediaPlayer::Starts() const
{
    return engine_->Starts();
}

uint64_t TMediaPlayer::LateStarts() const
{
    return engine_->LateStarts();
}

uint64_t TMediaPlayer::LateTakeBacks() const
{
    return engine_->LateTakeBacks();
}

bool TMediaPlayer::Running() const
{
    return engine_->Running();
}

std::string TMediaPlayer::OutputName() const
{
    return engine_->OutputName();
}

bool TMediaPlayer::Silenced() const
{
    return engine_->Lost();
}

} // namespace platform
