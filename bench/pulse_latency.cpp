// The sound-server output's latency curve: for each target latency, the CPU
// of the output's thread and the time from a tick (a request to click now)
// to the click's onset on the sink's monitor, recorded in the same process.
//   pulse_latency [SECONDS] [TARGET_MS:REQUEST_MS:on|off...]   (server from PULSE_SERVER,
//   monitor of the sink named by METRONOME_TEST_SINK or the default sink;
//   REQUEST_MS 0: the server's choice; on|off: ADJUST_LATENCY)
#include "MonoClock.h"
#include "PulseOutput.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rate of the monitor recording, and the divisor that turns its frame counts into nanoseconds in
// OnRead.
constexpr int kRate = 48000;

// Clicks once per tick, at the first frame of the next buffer.
class TickRenderer final : public audio::Renderer {
public:
    void Render(const audio::Buffer& b) noexcept override
    {
        // The thread handle is written once, on the first buffer, and the release store publishes
        // it: a reader that sees haveThread_ true through its acquire load also sees thread_.
        // Render must keep being called from one thread, or the CPU figure would cover only the
        // first.
        if (!haveThread_.load(std::memory_order_relaxed)) {
            thread_ = pthread_self();
            haveThread_.store(true, std::memory_order_release);
        }
        // Taking and clearing the request in one exchange means a tick stored during this call is
        // kept for the next buffer. Two ticks stored before the same buffer give one click.
        const bool start = pending.exchange(false, std::memory_order_acq_rel);
        if (start)
            left_ = 96;
        // The click is 96 frames, 2 ms at 48000 Hz, held at 0.5 on both interleaved channels.
        // left_ outlives the call, so a buffer of 64 frames plays 64 and the next one the other
        // 32.
        for (uint32_t i = 0; i < b.frames; ++i) {
            const float v = left_ > 0 ? 0.5f : 0.0f;
            if (left_ > 0)
                --left_;
            b.samples[2 * i] = v;
            b.samples[2 * i + 1] = v;
        }
        buffers.fetch_add(1, std::memory_order_relaxed);
        frames.fetch_add(b.frames, std::memory_order_relaxed);
        latencyNs.store(b.latencyNs, std::memory_order_relaxed);
    }
    // CPU time of the output's thread so far, in ns.
    int64_t ThreadCpuNs() const
    {
        if (!haveThread_.load(std::memory_order_acquire))
            return 0;
        clockid_t id{};
        timespec ts{};
        // The clock belongs to the output's thread, not to the caller, and its handle must still
        // be valid here, so Run takes both readings before Stop. Zero stands for no buffer yet or
        // a clock that can't be read.
        if (pthread_getcpuclockid(thread_, &id) != 0 || clock_gettime(id, &ts) != 0)
            return 0;
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    std::atomic<bool> pending{false};
    std::atomic<uint64_t> buffers{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<int64_t> latencyNs{0};

private:
    std::atomic<bool> haveThread_{false};
    pthread_t thread_{};
    int left_ = 0;
};

// Records the monitor and notes the monotonic time of each onset: the
// arrival of the fragment, less the frames after the onset in it.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& source)
    {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "pulse_latency recorder");
        pa_context_set_state_callback(context_, &MonitorRecorder::Signal, loop_);
        pa_threaded_mainloop_start(loop_);
        // From here the loop's thread is already running, so context and stream are touched only
        // under its lock. The wait below releases the lock while it sleeps, which lets the state
        // callback run and signal it.
        pa_threaded_mainloop_lock(loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                std::fprintf(stderr, "recorder: no server\n");
                std::exit(1);
            }
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        stream_ = pa_stream_new(context_, "monitor", &sampleSpec, nullptr);
        // Set before the stream connects, so that the first fragments already find their callback.
        pa_stream_set_read_callback(stream_, &MonitorRecorder::OnRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // Asks for 1 ms fragments, 48 mono float frames or 192 bytes, so that arrival times are
        // taken often. With ADJUST_LATENCY the server also tries to fit the source's own latency
        // to this size.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(1000, &sampleSpec));
        pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(loop_);
    }
    ~MonitorRecorder()
    {
        pa_threaded_mainloop_lock(loop_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        // The lock has to be released before the stop, which waits for the loop's thread to end;
        // that thread may itself need the lock to finish.
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    std::vector<int64_t> Onsets()
    {
        // Returns a copy, because OnRead may be appending from the loop's thread. This mutex
        // guards only the onset list, and is separate from the loop's lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return onsets_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onsets_.clear();
    }

private:
    static void Signal(pa_context*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void OnRead(pa_stream* s, size_t, void* self)
    {
        auto* r = static_cast<MonitorRecorder*>(self);
        // Taken once, before the loop, so every fragment drained in this call is dated back from
        // the same moment.
        const int64_t arrival = audio::MonoNs();
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            const size_t n = bytes / sizeof(float);
            const auto* x = static_cast<const float*>(data);
            for (size_t i = 0; i < n; ++i) {
                // A null pointer with a nonzero size is a hole in the recording. It counts as
                // silence and still has to be dropped like data.
                const float a = data ? (x[i] < 0 ? -x[i] : x[i]) : 0.0f;
                // An onset needs a level above 0.1 after more than 1920 frames (40 ms) below 0.01,
                // so the later samples of a click don't count again. quiet_ starts at a full
                // second, which lets the very first click count.
                if (a > 0.1f && r->quiet_ > kRate / 25) {
                    // The readable size still includes the fragment being looked at, hence the
                    // subtraction; 4 is the bytes of one mono float. With n = 48, i = 12 and 480
                    // bytes queued behind, after is 36 + 120 = 156 frames, and the onset is put
                    // 3.25 ms before the arrival.
                    const auto after = int64_t(n - i) + int64_t(pa_stream_readable_size(s) - bytes) / 4;
                    std::lock_guard<std::mutex> lock(r->mutex_);
                    r->onsets_.push_back(arrival - after * 1000000000 / kRate);
                }
                r->quiet_ = a < 0.01f ? r->quiet_ + 1 : 0;
            }
            pa_stream_drop(s);
        }
    }
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::mutex mutex_;
    std::vector<int64_t> onsets_;
    int64_t quiet_ = kRate;
};

// Takes its own copy to sort. For an even count it gives the upper of the two middle values: 1, 2,
// 3, 4 gives 3.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Run(MonitorRecorder& rec, int targetMs, int requestMs, bool adjust, int seconds)
{
    // Declared before the output, as is underflows, so both outlive it, even when an exception
    // leaves this function early.
    TickRenderer ticks;
    audio::PulseOptions options;
    options.targetLatencyMs = targetMs;
    options.adjustLatency = adjust;
    options.requestMs = requestMs > 0 ? requestMs : 0;
    std::atomic<uint64_t> underflows{0};
    options.underflows = &underflows;
    auto out = audio::MakePulseOutput("pulse_latency", options);
    out->Connect();
    out->Start(ticks);
    // A new stream on the stock null sink is held back up to 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The recorder is shared by all cases, so onsets from the case before and from the start-up
    // wait are discarded here. The counters read next are baselines for the same reason.
    rec.Clear();
    const int64_t cpu0 = ticks.ThreadCpuNs();
    const uint64_t buffers0 = ticks.buffers.load();
    const uint64_t frames0 = ticks.frames.load();
    const int64_t t0 = audio::MonoNs();
    std::vector<int64_t> tickAt;
    // Seeded by the target, so cases with the same target draw the same pauses. The 0 to 20 ms of
    // jitter keeps ticks from falling at a fixed place within the output's buffers.
    std::mt19937 rng(targetMs);
    std::uniform_int_distribution<int> jitter(0, 20);
    while (audio::MonoNs() - t0 < int64_t(seconds) * 1000000000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + jitter(rng)));
        // The time is noted before the request is raised, so the delay includes the wait for the
        // next buffer.
        tickAt.push_back(audio::MonoNs());
        ticks.pending.store(true);
    }
    // Gives the last click time to pass through the sink and reach the recorder before the onsets
    // are copied.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t t1 = audio::MonoNs();
    const int64_t cpu1 = ticks.ThreadCpuNs();
    const double perBuffer = double(ticks.frames.load() - frames0) / double(ticks.buffers.load() - buffers0);
    const bool alive = out->Alive();
    out->Stop();

    // Each tick's onset is the first one after it.
    const auto onsets = rec.Onsets();
    std::vector<double> delays;
    for (const int64_t t : tickAt) {
        // The binary search relies on onsets being in ascending order. A tick with no onset within
        // 500 ms adds no delay and shows only in the heard/total count.
        const auto it = std::lower_bound(onsets.begin(), onsets.end(), t);
        if (it != onsets.end() && *it - t < 500000000)
            delays.push_back(double(*it - t) / 1e6);
    }
    const double maxDelay = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    std::printf("| %d | %s | %s | %.2f %% | %.1f ms (%zu/%zu) | %.1f ms | %.0f frames | %.1f ms | %llu |%s\n", targetMs,
                requestMs <= 0 ? "server's" : std::to_string(requestMs).c_str(), adjust ? "on" : "off",
                100.0 * double(cpu1 - cpu0) / double(t1 - t0), Median(delays), delays.size(), tickAt.size(), maxDelay,
                perBuffer, double(ticks.latencyNs.load()) / 1e6, static_cast<unsigned long long>(underflows.load()),
                alive ? "" : " stream failed");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 12;
    struct Case {
        int target, request;
        bool adjust;
    };
    std::vector<Case> cases;
    for (int i = 2; i < argc; ++i) {
        Case c{};
        char adjust[8] = "";
        // All three fields must be present, as in 20:5:on; %7s leaves room for the terminator in
        // the 8-byte array. A third field other than "on" means off.
        if (std::sscanf(argv[i], "%d:%d:%7s", &c.target, &c.request, adjust) != 3) {
            std::fprintf(stderr, "usage: pulse_latency [SECONDS] [TARGET_MS:REQUEST_MS:on|off...]\n");
            return 2;
        }
        c.adjust = std::string(adjust) == "on";
        cases.push_back(c);
    }
    // The default grid has 2 x 4 x 3 = 24 cases, about six minutes at 12 s each. The quarter is
    // cut to whole milliseconds: a 30 ms target asks for 7.
    if (cases.empty())
        for (const bool adjust : {false, true})
            for (const int t : {10, 20, 30, 50})
                for (const int request : {t / 4, t / 2, 0})
                    cases.push_back({t, request, adjust});
    const char* sink = std::getenv("METRONOME_TEST_SINK");
    MonitorRecorder rec(sink ? std::string(sink) + ".monitor" : std::string());
    std::printf(
        "| target | request | ADJUST_LATENCY | CPU of the output thread | tick -> onset, median (ticks heard) | max | "
        "frames per callback | output's own latency estimate | underflows |\n|---|---|---|---|---|---|---|---|---|\n");
    // An output that can't be opened costs only its own row; the remaining cases still run.
    for (const Case& c : cases)
        try {
            Run(rec, c.target, c.request, c.adjust, seconds);
        } catch (const audio::DeviceError& e) {
            std::printf("| %d | %d | %s | failed: %s |\n", c.target, c.request, c.adjust ? "on" : "off", e.what());
        }
    return 0;
}
