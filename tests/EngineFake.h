// The audio engine without a sound server and without real time: a fake
// output whose buffers the test renders with timings of its choosing, the
// engine on it, and what the engine's tests share.
#pragma once

#include "Engine.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace audio::fake {
inline constexpr int Rate = 48000;
inline constexpr double NsPerFrame = 1e9 / Rate;
inline constexpr int64_t T0 = 1'000'000'000'000; // monotonic time of frame 0
inline constexpr int64_t Latency = 20'000'000;
// Beats a second apart: one in the frames a test renders.
inline constexpr int64_t Second = 1'000'000'000;

// An output the test clocks by hand. Render is the callback thread's part;
// the engine's worker calls the rest.
class FakeOutput final : public Output {
public:
    Format Connect() override
    {
        std::unique_lock<std::mutex> lock(m_);
        inConnect = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holdConnect; });
        inConnect = false;
        ++connects;
        if (!server)
            throw DeviceError(DeviceError::NoServer, "no fake server");
        return {Rate, channels};
    }
    void Start(Renderer& r) override
    {
        std::unique_lock<std::mutex> lock(m_);
        inStart = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holdStart; });
        inStart = false;
        if (!server)
            throw DeviceError(DeviceError::Failed, "no fake server");
        renderer_ = &r;
        frames_ = 0;
        ++starts;
    }
    void Stop() noexcept override
    {
        std::lock_guard<std::mutex> lock(m_);
        renderer_ = nullptr;
    }
    bool Alive() const noexcept override
    {
        std::lock_guard<std::mutex> lock(m_);
        ++looks;
        return renderer_ && server;
    }
    const char* Name() const noexcept override { return "fake"; }
    bool TellLoss(const std::function<void()>& told) override
    {
        std::lock_guard<std::mutex> lock(m_);
        told_ = told;
        return tells;
    }

    // One buffer whose end frame is asked for at arrivalNs. False when no
    // stream runs.
    bool Render(uint32_t frames, int64_t arrivalNs, std::vector<float>* out = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!renderer_)
            return false;
        buf_.assign(size_t(frames) * size_t(channels), 1.0f); // garbage the renderer must overwrite
        Buffer b;
        b.samples = buf_.data();
        b.frames = frames;
        b.firstFrame = frames_;
        b.arrivalNs = arrivalNs;
        b.latencyNs = latency;
        b.rewritesOnWake = rewrites;
        b.whole = true; // each one is all a request asks for
        renderer_->Render(b);
        frames_ += frames;
        if (out)
            out->insert(out->end(), buf_.begin(), buf_.end());
        return true;
    }
    // What a writing-ahead output does when woken: everything from
    // `earliest` on that no longer matches the plan is rendered again, in
    // place in `out` (which holds this stream's frames from `base` on).
    // The frame it rewrote from, or Renderer::NoRewrite.
    uint64_t Rewrite(uint64_t earliest, std::vector<float>& out, uint64_t base = 0)
    {
        return Rewrite(earliest, earliest, out, base);
    }
    // The same, `heard` being the frame the server plays now.
    uint64_t Rewrite(uint64_t earliest, uint64_t heard, std::vector<float>& out, uint64_t base = 0)
    {
        std::lock_guard<std::mutex> lock(m_);
        const uint64_t from = renderer_->RewriteFrom(earliest, heard);
        if (from == Renderer::NoRewrite)
            return from;
        Buffer b;
        b.samples = out.data() + (base + from) * size_t(channels);
        b.frames = static_cast<uint32_t>(frames_ - from);
        b.firstFrame = from;
        b.rewritten = true;
        std::fill(b.samples, b.samples + b.frames * size_t(channels), 1.0f);
        renderer_->Render(b);
        return from;
    }
    // What a writing-ahead output does to have the server ask sooner: what
    // it wrote from `earliest` on is given up (cut from `out`), and its
    // writing goes on from the frame the renderer says.
    uint64_t Cut(uint64_t earliest, std::vector<float>& out, uint64_t base = 0)
    {
        std::lock_guard<std::mutex> lock(m_);
        const uint64_t from = renderer_->CutFrom(earliest);
        if (from == Renderer::NoRewrite)
            return from;
        frames_ = from;
        out.resize((base + from) * size_t(channels));
        return from;
    }
    void Wake() noexcept override { wakes.fetch_add(1); }
    void SetRewrites(bool on)
    {
        std::lock_guard<std::mutex> lock(m_);
        rewrites = on;
    }
    void Moved(bool latencyKept, int64_t atNs)
    {
        std::lock_guard<std::mutex> lock(m_);
        renderer_->Moved(latencyKept, atNs);
    }
    bool RewriteWanted() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return renderer_ && renderer_->RewriteWanted();
    }
    std::atomic<int> wakes{0};
    uint64_t Frames() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return frames_;
    }
    void SetServer(bool up)
    {
        std::function<void()> told;
        {
            std::lock_guard<std::mutex> lock(m_);
            server = up;
            if (!up && tells)
                told = told_;
        }
        if (told)
            told();
    }
    void SetTells(bool on)
    {
        std::lock_guard<std::mutex> lock(m_);
        tells = on;
    }
    int Looks() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return looks;
    }
    void SetLatency(int64_t ns)
    {
        std::lock_guard<std::mutex> lock(m_);
        latency = ns;
    }
    void SetChannels(int n)
    {
        std::lock_guard<std::mutex> lock(m_);
        channels = n;
    }
    void HoldStart(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_);
        holdStart = hold;
        cv_.notify_all();
    }
    void HoldConnect(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_);
        holdConnect = hold;
        cv_.notify_all();
    }
    bool InConnect() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return inConnect;
    }
    bool InStart() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return inStart;
    }
    int Starts() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return starts;
    }
    bool Streaming() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return renderer_ != nullptr;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool server = true;
    bool tells = false;
    mutable int looks = 0;
    std::function<void()> told_;
    int channels = 1;
    int64_t latency = Latency; // what the output says
    bool rewrites = false;
    bool holdStart = false;
    bool inStart = false;
    bool holdConnect = false;
    bool inConnect = false;
    int connects = 0;
    int starts = 0;
    Renderer* renderer_ = nullptr;
    uint64_t frames_ = 0;
    std::vector<float> buf_;
};

// A constant-level mono sound, so that what is heard tells which it is.
void writeLevel(const QString& path, int frames, float level, int rate = Rate);

// The engine whose Open returns once the sound is handed over: the fake's
// buffers come as fast as the test renders them, not at the stream's pace.
struct HandedEngine : Engine {
    using Engine::Engine;
    void Open(const std::string& path)
    {
        Engine::Open(path);
        QTRY_VERIFY_WITH_TIMEOUT(!Loading(), 5000);
    }
};

// The engine on a fake output, rendered in buffers with exact timing: the
// end frame X of each buffer is asked for at T0 + X frames.
struct Rig {
    explicit Rig(EngineTiming timing = {std::chrono::milliseconds(5), std::chrono::milliseconds(2)})
        : engine(
              [this] {
                  auto out = std::make_unique<FakeOutput>();
                  fake = out.get();
                  fake->HoldStart(holdFirstStart);
                  fake->SetTells(tells);
                  if (deferred) { // as PortAudio: connected by the worker, in the format guessed
                      fake->SetChannels(Format{}.channels);
                      fake->SetServer(serverUp);
                      fake->HoldConnect(true);
                      return Connected{std::move(out), Format{}, false};
                  }
                  const Format f = out->Connect();
                  return Connected{std::move(out), f};
              },
              timing)
    {
    }
    ~Rig()
    {
        if (fake) {
            fake->HoldStart(false);
            fake->HoldConnect(false);
        }
    }
    HandedEngine engine;
    FakeOutput* fake = nullptr;
    bool holdFirstStart = false;
    bool tells = false;    // the fake tells of its loss rather than being looked at
    bool deferred = false; // the fake is connected by the worker, held until released
    bool serverUp = true;
    QTemporaryDir dir;
    std::vector<float> out;
    uint32_t frames = 256;

    std::string sound(const char* name, int frames, float level)
    {
        const QString p = dir.filePath(QString::fromLatin1(name) + ".wav");
        writeLevel(p, frames, level);
        return QFile::encodeName(p).toStdString();
    }
    static int64_t timeOf(uint64_t frame) { return T0 + static_cast<int64_t>(double(frame) * NsPerFrame); }
    // Heard time of a frame.
    static int64_t heard(double frame) { return T0 + static_cast<int64_t>(frame * NsPerFrame) + Latency; }
    // Until the worker has started the stream, with a deadline.
    bool waitStarted()
    {
        QDeadlineTimer deadline(5000);
        while (!fake->Render(0, timeOf(fake->Frames())))
            if (deadline.hasExpired())
                return false;
            else
                QTest::qWait(1);
        return true;
    }
    // A click of 2000 frames, an output that rewrites, a second run and a
    // grid whose first beat `beat` is 6000 frames past what is written.
    bool startGrid(int64_t periodNs, long& beat)
    {
        engine.Open(sound("click", 2000, 0.5f));
        fake->SetRewrites(true);
        if (!waitStarted())
            return false;
        run(Rate);
        beat = static_cast<long>(out.size() + 6000);
        return engine.Cue(heard(double(beat)), periodNs);
    }
    void run(size_t count)
    {
        const uint64_t base = out.size() - fake->Frames(); // frames of earlier streams
        for (size_t done = 0; done < count; done += frames) {
            const uint64_t end = fake->Frames() + frames;
            QVERIFY(fake->Render(frames, timeOf(base + end), &out));
        }
    }
    std::vector<size_t> onsets() const
    {
        std::vector<size_t> found;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != 0 && (i == 0 || out[i - 1] == 0))
                found.push_back(i);
        return found;
    }
};
} // namespace audio::fake
