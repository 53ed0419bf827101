/*
 * Maps the audio engine's error kinds to player codes, and those codes to the French text shown to
 * the user. A caller that caught an engine error passes its kind to MciCodeOf, then the code and
 * the engine's own words to MciErrorReport.
 */
#include "MciErrors.h"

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
    // MciNoError has no case of its own, so 0 gets this text as well.
    default:
        return "Code d'erreur inconnu";
    }
}

int MciCodeOf(audio::DecodeError::Kind kind)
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
    // Reached only by a kind outside the cases above, as the switch has no default.
    return MciNotASound;
}

int MciCodeOf(audio::DeviceError::Kind kind)
{
    // Any device error other than Busy counts as no device.
    return kind == audio::DeviceError::Busy ? MciDeviceBusy : MciNoAudioDevice;
}

std::string MciErrorReport(int code, const std::string& detail)
{
    std::string text = MciErrorText(code);
    // With no detail the text stays as it is, without a trailing line break.
    if (!detail.empty())
        text += "\n" + detail;
    return text;
}

} // namespace platform
