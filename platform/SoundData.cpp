/*
 * Decodes a sound file into interleaved float samples and converts such samples to another rate
 * and channel count. Decoding checks the path first, then the header, then reads in blocks until
 * the data ends or the length limit is met. Converting maps the channels first and resamples
 * after, so the resampler works on the final channel count. Failures are thrown as EMCIDeviceError
 * with a code and a text.
 */
#include "SoundData.h"

#include "Errors.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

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
    default:
        return "Code d'erreur inconnu";
    }
}

namespace {

[[noreturn]] void fail(int code, const std::string& detail)
{
    std::string text = MciErrorText(code);
    if (!detail.empty())
        text += "\n" + detail;
    throw EMCIDeviceError(code, text);
}

// A click longer than this is cut; it bounds the memory a wrong pick can take.
constexpr sf_count_t MaxSeconds = 300;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

} // namespace

SoundData DecodeSoundFile(const std::string& path)
{
    std::error_code ec;
    const auto st = std::filesystem::status(std::filesystem::path(path), ec);
    // Tested before the general error below, which would report a file in a closed directory as
    // missing.
    if (ec == std::errc::permission_denied)
        fail(MciReadError, path + " (" + ec.message() + ")");
    if (path.empty() || ec || !std::filesystem::exists(st))
        fail(MciFileNotFound, path);
    // Directories and devices stop here; opening a FIFO could wait for a writer without end.
    if (!std::filesystem::is_regular_file(st))
        fail(MciNotASound, path);

    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        // There is no handle after a failed open, so the error is asked for with a null one.
        const int err = sf_error(nullptr);
        const std::string why = sf_strerror(nullptr);
        if (err == SF_ERR_SYSTEM)
            fail(MciReadError, path + " (" + why + ")");
        if (err == SF_ERR_UNSUPPORTED_ENCODING)
            fail(MciUnsupportedFormat, path);
        fail(MciNotASound, path);
    }
    // Both are divisors or indices later: ConvertSound divides by the rate and uses channels - 1.
    if (info.channels <= 0 || info.samplerate <= 0)
        fail(MciNotASound, path);

    SoundData out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    // The header's frame count can lie (truncated files): read until the end.
    const sf_count_t maxFrames = MaxSeconds * info.samplerate;
    const sf_count_t chunk = 4096;
    // A frame holds one sample per channel, so the buffer is counted in frames times channels.
    std::vector<float> buf(static_cast<size_t>(chunk * info.channels));
    sf_count_t total = 0;
    while (total < maxFrames) {
        // The last block is shortened to meet the limit exactly: at 44100 Hz that is 13,230,000
        // frames, or 3229 full blocks and one of 4016.
        const sf_count_t got = sf_readf_float(file.get(), buf.data(), std::min(chunk, maxFrames - total));
        if (got <= 0)
            break;
        out.samples.insert(out.samples.end(), buf.begin(), buf.begin() + got * info.channels);
        total += got;
    }
    // An error after some frames keeps what was read; only a file that gave none is refused.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR && total == 0)
        fail(MciNotASound, path);
    if (total == 0)
        fail(MciEmptySound, path);
    // Float files can hold NaN or infinity, which the resampling filter would spread over
    // neighbouring samples.
    for (float& s : out.samples)
        if (!std::isfinite(s))
            s = 0.0f;
    return out;
}

SoundData ConvertSound(const SoundData& in, int rate, int channels)
{
    SoundData mixed;
    mixed.rate = in.rate;
    mixed.channels = channels;
    const size_t frames = in.Frames();
    mixed.samples.resize(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            // Mono goes to every channel; extra source channels are dropped.
            const int from = std::min(c, in.channels - 1);
            mixed.samples[f * channels + c] = in.samples[f * in.channels + from];
        }
    // With equal rates the mapped samples are the result, and the resampler is not run.
    if (rate == in.rate)
        return mixed;

    SoundData out;
    out.rate = rate;
    out.channels = channels;
    const double ratio = double(rate) / in.rate;
    // Room for the rounded-up length and 16 frames more: 1000 frames from 44100 to 48000 Hz make
    // 1089 + 16 = 1105. The surplus is cut off below.
    out.samples.resize(static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio) + 16) * channels);
    SRC_DATA src{};
    src.data_in = mixed.samples.data();
    src.input_frames = static_cast<long>(frames);
    src.data_out = out.samples.data();
    // Counted in frames, not samples; a sample count would let the resampler write past the buffer
    // with two or more channels.
    src.output_frames = static_cast<long>(out.samples.size() / channels);
    src.src_ratio = ratio;
    if (src_simple(&src, SRC_SINC_BEST_QUALITY, channels) != 0)
        fail(MciUnsupportedFormat, "resampling failed");
    // Cut to the frames really produced, or the unused room would stay as silence at the end.
    out.samples.resize(static_cast<size_t>(src.output_frames_gen) * channels);
    return out;
}

} // namespace platform
