#include "Sound.h"

#include <samplerate.h>
#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <windows.h>
#endif
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

namespace audio {

namespace {

// One read from the file holds at most this many samples, however many
// channels a frame has.
constexpr size_t ChunkSamples = 16384;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

struct SrcCloser {
    void operator()(SRC_STATE* s) const { src_delete(s); }
};

// libsndfile takes the frames a cut file still holds as the whole sound, and
// says so in its log: "data : 1764000 (should be 176400)". A size of all
// ones is a stream's writer that did not know it: not a cut.
bool headerSaysMore(SNDFILE* file)
{
    std::array<char, 4096> log{};
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    const std::string text(log.data());
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if ((line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0) &&
            line.find("(should be") != std::string::npos && line.find("4294967295") == std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

#ifdef _WIN32
// The program's paths are bytes in the ANSI code page, as the settings file
// and the command line give them; the file system takes UTF-16.
std::wstring widePath(const std::string& path)
{
    const int n = ::MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
    return wide;
}

std::filesystem::path fsPath(const std::string& path)
{
    return std::filesystem::path(widePath(path));
}

SNDFILE* openSound(const std::string& path, SF_INFO* info)
{
    return sf_wchar_open(widePath(path).c_str(), SFM_READ, info);
}
#else
std::filesystem::path fsPath(const std::string& path)
{
    return std::filesystem::path(path);
}

SNDFILE* openSound(const std::string& path, SF_INFO* info)
{
    return sf_open(path.c_str(), SFM_READ, info);
}
#endif

} // namespace

struct SoundFile::Impl {
    std::unique_ptr<SNDFILE, SndfileCloser> file;
    std::unique_ptr<SRC_STATE, SrcCloser> src; // none when the rates agree
    int inChannels = 0;
    int channels = 0;
    double ratio = 1;
    uint64_t frames = 0;      // out, from the header
    uint64_t produced = 0;    // out, so far
    std::vector<float> raw;   // one chunk as read
    std::vector<float> mixed; // the same chunk in the stream's channels
    size_t mixedAt = 0, mixedLen = 0;
    bool ended = false; // the file gave all it had

    size_t chunkFrames() const { return std::max<size_t>(1, ChunkSamples / static_cast<size_t>(inChannels)); }

    // The next chunk of the file into `mixed`, in the stream's channels.
    void fill()
    {
        const auto got = sf_readf_float(file.get(), raw.data(), static_cast<sf_count_t>(chunkFrames()));
        mixedAt = 0;
        mixedLen = got > 0 ? static_cast<size_t>(got) : 0;
        if (mixedLen == 0)
            ended = true;
        const auto ch = static_cast<size_t>(channels);
        const auto inCh = static_cast<size_t>(inChannels);
        for (size_t f = 0; f < mixedLen; ++f)
            for (size_t c = 0; c < ch; ++c) {
                // Mono goes to every channel; extra source channels are dropped.
                const float s = raw[f * inCh + std::min(c, inCh - 1)];
                mixed[f * ch + c] = std::isfinite(s) ? s : 0.0f;
            }
    }
};

SoundFile::SoundFile(const std::string& path, int rate, int channels) : d_(std::make_unique<Impl>())
{
    std::error_code ec;
    const auto st = std::filesystem::status(fsPath(path), ec);
    if (ec == std::errc::permission_denied)
        throw DecodeError(DecodeError::Unreadable, path + " (" + ec.message() + ")");
    if (path.empty() || ec || !std::filesystem::exists(st))
        throw DecodeError(DecodeError::NotFound, path);
    if (!std::filesystem::is_regular_file(st))
        throw DecodeError(DecodeError::NotASound, path);

    SF_INFO info{};
    d_->file.reset(openSound(path, &info));
    if (!d_->file) {
        const int err = sf_error(nullptr);
        const std::string why = sf_strerror(nullptr);
        if (err == SF_ERR_SYSTEM)
            throw DecodeError(DecodeError::Unreadable, path + " (" + why + ")");
        if (err == SF_ERR_UNSUPPORTED_ENCODING)
            throw DecodeError(DecodeError::Unsupported, path);
        throw DecodeError(DecodeError::NotASound, path);
    }
    if (info.channels <= 0 || info.samplerate <= 0 || rate <= 0 || channels <= 0)
        throw DecodeError(DecodeError::NotASound, path);
    d_->inChannels = info.channels;
    d_->channels = channels;
    d_->ratio = double(rate) / info.samplerate;
    if (d_->ratio != 1.0 && !src_is_valid_ratio(d_->ratio))
        throw DecodeError(DecodeError::Unsupported, path + " (" + std::to_string(info.samplerate) +
                                                        " Hz: no conversion to " + std::to_string(rate) + " Hz)");

    // The first frame says whether there is a sound at all, the last whether
    // the file holds all of it.
    std::vector<float> frame(static_cast<size_t>(info.channels));
    if (info.frames <= 0 || sf_readf_float(d_->file.get(), frame.data(), 1) != 1) {
        if (sf_error(d_->file.get()) != SF_ERR_NO_ERROR)
            throw DecodeError(DecodeError::NotASound, path);
        throw DecodeError(DecodeError::Empty, path);
    }
    // Seeking an MP3 to its end may decode the whole file: its last frame is
    // not looked at.
    const bool seekable = info.seekable != 0 && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
    const bool lastRead = !seekable || (sf_seek(d_->file.get(), info.frames - 1, SEEK_SET) == info.frames - 1 &&
                                        sf_readf_float(d_->file.get(), frame.data(), 1) == 1);
    if (headerSaysMore(d_->file.get()) || !lastRead)
        throw DecodeError(DecodeError::CutShort, path);
    if (!Rewind())
        throw DecodeError(DecodeError::Unreadable, path);

    try {
        d_->raw.resize(d_->chunkFrames() * static_cast<size_t>(info.channels));
        d_->mixed.resize(d_->chunkFrames() * static_cast<size_t>(channels));
    } catch (const std::bad_alloc&) {
        throw DecodeError(DecodeError::NoMemory, path);
    }
    d_->frames = static_cast<uint64_t>(std::ceil(double(info.frames) * d_->ratio));
    if (d_->ratio != 1.0) {
        int err = 0;
        d_->src.reset(src_new(SRC_SINC_BEST_QUALITY, channels, &err));
        // The ratio and the channels were checked: what is left is memory.
        if (!d_->src)
            throw DecodeError(DecodeError::NoMemory, path + " (" + src_strerror(err) + ")");
    }
}

SoundFile::~SoundFile() = default;

int SoundFile::Channels() const
{
    return d_->channels;
}

uint64_t SoundFile::Frames() const
{
    return d_->frames;
}

bool SoundFile::Rewind()
{
    d_->produced = 0;
    d_->mixedAt = d_->mixedLen = 0;
    d_->ended = false;
    if (d_->src)
        src_reset(d_->src.get());
    return sf_seek(d_->file.get(), 0, SEEK_SET) == 0;
}

size_t SoundFile::Read(float* out, size_t n)
{
    Impl& d = *d_;
    const auto ch = static_cast<size_t>(d.channels);
    n = static_cast<size_t>(std::min<uint64_t>(n, d.frames - d.produced));
    size_t done = 0;
    while (done < n) {
        if (d.mixedAt == d.mixedLen && !d.ended)
            d.fill();
        const size_t have = d.mixedLen - d.mixedAt;
        if (!d.src) {
            if (have == 0)
                break;
            const size_t k = std::min(have, n - done);
            std::memcpy(out + done * ch, d.mixed.data() + d.mixedAt * ch, k * ch * sizeof(float));
            d.mixedAt += k;
            done += k;
            continue;
        }
        SRC_DATA data{};
        data.data_in = d.mixed.data() + d.mixedAt * ch;
        data.input_frames = static_cast<long>(have);
        data.data_out = out + done * ch;
        data.output_frames = static_cast<long>(n - done);
        data.src_ratio = d.ratio;
        data.end_of_input = d.ended ? 1 : 0;
        if (src_process(d.src.get(), &data) != 0)
            break;
        d.mixedAt += static_cast<size_t>(data.input_frames_used);
        done += static_cast<size_t>(data.output_frames_gen);
        if (d.ended && data.output_frames_gen == 0)
            break; // the converter has given its last frames
    }
    d.produced += done;
    return done;
}

} // namespace audio
