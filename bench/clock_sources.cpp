// Where a frame is heard, as each source an output could take it from says:
// plays a click every PERIOD_MS on a known frame grid and keeps, as they
// come, the readings each source gives (which frame is heard at which
// monotonic time); printed when the run ends, for bench/clock_sources.py to
// set against the sink's monitor.
//   clock_sources pulse [SECONDS] [PERIOD_MS] [ASK_MS]
//       libpulse, the stream asked for as the program's output asks for it;
//       ASK_MS: timing replies asked at that pace beside libpulse's own (0: none)
//   clock_sources pipewire [SECONDS] [PERIOD_MS] [LATENCY_FRAMES]
//       PipeWire's own stream API (built only where libpipewire is found)
//   clock_sources portaudio [SECONDS] [PERIOD_MS]
//       PortAudio's default device, 256 frames a buffer as the program asks
// Printed, one reading a line (T: monotonic ns, F: a frame heard at T):
//   grid FIRST_FRAME PERIOD_FRAMES RATE
//   interp T F                       pa_stream_get_time, interpolated
//   raw T F SINK_US TRANSPORT_US READ WRITE PLAYING SINCE_UNDERRUN REPLY_T   a timing reply
//   map T F NS_PER_FRAME LATENCY_NS RESTARTS   the program's frame -> time map, fed the requests
//   pw T F TICKS DELAY QUEUED BUFFERED RATE_DENOM FRAMES   pw_stream_get_time_n, each cycle
//   dac T F LEAD_NS                  PortAudio's outputBufferDacTime, less its stream time now
//   req T FIRST FRAMES               a request of the server's
//   event T WHAT                     moved, underflow, a stream state
#include "FrameClock.h"
#include "MonoClock.h"
#include "clocks.h"

#include <portaudio.h>
#include <pulse/pulseaudio.h>

#ifdef CLOCK_SOURCES_PIPEWIRE
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#endif

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// At 48000 frames a second a click lasts 10 ms, which is ten whole cycles of the 1000 Hz tone that
// Fill writes.
constexpr int kClickFrames = 480;
constexpr double kPi = 3.14159265358979323846;

// Readings kept in memory, taken from the callbacks without a lock and
// printed once the stream is gone.
struct Reading {
    // Only the pointer is kept, so it must outlive the run; the callers pass string literals.
    const char* kind;
    int64_t t;
    // What each place holds depends on the kind. Places left over are NaN, and the printing passes
    // over them.
    double v[8];
};
// Sized once in main before a stream starts, and never grown after that, so a callback can write
// to its slot while nothing moves the storage.
std::vector<Reading> readings;
std::atomic<size_t> used{0};

// Called from the audio callbacks, so it neither locks nor allocates. A caller may give at most
// eight values, the room in Reading::v.
void Keep(const char* kind, int64_t t, std::initializer_list<double> v)
{
    // Each caller gets a slot of its own, which is all the relaxed order has to ensure: the
    // contents are read only after the stream has been taken down.
    const size_t i = used.fetch_add(1, std::memory_order_relaxed);
    // Once the store is full, later readings are dropped and the early ones stay. The counter
    // still goes up, so main has to cap it before using it as a length.
    if (i >= readings.size())
        return;
    Reading& r = readings[i];
    r.kind = kind;
    r.t = t;
    size_t k = 0;
    for (double x : v)
        r.v[k++] = x;
    for (; k < 8; ++k)
        r.v[k] = NAN;
}

uint64_t firstClick = 3 * kRate; // a stock null sink may hold a new stream back 2 s
// 300 ms, 14400 frames, until main puts the asked period here. That has to happen before a stream
// starts, since the callbacks read it without a lock.
uint64_t periodFrames = kRate * 3 / 10;

// The sample depends on the frame's number alone, so a click cut in two by a request's end goes on
// unbroken in the next one, as long as the caller passes its running count of frames.
void Fill(float* out, uint64_t first, uint32_t frames)
{
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t f = first + i;
        float v = 0;
        // The first test also guards the unsigned subtraction, which would wrap for a frame before
        // the first click. With the default period, frame 158500 is 100 frames into the second
        // click and sounds; frame 159000 is 600 in and is silent.
        if (f >= firstClick && (f - firstClick) % periodFrames < kClickFrames)
            v = float(0.5 * std::cos(2 * kPi * 1000.0 * double((f - firstClick) % periodFrames) / kRate));
        for (int c = 0; c < kChannels; ++c)
            out[i * kChannels + c] = v;
    }
}

// ---------------------------------------------------------------- libpulse

struct Pulse {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Frames handed to the server so far, and so the number of the next frame to write. The
    // silence before the first click counts too.
    uint64_t written = 0;
    bool pipewire = false;
    // The callbacks set these flags on the loop's thread, which holds the loop's lock; RunPulse
    // waits on them under the same lock, so they need not be atomic.
    bool ready = false;
    bool failed = false;
    int askMs = 0;
    audio::FrameClock clock{1e9 / kRate};
};

// Called after each request and each timing reply, so the interpolated time is sampled at both.
// While the library has no timing yet, the call fails and nothing is kept.
void KeepInterp(Pulse& p)
{
    pa_usec_t played = 0;
    if (pa_stream_get_time(p.stream, &played) == 0)
        Keep("interp", audio::MonoNs(), {double(played) * kRate / 1e6});
}

void OnPulseWrite(pa_stream* s, size_t bytes, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    // Taken before any filling, so that the time spent writing does not shift the arrival.
    const int64_t arrival = audio::MonoNs();
    const uint64_t first = p.written;
    // The server's library may lend less than the request at a time, so the request is met in
    // pieces. A rest smaller than one frame, 8 bytes, ends the loop.
    while (bytes >= sizeof(float) * kChannels) {
        void* data = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(s, &data, &size) < 0 || !data)
            break;
        const auto frames = static_cast<uint32_t>(size / (sizeof(float) * kChannels));
        // As the program's output gives it: the delay until the buffer's end is heard.
        pa_usec_t played = 0;
        int64_t latency = 0;
        if (pa_stream_get_time(s, &played) == 0) {
            // The time at which the end of this piece is due, on the stream's own time line. If
            // the piece ends at frame 48000, that is 1000000 us; with 520000 us played, the
            // latency is 480000000 ns. Without a played time it stays 0.
            const auto due = int64_t((p.written + frames) * PA_USEC_PER_SEC / kRate);
            latency = std::max<int64_t>(0, (due - int64_t(played)) * 1000);
        }
        // True for the piece that completes the request, when less than a frame would be left. Of
        // 38400 bytes, a first piece of 16384 gives false; one of 38400 gives true.
        const bool whole = size_t(frames) * sizeof(float) * kChannels + sizeof(float) * kChannels > bytes;
        p.clock.Observe(p.written + frames, arrival, latency, whole);
        Fill(static_cast<float*>(data), p.written, frames);
        // No free callback is given because the memory came from pa_stream_begin_write. The length
        // is counted in whole frames, which may be less than the size lent.
        pa_stream_write(s, data, size_t(frames) * sizeof(float) * kChannels, nullptr, 0, PA_SEEK_RELATIVE);
        p.written += frames;
        bytes -= size_t(frames) * sizeof(float) * kChannels;
    }
    // Kept once for the whole request, after the loop, so it tells the frames really written
    // rather than those asked for.
    Keep("req", arrival, {double(first), double(p.written - first)});
    KeepInterp(p);
    if (p.clock.Updates() > 1)
        Keep("map", arrival,
             {p.clock.FrameHeardAt(double(arrival)), p.clock.NsPerFrame(), p.clock.LatencyNs(),
              double(p.clock.Restarts())});
}

void OnPulseTiming(pa_stream* s, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    const int64_t reply = audio::MonoNs();
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    // A read index marked corrupt cannot be turned into a frame, so such a reply gives no raw
    // reading; the interpolated one below is still tried.
    if (ti && !ti->read_index_corrupt) {
        const double at = bench_real_to_mono(double(ti->timestamp.tv_sec) * 1e9 + double(ti->timestamp.tv_usec) * 1e3);
        const double bytesPerFrame = sizeof(float) * kChannels;
        const double read = double(ti->read_index) / bytesPerFrame;
        // Filed under the time the server's figures were taken, with the reply's arrival as the
        // last value. The frame heard is the read index less the sink's delay: index 48000 and
        // 20000 us give 48000 - 960 = 47040.
        Keep("raw", int64_t(at),
             {read - double(ti->sink_usec) * kRate / 1e6, double(ti->sink_usec), double(ti->transport_usec), read,
              double(ti->write_index) / bytesPerFrame, double(ti->playing), double(ti->since_underrun), double(reply)});
    }
    KeepInterp(p);
}

void OnPulseAsk(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    // The timer may fire while the stream is still connecting. That turn is passed over, but the
    // timer is set again below all the same.
    if (p.stream && pa_stream_get_state(p.stream) == PA_STREAM_READY)
        if (pa_operation* op = pa_stream_update_timing_info(p.stream, nullptr, nullptr))
            pa_operation_unref(op);
    // A time event fires once, so it is set again here. Counting from now makes the pace askMs
    // plus whatever the callback was late.
    pa_context_rttime_restart(p.context, e, pa_rtclock_now() + pa_usec_t(p.askMs) * PA_USEC_PER_MSEC);
}

void OnPulseMoved(pa_stream*, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    const int64_t now = audio::MonoNs();
    Keep("event", now, {1}); // moved
    // As the program's renderer does: PipeWire's reports leave the device out.
    p.clock.Relearn(!p.pipewire);
}

void OnPulseUnderflow(pa_stream*, void*)
{
    Keep("event", audio::MonoNs(), {2});
}

void OnPulseStream(pa_stream* s, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY)
        p.ready = true;
    // Creating and ready count as good, so this catches a stream that failed or was ended.
    if (!PA_STREAM_IS_GOOD(st))
        p.failed = true;
    // Sent at every change of state, not just the last; RunPulse checks the flags again after each
    // wake-up.
    pa_threaded_mainloop_signal(p.loop, 0);
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    // PipeWire's PulseAudio server puts its name somewhere inside the server name, hence a search
    // rather than a comparison. When the query fails, info is null and the server is taken for
    // PulseAudio.
    p.pipewire = info && info->server_name && std::strstr(info->server_name, "PipeWire");
}

void OnPulseContext(pa_context* c, void* self)
{
    auto& p = *static_cast<Pulse*>(self);
    const pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) {
        // The answer comes in a later callback; until then p.pipewire is false.
        if (pa_operation* op = pa_context_get_server_info(c, OnServerInfo, &p))
            pa_operation_unref(op);
        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
        p.stream = pa_stream_new(c, "clock sources", &sampleSpec, nullptr);
        pa_stream_set_state_callback(p.stream, OnPulseStream, &p);
        pa_stream_set_write_callback(p.stream, OnPulseWrite, &p);
        pa_stream_set_latency_update_callback(p.stream, OnPulseTiming, &p);
        pa_stream_set_moved_callback(p.stream, OnPulseMoved, &p);
        pa_stream_set_underflow_callback(p.stream, OnPulseUnderflow, &p);
        // The program's stream: 500 ms asked, 100 ms a request, no pre-buffering.
        pa_buffer_attr attr{};
        // All ones leaves the value to the server.
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(500 * PA_USEC_PER_MSEC, &sampleSpec));
        // With no pre-buffering, playback neither waits for a fill at the start nor halts for one
        // after an underrun.
        attr.prebuf = 0;
        attr.minreq = uint32_t(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &sampleSpec));
        attr.fragsize = uint32_t(-1);
        // Interpolation lets pa_stream_get_time give a time between replies, and the automatic
        // update keeps those replies coming without OnPulseAsk.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                          PA_STREAM_ADJUST_LATENCY);
        pa_stream_connect_playback(p.stream, nullptr, &attr, flags, nullptr, nullptr);
        if (p.askMs > 0)
            pa_context_rttime_new(c, pa_rtclock_now() + pa_usec_t(p.askMs) * PA_USEC_PER_MSEC, OnPulseAsk, &p);
    } else if (!PA_CONTEXT_IS_GOOD(st)) {
        p.failed = true;
    }
    pa_threaded_mainloop_signal(p.loop, 0);
}

int RunPulse(int seconds, int askMs)
{
    Pulse p;
    p.askMs = askMs;
    p.loop = pa_threaded_mainloop_new();
    p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "clock sources");
    pa_context_set_state_callback(p.context, OnPulseContext, &p);
    // Locked before the thread starts, so no callback runs until the wait below gives the lock up
    // and RunPulse is there to be signalled.
    pa_threaded_mainloop_lock(p.loop);
    pa_threaded_mainloop_start(p.loop);
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        p.failed = true;
    while (!p.failed && !p.ready)
        pa_threaded_mainloop_wait(p.loop);
    pa_threaded_mainloop_unlock(p.loop);
    if (p.failed) {
        std::fprintf(stderr, "clock_sources: %s\n", pa_strerror(pa_context_errno(p.context)));
        return 1;
    }
    // Goes to the error stream, so that the standard output holds nothing but the grid and the
    // readings.
    std::fprintf(stderr, "ready\n");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    pa_threaded_mainloop_lock(p.loop);
    pa_stream_disconnect(p.stream);
    pa_stream_unref(p.stream);
    pa_context_disconnect(p.context);
    pa_context_unref(p.context);
    // Released before the stop, which joins the loop's thread: that thread may need the lock to
    // finish. After the stop no callback can add a reading.
    pa_threaded_mainloop_unlock(p.loop);
    pa_threaded_mainloop_stop(p.loop);
    pa_threaded_mainloop_free(p.loop);
    return 0;
}

// ---------------------------------------------------------------- PipeWire's own API

#ifdef CLOCK_SOURCES_PIPEWIRE
struct Native {
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    uint64_t written = 0;
    std::atomic<bool> streaming{false};
    std::atomic<bool> failed{false};
};

void OnNativeProcess(void* self)
{
    auto& n = *static_cast<Native*>(self);
    const int64_t arrival = audio::MonoNs();
    pw_buffer* b = pw_stream_dequeue_buffer(n.stream);
    // With no buffer to fill, the cycle is passed over and the frame count stays, so the click
    // grid has no gap.
    if (!b)
        return;
    spa_data& d = b->buffer->datas[0];
    if (!d.data)
        return;
    constexpr uint32_t stride = sizeof(float) * kChannels;
    // The whole buffer, unless the graph says how much it wants: room for 4096 frames and a
    // request of 1024 gives 1024.
    uint32_t frames = d.maxsize / stride;
    if (b->requested)
        frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    // Asked before this buffer is queued, so that the queued amount is only what lies ahead of it.
    pw_time t{};
    pw_stream_get_time_n(n.stream, &t, sizeof t);
    Fill(static_cast<float*>(d.data), n.written, frames);
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(stride);
    d.chunk->size = frames * stride;
    // This buffer's first frame is heard after the graph's delay to the
    // device and what is queued ahead of it.
    const double delayFrames = t.rate.denom ? double(t.delay) * kRate * t.rate.num / t.rate.denom : 0;
    const double ahead = delayFrames + double(t.queued) / stride + double(t.buffered);
    // Filed under the time PipeWire took its figures, since the delay holds for that moment and
    // not for the callback's arrival.
    Keep("pw", t.now,
         {double(n.written) - ahead, double(t.ticks), double(t.delay), double(t.queued), double(t.buffered),
          double(t.rate.denom), double(frames)});
    Keep("req", arrival, {double(n.written), double(frames)});
    n.written += frames;
    pw_stream_queue_buffer(n.stream, b);
}

void OnNativeState(void* self, pw_stream_state, pw_stream_state state, const char*)
{
    auto& n = *static_cast<Native*>(self);
    Keep("event", audio::MonoNs(), {10.0 + double(state)});
    if (state == PW_STREAM_STATE_STREAMING)
        n.streaming = true;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        n.failed = true;
    pw_thread_loop_signal(n.loop, false);
}

int RunNative(int seconds, int latencyFrames)
{
    pw_init(nullptr, nullptr);
    Native n;
    n.loop = pw_thread_loop_new("clock sources", nullptr);
    // Static because the stream keeps a pointer to the table and calls through it for as long as
    // it lives.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = OnNativeState;
        e.process = OnNativeProcess;
        return e;
    }();
    const std::string latency = std::to_string(latencyFrames) + "/" + std::to_string(kRate);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    pw_thread_loop_lock(n.loop);
    n.stream = pw_stream_new_simple(pw_thread_loop_get_loop(n.loop), "clock sources", props, &events, &n);
    // The format is built in this buffer and params points into it, so it has to live until the
    // connect call has been made.
    uint8_t pod[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = kChannels;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Mapped buffers give OnNativeProcess a pointer it can write to. RT_PROCESS runs it on
    // PipeWire's real-time data thread, where waiting for a lock could cost a cycle.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    pw_thread_loop_start(n.loop);
    if (pw_stream_connect(n.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0)
        n.failed = true;
    while (!n.failed && !n.streaming)
        pw_thread_loop_wait(n.loop);
    pw_thread_loop_unlock(n.loop);
    if (n.failed) {
        std::fprintf(stderr, "clock_sources: the PipeWire stream failed\n");
        return 1;
    }
    std::fprintf(stderr, "ready\n");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    pw_thread_loop_lock(n.loop);
    pw_stream_destroy(n.stream);
    pw_thread_loop_unlock(n.loop);
    pw_thread_loop_stop(n.loop);
    pw_thread_loop_destroy(n.loop);
    pw_deinit();
    return 0;
}
#endif

// ---------------------------------------------------------------- PortAudio

struct Pa {
    PaStream* stream = nullptr;
    uint64_t written = 0;
};

int OnPaBuffer(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
               PaStreamCallbackFlags flags, void* self)
{
    auto& p = *static_cast<Pa*>(self);
    const int64_t arrival = audio::MonoNs();
    if (time && time->outputBufferDacTime > 0) {
        // As the program's output takes it: the DAC's time against the stream's clock now.
        const double lead = time->outputBufferDacTime - Pa_GetStreamTime(p.stream);
        Keep("dac", arrival, {double(p.written) - lead * kRate, lead * 1e9});
    }
    if (flags & paOutputUnderflow)
        Keep("event", arrival, {2});
    Keep("req", arrival, {double(p.written), double(frames)});
    Fill(static_cast<float*>(out), p.written, uint32_t(frames));
    p.written += frames;
    return paContinue;
}

int RunPortAudio(int seconds)
{
    if (Pa_Initialize() != paNoError)
        return 1;
    Pa p;
    PaStreamParameters out{};
    out.device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = out.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(out.device);
    if (!info) {
        std::fprintf(stderr, "clock_sources: no PortAudio output device\n");
        Pa_Terminate();
        return 1;
    }
    out.channelCount = kChannels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultLowOutputLatency;
    PaError err = Pa_OpenStream(&p.stream, nullptr, &out, kRate, 256, paClipOff, OnPaBuffer, &p);
    if (err == paNoError)
        err = Pa_StartStream(p.stream);
    if (err != paNoError) {
        std::fprintf(stderr, "clock_sources: %s\n", Pa_GetErrorText(err));
        Pa_Terminate();
        return 1;
    }
    std::fprintf(stderr, "ready\n");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Stopping waits for the callback to finish, so once the stream is closed main can read the
    // store without a lock.
    Pa_StopStream(p.stream);
    Pa_CloseStream(p.stream);
    Pa_Terminate();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const int periodMs = argc > 3 ? std::atoi(argv[3]) : 300;
    // -1 stands for not given. For pulse, 0 is a choice of its own, no extra timing requests,
    // while for pipewire 0 falls back to 1024 frames.
    const int extra = argc > 4 ? std::atoi(argv[4]) : -1;
    // A word that is no number reads as 0 and is refused here. The shortest period, 50 ms, is 2400
    // frames, which leaves silence between clicks of 480.
    if ((mode != "pulse" && mode != "pipewire" && mode != "portaudio") || seconds < 1 || periodMs < 50) {
        std::fprintf(stderr,
                     "usage: clock_sources pulse|pipewire|portaudio [SECONDS] [PERIOD_MS] [ASK_MS|LATENCY_FRAMES]\n");
        return 2;
    }
    periodFrames = uint64_t(periodMs) * kRate / 1000;
    // Room for 524288 readings, taken now so that the callbacks never allocate.
    readings.resize(1 << 19);
    int rc = 2;
    if (mode == "pulse") {
        rc = RunPulse(seconds, extra < 0 ? 100 : extra);
    } else if (mode == "portaudio") {
        rc = RunPortAudio(seconds);
    } else {
#ifdef CLOCK_SOURCES_PIPEWIRE
        rc = RunNative(seconds, extra <= 0 ? 1024 : extra);
#else
        std::fprintf(stderr, "clock_sources: built without libpipewire\n");
#endif
    }
    // A failed run prints no grid line and no readings, only its message and exit code.
    if (rc != 0)
        return rc;
    static const char* const kEvents[] = {"", "moved", "underflow"};
    std::printf("grid %llu %llu %d\n", static_cast<unsigned long long>(firstClick),
                static_cast<unsigned long long>(periodFrames), kRate);
    const size_t n = std::min(used.load(), readings.size());
    // In the order the slots were claimed, which is not strictly the order of T: a raw reading
    // carries a time earlier than its reply's arrival.
    for (size_t i = 0; i < n; ++i) {
        const Reading& r = readings[i];
        if (std::strcmp(r.kind, "event") == 0) {
            const int what = int(r.v[0]);
            if (what >= 10)
                std::printf("event %lld state-%s\n", static_cast<long long>(r.t),
#ifdef CLOCK_SOURCES_PIPEWIRE
                            pw_stream_state_as_string(static_cast<pw_stream_state>(what - 10))
#else
                            "?"
#endif
                );
            else
                std::printf("event %lld %s\n", static_cast<long long>(r.t), kEvents[what]);
            continue;
        }
        std::printf("%s %lld", r.kind, static_cast<long long>(r.t));
        for (double x : r.v)
            if (!std::isnan(x))
                std::printf(" %.3f", x);
        std::printf("\n");
    }
    return 0;
}
