// The sound server's own protocol through libpulse's asynchronous API: a
// threaded main loop, one context and one playback stream written from its
// write callback. PipeWire serves the same protocol through pipewire-pulse.
#include "PulseOutput.h"

#include "MonoClock.h"
#include "QuantumReading.h"
#include "TimingAsks.h"

#include <pulse/pulseaudio.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace audio {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr size_t kFrameBytes = sizeof(float) * kChannels;
// A local server answers in milliseconds; one that does not within this
// is as good as absent.
constexpr pa_usec_t kConnectWait = 1000 * PA_USEC_PER_MSEC;
// The stream's set-up only waits on the server, which may be slow to link it.
constexpr pa_usec_t kStreamWait = 10 * PA_USEC_PER_SEC;

// A busy machine must not keep the output from answering the server's
// request before its buffer runs dry. Real-time scheduling did that too but
// doubled the thread's CPU time; a raised priority costs nothing.
constexpr int kNice = -10;

// A stream's first request is written in pieces this small. PulseAudio's
// null sink renders up to 2 s ahead while idle and, when a stream comes,
// lowers its latency before it rewinds: each piece written before it has
// taken any of the stream makes it rewind once more, by up to its new
// latency (150 ms here). Written whole, in 3 pieces, the stream was held
// back by up to 1.5 s; in 17, its first frame is heard at once.
constexpr size_t kFirstPieceFrames = 1024;

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Wakes a waiter on the loop once the time is up; taken and freed under the lock.
class Deadline {
public:
    Deadline(pa_threaded_mainloop* loop, pa_context* context, pa_usec_t wait) : loop_(loop)
    {
        event_ = pa_context_rttime_new(context, pa_rtclock_now() + wait, &Deadline::Fire, this);
    }
    ~Deadline()
    {
        if (event_)
            pa_threaded_mainloop_get_api(loop_)->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return passed_; }

private:
    static void Fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
    {
        auto* d = static_cast<Deadline*>(self);
        d->passed_ = true;
        pa_threaded_mainloop_signal(d->loop_, 0);
    }
    pa_threaded_mainloop* loop_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
};

class PulseOutput final : public Output {
public:
    PulseOutput(std::string appName, const PulseOptions& options)
        : appName_(std::move(appName)), options_(options), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }
    ~PulseOutput() override
    {
        Stop();
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    Format Connect() override
    {
        Stop();
        try {
            ConnectContext();
        } catch (...) {
            Stop();
            throw;
        }
        return Format{kRate, kChannels};
    }

    void Start(Renderer& renderer) override
    {
        // A second start, or one after the server went away, begins afresh.
        if (stream_ || !alive_)
            Connect();
        try {
            StartStream(renderer);
        } catch (...) {
            Stop();
            throw;
        }
    }

    void Stop() noexcept override
    {
        alive_ = false;
        if (!loop_)
            return;
        {
            LoopLock lock(loop_);
            if (wakeEvent_) {
                pa_threaded_mainloop_get_api(loop_)->io_free(wakeEvent_);
                wakeEvent_ = nullptr;
            }
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                pa_stream_set_moved_callback(stream_, nullptr, nullptr);
                pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        renderer_ = nullptr;
    }

    bool Alive() const noexcept override { return alive_; }
    const char* Name() const noexcept override { return "PulseAudio"; }

    void Wake() noexcept override { Signal(); }

    // The margin, and the round trip that asks where the server plays.
    int64_t ReachNs() const noexcept override { return (marginNs_.load(std::memory_order_relaxed) + 5'000'000); }

    void Interrupt() noexcept override
    {
        abort_ = true;
        Signal();
    }

    bool TellLoss(const std::function<void()>& told) override
    {
        // The state callbacks read it on the loop's thread.
        if (loop_) {
            LoopLock lock(loop_);
            told_ = told;
        } else {
            told_ = told;
        }
        return true;
    }

private:
    void ConnectContext()
    {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            throw DeviceError(DeviceError::Failed, "cannot make the sound server's main loop");
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        context_ = pa_context_new(api, appName_.c_str());
        if (!context_)
            throw DeviceError(DeviceError::Failed, "cannot make a sound server context");
        pa_context_set_state_callback(context_, &PulseOutput::OnContextState, this);
        if (wakeFd_ >= 0)
            wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, &PulseOutput::OnWake, this);
        if (pa_threaded_mainloop_start(loop_) < 0)
            throw DeviceError(DeviceError::Failed, "cannot start the sound server's main loop");

        LoopLock lock(loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw DeviceError(DeviceError::NoServer, ContextError("cannot reach the sound server"));
        Deadline deadline(loop_, context_, kConnectWait);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                throw DeviceError(DeviceError::NoServer, ContextError("cannot reach the sound server"));
            if (deadline.passed() || abort_)
                throw DeviceError(DeviceError::NoServer, "the sound server does not answer");
            pa_threaded_mainloop_wait(loop_);
        }
        alive_ = true;
        // PipeWire's graph holds what it has taken beyond the read point
        // that it reports: a rewrite starts further ahead there.
        pipewire_ = std::nullopt;
        if (pa_operation* op = pa_context_get_server_info(context_, &PulseOutput::OnServerInfo, this)) {
            while (!pipewire_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING && !deadline.passed() && !abort_)
                pa_threaded_mainloop_wait(loop_);
            pa_operation_unref(op);
        }
        const bool pipewire = pipewire_.value_or(false);
        const int marginMs = pipewire ? options_.pipewireMarginMs : options_.marginMs;
        setMargin(static_cast<uint64_t>(marginMs) * kRate / 1000);
    }

    static void OnServerInfo(pa_context*, const pa_server_info* info, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        out->pipewire_ = info && info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
        pa_threaded_mainloop_signal(out->loop_, 0);
    }

    void StartStream(Renderer& renderer)
    {
        LoopLock lock(loop_);
        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
        stream_ = pa_stream_new(context_, appName_.c_str(), &sampleSpec, nullptr);
        if (!stream_)
            throw DeviceError(DeviceError::Failed, ContextError("cannot make a playback stream"));
        renderer_ = &renderer;
        framesWritten_ = 0;
        quantum_ = QuantumReading{};
        if (pipewire_.value_or(false))
            setMargin(static_cast<uint64_t>(options_.pipewireMarginMs) * kRate / 1000);
        priorityAsked_ = false;
        asks_ = TimingAsks{};
        hurry_ = false;
        pa_stream_set_state_callback(stream_, &PulseOutput::OnStreamState, this);
        pa_stream_set_write_callback(stream_, &PulseOutput::OnWrite, this);
        pa_stream_set_moved_callback(stream_, &PulseOutput::OnMoved, this);
        if (pipewire_.value_or(false))
            pa_stream_set_latency_update_callback(stream_, &PulseOutput::OnLatencyUpdate, this);
        if (options_.underflows)
            pa_stream_set_underflow_callback(stream_, &PulseOutput::OnUnderflow, this);

        const auto target = static_cast<uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(options_.targetLatencyMs) * PA_USEC_PER_MSEC, &sampleSpec));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = target;
        // No pre-buffering: a stream that ran dry (this thread starved) keeps
        // its place on the sink's clock and drops what came too late, rather
        // than holding back until refilled and moving every later click. And
        // a deep buffer, so that it does not run dry: what a change of plan
        // needs is rewritten in place.
        attr.prebuf = 0;
        attr.minreq = options_.requestMs > 0
                          ? static_cast<uint32_t>(pa_usec_to_bytes(
                                static_cast<pa_usec_t>(options_.requestMs) * PA_USEC_PER_MSEC, &sampleSpec))
                          : static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        // libpulse's own timing updates (every 1.5 s) keep its interpolated
        // play position on a line through several replies. Asked only for a
        // rewrite, it rested on one reply, which PipeWire gives in whole
        // quanta: take-backs 20-28 ms before a beat failed 19 times in 36
        // instead of 4, for 1.3 wake-ups a second saved.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (options_.adjustLatency)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            throw DeviceError(DeviceError::Failed, ContextError("cannot start a playback stream"));

        Deadline deadline(loop_, context_, kStreamWait);
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                throw DeviceError(DeviceError::Failed, ContextError("the playback stream failed"));
            if (deadline.passed() || abort_)
                throw DeviceError(DeviceError::Failed, "the sound server does not start the playback stream");
            pa_threaded_mainloop_wait(loop_);
        }
        alive_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    std::string ContextError(const char* what) const
    {
        return std::string(what) + ": " + pa_strerror(pa_context_errno(context_));
    }

    // Delay from now until the frame `frame` is heard, on the stream's own
    // interpolated clock; 0 until the server has said where it is.
    int64_t LatencyNs(uint64_t frame) const noexcept
    {
        pa_usec_t played = 0;
        if (pa_stream_get_time(stream_, &played) < 0)
            return 0;
        const auto due = static_cast<int64_t>(frame * PA_USEC_PER_SEC / kRate);
        const int64_t ahead = due - static_cast<int64_t>(played);
        return ahead > 0 ? ahead * 1000 : 0;
    }

    // Runs on the loop's thread with its lock held: no allocation of ours,
    // no lock of ours, no logging.
    static void OnWrite(pa_stream* stream, size_t bytes, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        const int64_t arrival = MonoNs();
        if (!out->priorityAsked_) {
            // Once, on the loop's own thread; where the system does not allow
            // it, the thread stays as it is.
            out->priorityAsked_ = true;
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
        }
        const bool first = out->framesWritten_ == 0;
        while (bytes >= kFrameBytes) {
            void* data = nullptr;
            size_t size = first ? std::min(bytes, kFirstPieceFrames * kFrameBytes) : bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
                return;
            const auto frames = static_cast<uint32_t>(size / kFrameBytes);
            if (frames == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            Buffer buffer;
            buffer.samples = static_cast<float*>(data);
            buffer.frames = frames;
            buffer.firstFrame = out->framesWritten_;
            buffer.arrivalNs = arrival;
            buffer.latencyNs = out->LatencyNs(out->framesWritten_ + frames);
            buffer.whole = size_t(frames) * kFrameBytes + kFrameBytes > bytes;
            buffer.rewritesOnWake = out->wakeEvent_ != nullptr;
            out->renderer_->Render(buffer);
            const size_t used = size_t(frames) * kFrameBytes;
            if (pa_stream_write(stream, data, used, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            out->framesWritten_ += frames;
            bytes -= used;
        }
        if (out->wakeEvent_ && out->renderer_->RewriteWanted())
            out->AskRewrite();
    }

    void Signal() noexcept
    {
        const uint64_t one = 1;
        if (wakeFd_ >= 0) {
            [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
        }
    }

    // On the loop's thread: the UI changed the plan, or asks a wait to end.
    static void OnWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        uint64_t n = 0;
        while (read(fd, &n, sizeof n) > 0) {
        }
        pa_threaded_mainloop_signal(out->loop_, 0);
        out->AskRewrite();
    }

    void AskRewrite() noexcept
    {
        if (!stream_ || !renderer_ || pa_stream_get_state(stream_) != PA_STREAM_READY || !asks_.Ask())
            return;
        // Where the server plays now, fresh: what lies beyond it may be
        // rewritten.
        if (pa_operation* op = pa_stream_update_timing_info(stream_, &PulseOutput::OnTiming, this))
            pa_operation_unref(op);
        else
            asks_.Failed();
    }

    static void OnTiming(pa_stream* stream, int, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        const bool fresh = out->asks_.Replied();
        if (stream != out->stream_ || !out->renderer_)
            return;
        if (!fresh) { // of the device before the move: the cut and the rewrite wait for the next
            out->AskRewrite();
            return;
        }
        if (out->hurry_) {
            out->hurry_ = false;
            out->Hurry();
        }
        out->Rewrite();
    }

    void Rewrite() noexcept
    {
        pa_usec_t played = 0;
        if (pa_stream_get_time(stream_, &played) < 0)
            return;
        const uint64_t heard = played * kRate / PA_USEC_PER_SEC;
        const uint64_t from = renderer_->RewriteFrom(heard + marginFrames_, heard);
        if (from == Renderer::NoRewrite || from >= framesWritten_)
            return;
        if (WriteOver(from, framesWritten_) && options_.rewrites)
            options_.rewrites->fetch_add(1, std::memory_order_relaxed);
    }

    // PipeWire tells where a new device plays only through its requests,
    // and asks once what it misses (the target length less what it holds
    // and what it has asked for) reaches minreq: after a move the next may
    // be 100 ms away, and a beat heard before it is heard off its bar.
    // What it holds is cut back to one frame short of that, so that it asks
    // at the new device's next cycle.
    void Hurry() noexcept
    {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
        pa_usec_t played = 0;
        if (!timing || !attr || timing->read_index_corrupt || pa_stream_get_time(stream_, &played) < 0)
            return;
        const size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<size_t>(-1))
            return;
        // Its writing standing at byte `at` (or up to a frame past), the
        // server misses just under minreq, whatever was written before.
        const auto asked = static_cast<int64_t>(writable);
        const int64_t at = timing->read_index + int64_t(attr->tlength) - asked - int64_t(attr->minreq) + 1;
        if (at <= 0)
            return;
        const uint64_t end = (uint64_t(at) + kFrameBytes - 1) / kFrameBytes;
        if (end >= framesWritten_)
            return; // it asks then already
        const uint64_t heard = played * kRate / PA_USEC_PER_SEC;
        const uint64_t from = renderer_->CutFrom(std::max(end, heard + marginFrames_));
        if (from == Renderer::NoRewrite || from >= framesWritten_)
            return;
        // One frame written there sets where the stream's writing stands.
        WriteOver(from, from + 1);
    }

    // Written over on the frames' own places, from `from` on; the stream's
    // writing then stands at `to`.
    bool WriteOver(uint64_t from, uint64_t to) noexcept
    {
        uint64_t at = from;
        while (at < to) {
            void* data = nullptr;
            size_t size = size_t(to - at) * kFrameBytes;
            if (pa_stream_begin_write(stream_, &data, &size) < 0 || !data)
                return false;
            const auto frames = static_cast<uint32_t>(std::min<uint64_t>(size / kFrameBytes, to - at));
            if (frames == 0) {
                pa_stream_cancel_write(stream_);
                return false;
            }
            Buffer buffer;
            buffer.samples = static_cast<float*>(data);
            buffer.frames = frames;
            buffer.firstFrame = at;
            buffer.arrivalNs = MonoNs();
            buffer.rewritten = true;
            renderer_->Render(buffer);
            const bool first = at == from;
            if (pa_stream_write(stream_, data, size_t(frames) * kFrameBytes, nullptr,
                                first ? static_cast<int64_t>(at * kFrameBytes) : 0,
                                first ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0)
                return false;
            at += frames;
        }
        framesWritten_ = to;
        return true;
    }

    static void OnMoved(pa_stream*, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        if (!out->renderer_)
            return;
        const bool pipewire = out->pipewire_.value_or(false);
        out->asks_.Moved();
        out->renderer_->Moved(pipewire, MonoNs());
        if (pipewire && out->wakeEvent_) {
            out->hurry_ = true;
            out->AskRewrite();
        }
    }

    void setMargin(uint64_t frames) noexcept
    {
        marginFrames_ = frames;
        marginNs_.store(static_cast<int64_t>((frames * 1'000'000'000 + kRate - 1) / kRate), std::memory_order_relaxed);
    }

    // Each timing reply of PipeWire's: where its read index steps tells
    // its quantum.
    static void OnLatencyUpdate(pa_stream* stream, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!timing || timing->read_index_corrupt || timing->read_index < 0)
            return;
        if (const uint64_t quantum = out->quantum_.Read(static_cast<uint64_t>(timing->read_index) / kFrameBytes))
            out->setMargin(quantum);
    }

    static void OnUnderflow(pa_stream*, void* self) noexcept
    {
        static_cast<PulseOutput*>(self)->options_.underflows->fetch_add(1, std::memory_order_relaxed);
    }

    static void OnContextState(pa_context* context, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            out->Lose();
        pa_threaded_mainloop_signal(out->loop_, 0);
    }

    static void OnStreamState(pa_stream* stream, void* self) noexcept
    {
        auto* out = static_cast<PulseOutput*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            out->Lose();
        pa_threaded_mainloop_signal(out->loop_, 0);
    }

    void Lose() noexcept
    {
        // The context and the stream both fail when the server goes: told once.
        if (alive_.exchange(false) && told_)
            told_();
    }

    const std::string appName_;
    const PulseOptions options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    Renderer* renderer_ = nullptr;
    uint64_t framesWritten_ = 0; // touched on the loop's thread only, once started
    bool priorityAsked_ = false; // the same
    TimingAsks asks_;            // the same
    bool hurry_ = false;         // the same
    uint64_t marginFrames_ = 0;  // the loop's thread, once started
    QuantumReading quantum_;     // the same
    std::atomic<int64_t> marginNs_{0};
    std::optional<bool> pipewire_; // set by the server's answer
    const int wakeFd_;
    pa_io_event* wakeEvent_ = nullptr;
    std::atomic<bool> abort_{false};
    std::atomic<bool> alive_{false};
    std::function<void()> told_; // set under the loop's lock once it runs
};

} // namespace

std::unique_ptr<Output> MakePulseOutput(const std::string& appName, const PulseOptions& options)
{
    return std::make_unique<PulseOutput>(appName, options);
}

std::unique_ptr<Output> MakePulseOutput(const std::string& appName)
{
    return MakePulseOutput(appName, PulseOptions{});
}

} // namespace audio
