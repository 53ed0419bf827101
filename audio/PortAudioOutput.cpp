// The output through PortAudio: on Linux through ALSA (and its plugin for the
// sound server where there is one), elsewhere the system's own audio API.
#include "MonoClock.h"
#include "Output.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#endif

namespace audio {

namespace {

constexpr unsigned long FramesPerBuffer = 256;
constexpr int OutputChannels = 2;
constexpr int PreferredRate = 48000;
// A stream that has not called back for this long is gone. Long enough for
// a new stream's start on a sink that renders far ahead.
constexpr int64_t SilentNs = 3'000'000'000;
// Called this long after the last frame written was heard, the stream has
// run dry (the DAC's times scatter by a tenth of that).
constexpr int64_t GapNs = 2'000'000;

#ifdef __linux__
// ALSA and JACK report their probing while PortAudio starts (no JACK server,
// PCMs that cannot open); that chatter says nothing to the user. Both are
// told to keep it: ALSA through its error handler, JACK through its own,
// looked up in the process, since PortAudio loads JACK only where it was
// built with it. Nothing else's stderr is touched.
void silentAlsa(const char*, int, const char*, int, const char*, ...) {}
void silentJack(const char*) {}

void quietLibraries()
{
    snd_lib_error_set_handler(silentAlsa);
    using SetHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (void* f = ::dlsym(RTLD_DEFAULT, name))
            reinterpret_cast<SetHandler>(f)(silentJack);
}
#else
void quietLibraries() {}
#endif

// PortAudio counts its initialisations; devices are enumerated afresh when the
// count goes from 0 to 1, which lets a restarted sound server be found again.
class PaLibrary {
public:
    PaLibrary()
    {
        quietLibraries();
        err_ = Pa_Initialize();
    }
    ~PaLibrary()
    {
        if (err_ == paNoError)
            Pa_Terminate();
    }
    PaLibrary(const PaLibrary&) = delete;
    PaLibrary& operator=(const PaLibrary&) = delete;
    PaError Error() const { return err_; }

private:
    PaError err_;
};

[[noreturn]] void fail(DeviceError::Kind kind, const std::string& detail)
{
    throw DeviceError(kind, detail);
}

// The sound server's own device first, then the system default.
PaDeviceIndex pickDevice()
{
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (const char* wanted : {"pulse", "pipewire", "default"})
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info && info->maxOutputChannels > 0 && std::strcmp(info->name, wanted) == 0)
                return i;
        }
    return Pa_GetDefaultOutputDevice();
}

class PortAudioOutput final : public Output {
public:
    ~PortAudioOutput() override { Stop(); }

    Format Connect() override
    {
        Stop();
        library_.emplace();
        if (library_->Error() != paNoError)
            fail(DeviceError::NoServer, Pa_GetErrorText(library_->Error()));
        const PaDeviceIndex device = pickDevice();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
        if (!info)
            fail(DeviceError::NoServer, "no output device");
        PaStreamParameters out{};
        out.device = device;
        out.channelCount = std::min(OutputChannels, info->maxOutputChannels);
        out.sampleFormat = paFloat32;
        out.suggestedLatency = info->defaultLowOutputLatency;
        double rate = PreferredRate;
        if (Pa_IsFormatSupported(nullptr, &out, rate) != paFormatIsSupported)
            rate = info->defaultSampleRate;
        PaError err;
        {
            // Opening reaches the server (the ALSA plugin connects); starting
            // is left to Start.
            err = Pa_OpenStream(&stream_, nullptr, &out, rate, FramesPerBuffer, paClipOff, &PortAudioOutput::callback,
                                this);
        }
        if (err != paNoError) {
            stream_ = nullptr;
            fail(err == paDeviceUnavailable ? DeviceError::Busy : DeviceError::NoServer, Pa_GetErrorText(err));
        }
        format_ = {static_cast<int>(rate), out.channelCount};
        // ALSA reads the DAC's times off the device. WinMM's, under Wine,
        // never gave the map a line (the stream never counted as running):
        // there the buffer is timed by the callback itself, as the lead says.
        const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
        dacTimes_ = api && api->type == paALSA;
        return format_;
    }

    void Start(Renderer& renderer) override
    {
        if (!stream_)
            fail(DeviceError::Failed, "not connected");
        renderer_ = &renderer;
        frames_ = 0;
        lastEndHeardNs_ = 0;
        averagedFrames_ = 0;
        latencySumNs_ = 0;
        latencyNs_ = 0;
        lastCallbackNs_.store(MonoNs(), std::memory_order_relaxed);
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError)
            fail(DeviceError::Failed, Pa_GetErrorText(err));
    }

    void Stop() noexcept override
    {
        if (stream_) {
            Pa_AbortStream(stream_);
            Pa_CloseStream(stream_);
            stream_ = nullptr;
        }
        library_.reset();
    }

    bool Alive() const noexcept override
    {
        return stream_ && Pa_IsStreamActive(stream_) == 1 &&
               MonoNs() - lastCallbackNs_.load(std::memory_order_relaxed) < SilentNs;
    }

    const char* Name() const noexcept override { return "PortAudio"; }

private:
    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags, void* user)
    {
        auto* self = static_cast<PortAudioOutput*>(user);
        Buffer b;
        b.samples = static_cast<float*>(output);
        b.frames = static_cast<uint32_t>(frames);
        const int64_t nowNs = MonoNs();
        b.arrivalNs = nowNs;
        const double rate = self->format_.rate;
        const int64_t bufferNs = static_cast<int64_t>(double(frames) * 1e9 / rate);
        // When this buffer's first frame reaches the DAC, on the monotonic
        // clock: the library gives it on the stream's own clock, read here
        // to map it across (the time info's currentTime may be older than the
        // call: ALSA's status of the last period, on hardware).
        int64_t leadNs = -1;
        if (time && time->outputBufferDacTime > 0) {
            double lead = time->outputBufferDacTime - Pa_GetStreamTime(self->stream_);
            if (!(lead >= 0 && lead < 1.0) && time->currentTime > 0)
                lead = time->outputBufferDacTime - time->currentTime; // the clocks differ
            if (lead >= 0 && lead < 1.0)
                leadNs = static_cast<int64_t>(lead * 1e9);
        }
        if (leadNs >= 0) {
            // Called after all it had written was heard: a stream that had
            // played ran dry and was started again (an underflow, ALSA's
            // restart, the server's hold of a new stream). The frames of the
            // gap are skipped, keeping the count on the device's timeline as
            // a server that keeps a stream's place does, so the beats after
            // it stay on the grid. A new stream's prefill held back (a null
            // sink's first seconds) is the map's to start afresh after; its
            // latency says nothing.
            if (self->lastEndHeardNs_ > 0 && nowNs - self->lastEndHeardNs_ > GapNs) {
                if (self->averagedFrames_ >= uint64_t(rate)) {
                    self->frames_ += static_cast<uint64_t>(double(nowNs + leadNs - self->lastEndHeardNs_) * rate / 1e9);
                } else {
                    self->averagedFrames_ = 0;
                    self->latencySumNs_ = 0;
                }
            }
            // The map is given the DAC's times, each less the stream's
            // latency as averaged over its first second: the callbacks
            // themselves come as the sound server's blocks let them, by up
            // to 3 ms off their rhythm beside a client that asks for small
            // ones (a monitor recorded at 2 ms), which the map took for
            // steps of the server's clock, drifting 150 ppm off what is
            // heard; the DAC's times, 0.05 ms.
            const int64_t heardEndNs = nowNs + leadNs + bufferNs;
            if (self->averagedFrames_ < uint64_t(rate)) {
                self->averagedFrames_ += frames;
                self->latencySumNs_ += double(leadNs + bufferNs) * double(frames);
                self->latencyNs_ = static_cast<int64_t>(self->latencySumNs_ / double(self->averagedFrames_));
            }
            if (self->dacTimes_) {
                b.latencyNs = self->latencyNs_;
                b.arrivalNs = heardEndNs - self->latencyNs_;
            } else {
                b.latencyNs = leadNs + bufferNs;
            }
            self->lastEndHeardNs_ = heardEndNs;
        }
        b.firstFrame = self->frames_;
        self->lastCallbackNs_.store(nowNs, std::memory_order_relaxed);
        self->renderer_->Render(b);
        self->frames_ += frames;
        return paContinue;
    }

    std::optional<PaLibrary> library_;
    PaStream* stream_ = nullptr;
    Renderer* renderer_ = nullptr;
    Format format_;
    uint64_t frames_ = 0;        // callback thread, once started
    int64_t lastEndHeardNs_ = 0; // the same
    uint64_t averagedFrames_ = 0;
    double latencySumNs_ = 0;
    int64_t latencyNs_ = 0;
    bool dacTimes_ = false; // the map follows the DAC's times, not the callback's
    std::atomic<int64_t> lastCallbackNs_{0};
};

} // namespace

std::unique_ptr<Output> MakePortAudioOutput()
{
    return std::make_unique<PortAudioOutput>();
}

} // namespace audio
