#include "AudioOutput.h"

#include "Errors.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

constexpr unsigned long FramesPerBuffer = 256;
constexpr int OutputChannels = 2;

#ifdef __linux__
void silentAlsa(const char*, int, const char*, int, const char*, ...) {}

// ALSA and JACK print their probing on stderr while PortAudio starts; that
// chatter says nothing to the user.
class QuietStderr {
public:
    QuietStderr()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};
#else
struct QuietStderr {};
#endif

// PortAudio counts its initialisations; devices are enumerated afresh when the
// count goes from 0 to 1, which lets a restarted sound server be found again.
class PaLibrary {
public:
    PaLibrary()
    {
#ifdef __linux__
        snd_lib_error_set_handler(silentAlsa);
#endif
        QuietStderr quiet;
        err_ = Pa_Initialize();
    }
    ~PaLibrary()
    {
        if (err_ == paNoError)
            Pa_Terminate();
    }
    PaLibrary(const PaLibrary&) = delete;
    PaLibrary& operator=(const PaLibrary&) = delete;
    PaError Error() const
    {
        return err_;
    }

private:
    PaError err_;
};

[[noreturn]] void noDevice(const std::string& detail)
{
    throw EMCIDeviceError(MciNoAudioDevice, MciErrorText(MciNoAudioDevice) + "\n" + detail);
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

int64_t monoNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct AudioOutput::Impl {
    PaLibrary library;
    PaStream* stream = nullptr;
    ClickRenderer* renderer = nullptr;

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        // The library's stream time is not the monotonic clock; only the lead
        // of the DAC over the call is taken from it.
        double lead = 0.0;
        if (time && time->outputBufferDacTime > 0 && time->currentTime > 0)
            lead = std::clamp(time->outputBufferDacTime - time->currentTime, 0.0, 1.0);
        self->renderer->Render(static_cast<float*>(output), frames, double(monoNow()) + lead * 1e9);
        return paContinue;
    }
};

AudioOutput::AudioOutput(const SoundData& sound) : impl_(std::make_unique<Impl>())
{
    if (impl_->library.Error() != paNoError)
        noDevice(Pa_GetErrorText(impl_->library.Error()));
    const PaDeviceIndex device = pickDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info)
        noDevice("aucune sortie son");

    PaStreamParameters out{};
    out.device = device;
    out.channelCount = std::min(OutputChannels, info->maxOutputChannels);
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultLowOutputLatency;

    double rate = sound.rate;
    if (Pa_IsFormatSupported(nullptr, &out, rate) != paFormatIsSupported)
        rate = info->defaultSampleRate;
    rate_ = static_cast<int>(rate);
    renderer_ = std::make_unique<ClickRenderer>(
        std::make_shared<const SoundData>(ConvertSound(sound, rate_, out.channelCount)));
    impl_->renderer = renderer_.get();

    PaError err;
    {
        QuietStderr quiet;
        err = Pa_OpenStream(&impl_->stream, nullptr, &out, rate, FramesPerBuffer, paClipOff, &Impl::callback,
                            impl_.get());
    }
    if (err == paDeviceUnavailable)
        throw EMCIDeviceError(MciDeviceBusy, MciErrorText(MciDeviceBusy));
    if (err != paNoError)
        noDevice(Pa_GetErrorText(err));
    const PaStreamInfo* si = Pa_GetStreamInfo(impl_->stream);
    const double latency = si ? si->outputLatency : out.suggestedLatency;
    // The request must reach the callback before it renders the click's
    // sample: DAC latency plus two buffers plus the UI's own lateness.
    const double seconds = std::clamp(latency + 2.0 * FramesPerBuffer / rate + 0.004, 0.012, 0.080);
    lookAhead_ = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    err = Pa_StartStream(impl_->stream);
    if (err != paNoError) {
        Pa_CloseStream(impl_->stream);
        impl_->stream = nullptr;
        noDevice(Pa_GetErrorText(err));
    }
    // A new stream may prefill and then wait a second or two for the server
    // to take it; a click asked for meanwhile could only be late. Wait until
    // its clock runs steadily, within reason.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!renderer_->Steady() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

AudioOutput::~AudioOutput()
{
    if (impl_->stream) {
        Pa_AbortStream(impl_->stream);
        Pa_CloseStream(impl_->stream);
    }
}

bool AudioOutput::Alive() const
{
    const int64_t last = renderer_->LastCallbackNs();
    return Pa_IsStreamActive(impl_->stream) == 1 && last != 0 && monoNow() - last < 500'000'000;
}

} // namespace platform
