#include "MediaPlayer.h"

#include "Engine.h"
#include "Errors.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <new>

namespace platform {

std::string MciErrorText(int code)
{
    switch (code) {
    case MciFileNotFound:
        return "Le fichier spécifié est introuvable.";
    case MciNotASound:
        return "Ce fichier n'est pas un son reconnu.";
    case MciUnsupportedFormat:
        return "Le format de ce son n'est pas pris en charge.";
    case MciNoAudioDevice:
        return "Aucun périphérique audio disponible : le serveur de son ne répond pas.";
    case MciDeviceBusy:
        return "Le périphérique audio est occupé.";
    case MciNotOpen:
        return "Aucun périphérique MCI ouvert";
    case MciEmptySound:
        return "Ce son ne contient aucun échantillon.";
    case MciReadError:
        return "Le fichier son ne peut pas être lu.";
    case MciCutShort:
        return "Ce fichier son est incomplet : il s'arrête avant la fin qu'annonce son en-tête.";
    case MciOutOfMemory:
        return "Mémoire insuffisante pour ouvrir ce son.";
    default:
        return "Code d'erreur inconnu";
    }
}

namespace {

int codeOf(audio::DecodeError::Kind kind)
{
    switch (kind) {
    case audio::DecodeError::NotFound:
        return MciFileNotFound;
    case audio::DecodeError::NotASound:
        return MciNotASound;
    case audio::DecodeError::Unsupported:
        return MciUnsupportedFormat;
    case audio::DecodeError::Unreadable:
        return MciReadError;
    case audio::DecodeError::Empty:
        return MciEmptySound;
    case audio::DecodeError::CutShort:
        return MciCutShort;
    case audio::DecodeError::NoMemory:
        return MciOutOfMemory;
    }
    return MciNotASound;
}

int codeOf(audio::DeviceError::Kind kind)
{
    return kind == audio::DeviceError::Busy ? MciDeviceBusy : MciNoAudioDevice;
}

std::string appName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? std::string("Metronome") : name.toStdString();
}

} // namespace

TMediaPlayer::TMediaPlayer(QObject* parent)
    : QObject(parent), engine_(std::make_unique<audio::Engine>([] { return audio::ConnectOutput(appName()); }))
{
}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::Open()
{
    Close();
    const auto raise = [this](int code, const std::string& detail) {
        error_ = code;
        Wait = Notify = false;
        std::string text = MciErrorText(code);
        if (!detail.empty())
            text += "\n" + detail;
        throw EMCIDeviceError(code, text);
    };
    try {
        engine_->Open(FileName);
    } catch (const audio::DecodeError& e) {
        raise(codeOf(e.kind()), e.what());
    } catch (const audio::DeviceError& e) {
        raise(codeOf(e.kind()), e.what());
    } catch (const std::bad_alloc&) {
        raise(MciOutOfMemory, FileName);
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
        error_ = codeOf(failure->kind());
        emit NoAudioDevice(QString::fromStdString(MciErrorText(error_) + "\n" + failure->what()));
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
        lossesReported_ = losses;
        error_ = MciNoAudioDevice;
        Wait = Notify = false;
        throw EMCIDeviceError(MciNoAudioDevice,
                              "Le serveur de son ne répond plus : les battements continuent sans son, "
                              "et le son reviendra avec lui.");
    }
    if (due && cued_ && cued_->Holds(*due)) {
        completed(); // on its way since it was cued
        return;
    }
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
