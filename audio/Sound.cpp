#include "Sound.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

namespace audio {

namespace {

// A click longer than this is cut; it bounds the memory a wrong pick can take.
constexpr sf_count_t MaxSeconds = 300;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

} // namespace

Sound DecodeFile(const std::string& path)
{
    std::error_code ec;
    const auto st = std::filesystem::status(std::filesystem::path(path), ec);
    if (ec == std::errc::permission_denied)
        throw DecodeError(DecodeError::Unreadable, path + " (" + ec.message() + ")");
    if (path.empty() || ec || !std::filesystem::exists(st))
        throw DecodeError(DecodeError::NotFound, path);
    if (!std::filesystem::is_regular_file(st))
        throw DecodeError(DecodeError::NotASound, path);

    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        const int err = sf_error(nullptr);
        const std::string why = sf_strerror(nullptr);
        if (err == SF_ERR_SYSTEM)
            throw DecodeError(DecodeError::Unreadable, path + " (" + why + ")");
        if (err == SF_ERR_UNSUPPORTED_ENCODING)
            throw DecodeError(DecodeError::Unsupported, path);
        throw DecodeError(DecodeError::NotASound, path);
    }
    if (info.channels <= 0 || info.samplerate <= 0)
        throw DecodeError(DecodeError::NotASound, path);

    Sound out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    // The header's frame count can lie (truncated files): read until the end.
    const sf_count_t maxFrames = MaxSeconds * info.samplerate;
    const sf_count_t chunk = 4096;
    std::vector<float> buf(static_cast<size_t>(chunk * info.channels));
    sf_count_t total = 0;
    while (total < maxFrames) {
        const sf_count_t got = sf_readf_float(file.get(), buf.data(), std::min(chunk, maxFrames - total));
        if (got <= 0)
            break;
        out.samples.insert(out.samples.end(), buf.begin(), buf.begin() + got * info.channels);
        total += got;
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR && total == 0)
        throw DecodeError(DecodeError::NotASound, path);
    if (total == 0)
        throw DecodeError(DecodeError::Empty, path);
    for (float& s : out.samples)
        if (!std::isfinite(s))
            s = 0.0f;
    out.samples.shrink_to_fit();
    return out;
}

Sound Convert(const Sound& in, int rate, int channels)
{
    Sound mixed;
    mixed.rate = in.rate;
    mixed.channels = channels;
    const size_t frames = in.Frames();
    const auto ch = static_cast<size_t>(channels);
    const auto inCh = static_cast<size_t>(in.channels);
    mixed.samples.resize(frames * ch);
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < ch; ++c) {
            // Mono goes to every channel; extra source channels are dropped.
            const size_t from = std::min(c, inCh - 1);
            mixed.samples[f * ch + c] = in.samples[f * inCh + from];
        }
    if (rate == in.rate)
        return mixed;

    Sound out;
    out.rate = rate;
    out.channels = channels;
    const double ratio = double(rate) / in.rate;
    out.samples.resize((static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 16) * ch);
    SRC_DATA src{};
    src.data_in = mixed.samples.data();
    src.input_frames = static_cast<long>(frames);
    src.data_out = out.samples.data();
    src.output_frames = static_cast<long>(out.samples.size() / ch);
    src.src_ratio = ratio;
    if (src_simple(&src, SRC_SINC_BEST_QUALITY, channels) != 0)
        throw DecodeError(DecodeError::Unsupported, "resampling failed");
    out.samples.resize(static_cast<size_t>(src.output_frames_gen) * ch);
    out.samples.shrink_to_fit();
    return out;
}

} // namespace audio
