// The audio engine without a sound server and without real time: a fake
// output whose buffers the test renders with timings of its choosing.
// Placement on the sample, the play-on and rewind rules, late beats, the
// beat's grid counted in frames, rewrites of what is not heard yet, sounds
// swapped under a sounding click, the server lost and back, the stream made
// off the UI thread, and the clock's loop.
#include "Engine.h"
#include "FrameClock.h"
#include "TimingAsks.h"

#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace audio;

namespace {
constexpr int Rate = 48000;
constexpr double NsPerFrame = 1e9 / Rate;
constexpr int64_t T0 = 1'000'000'000'000; // monotonic time of frame 0
constexpr int64_t Latency = 20'000'000;
// Beats a second apart: one in the frames a test renders.
constexpr int64_t Second = 1'000'000'000;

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
        std::lock_guard<std::mutex> lock(m_);
        const uint64_t from = renderer_->RewriteFrom(earliest);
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
void writeLevel(const QString& path, int frames, float level, int rate = Rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    QVERIFY2(f, sf_strerror(nullptr));
    std::vector<float> s(static_cast<size_t>(frames), level);
    sf_writef_float(f, s.data(), frames);
    sf_close(f);
}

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
} // namespace

class TestEngine : public QObject {
    Q_OBJECT
private slots:
    // In the middle of a buffer, twice in one buffer, on a buffer's last
    // and first samples.
    void startsOnItsSample()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24); // ready after 100 ms of callbacks
        QVERIFY(rig.engine.Running());
        const std::vector<size_t> at{8000, 8055, 8447, 8448, 9600};
        for (size_t f : at)
            QVERIFY(rig.engine.Play(Rig::heard(double(f))));
        rig.run(8192);
        QCOMPARE(rig.onsets(), (std::vector<size_t>{8000, 8055, 8447, 9600})); // 8448: still sounding
        QCOMPARE(rig.engine.LateStarts(), uint64_t(0));
        QCOMPARE(rig.engine.Starts(), uint64_t(4));
    }

    // A play while the sound is still sounding is ignored; once it has
    // played to its end it is rewound and played again.
    void playsOnOrRewinds_data()
    {
        QTest::addColumn<int>("clickFrames");
        QTest::addColumn<QList<int>>("requests");
        QTest::addColumn<QList<int>>("heard");
        // 500 ms click at 300 ms beats: heard on every second beat.
        QTest::newRow("500 ms at 200 bpm")
            << 24000 << QList<int>{8000, 22400, 36800, 51200, 65600} << QList<int>{8000, 36800, 65600};
        QTest::newRow("short click on every beat")
            << 100 << QList<int>{8000, 22400, 36800} << QList<int>{8000, 22400, 36800};
    }
    void playsOnOrRewinds()
    {
        QFETCH(int, clickFrames);
        QFETCH(QList<int>, requests);
        QFETCH(QList<int>, heard);
        Rig rig;
        rig.engine.Open(rig.sound("click", clickFrames, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        for (int f : requests)
            QVERIFY(rig.engine.Play(Rig::heard(f)));
        rig.run(96000);
        QCOMPARE(rig.onsets(), std::vector<size_t>(heard.begin(), heard.end()));
        QCOMPARE(rig.engine.Starts(), uint64_t(heard.size()));
        QCOMPARE(rig.engine.PositionFrames(), uint64_t(clickFrames));
    }

    // Nothing is dropped: a beat whose sample has passed starts at once and
    // is counted; Stop keeps the position and the next play goes on from it.
    void lateBeatStartsAtOnce()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 1000, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        QVERIFY(rig.engine.Play(0)); // at once
        rig.run(256);
        QCOMPARE(rig.onsets(), (std::vector<size_t>{6144}));
        rig.engine.Stop();
        rig.run(256);
        QVERIFY(!rig.engine.Playing());
        QCOMPARE(rig.engine.PositionFrames(), uint64_t(256));
        // Long past: the UI thread was held up for a second.
        QVERIFY(rig.engine.Play(Rig::heard(double(rig.out.size()) - 48000)));
        rig.run(2048);
        QCOMPARE(rig.engine.LateStarts(), uint64_t(1));
        QCOMPARE(rig.onsets(), (std::vector<size_t>{6144, 6656})); // the next buffer's first sample
        QCOMPARE(rig.engine.PositionFrames(), uint64_t(1000));
        size_t sounding = 0;
        for (float s : rig.out)
            sounding += s != 0;
        QCOMPARE(sounding, size_t(1000));
    }

    // What the output says of its latency wanders (PipeWire's replies are
    // sparse and rounded) and the estimate follows it slowly; the grid's
    // clicks, counted in frames, stay a period apart all the same, each
    // pulled towards the new latency by a quarter of a sample at most.
    void cuesEvenlySpacedAsTheLatencyWanders()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(Rate);
        rig.fake->SetLatency(Latency + 15'000'000);
        const size_t period = 14400; // 200 BPM
        QVERIFY(rig.engine.Cue(Rig::heard(double(rig.out.size() + period)), 300'000'000));
        rig.run(period * 12 + period / 2);
        const std::vector<size_t> onsets = rig.onsets();
        QCOMPARE(onsets.size(), size_t(12));
        for (size_t i = 1; i < onsets.size(); ++i)
            QVERIFY2(
                qAbs(qint64(onsets[i] - onsets[i - 1]) - qint64(period)) <= 1,
                qPrintable(QString("beat %1: %2 frames after the one before").arg(i).arg(onsets[i] - onsets[i - 1])));
    }

    // The grid's first beat sounds on its own sample; a new grid replaces
    // it, Uncue and Stop take it back (a click already sounding plays on),
    // and one cued too late starts at once, counted.
    void cueOnItsSample_data()
    {
        QTest::addColumn<int>("cueAt");
        QTest::addColumn<QString>("then");
        QTest::addColumn<int>("thenAt");
        QTest::addColumn<QList<int>>("heard");
        QTest::addColumn<int>("lateStarts");
        QTest::newRow("cued") << 9000 << "" << 0 << QList<int>{9000} << 0;
        QTest::newRow("cued again, later") << 9000 << "cue" << 12000 << QList<int>{12000} << 0;
        QTest::newRow("cued again, sooner") << 12000 << "cue" << 9000 << QList<int>{9000} << 0;
        QTest::newRow("taken back") << 9000 << "uncue" << 0 << QList<int>{} << 0;
        QTest::newRow("taken back, a click sounding") << 9000 << "play at" << 8000 << QList<int>{8000} << 0;
        QTest::newRow("stopped") << 9000 << "stop" << 0 << QList<int>{} << 0;
        QTest::newRow("cued late") << 5000 << "" << 0 << QList<int>{6144} << 1;
    }
    void cueOnItsSample()
    {
        QFETCH(int, cueAt);
        QFETCH(QString, then);
        QFETCH(int, thenAt);
        QFETCH(QList<int>, heard);
        QFETCH(int, lateStarts);
        Rig rig;
        rig.engine.Open(rig.sound("click", 2000, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        QVERIFY(rig.engine.Cue(Rig::heard(cueAt), Second));
        if (then == "cue") {
            QVERIFY(rig.engine.Cue(Rig::heard(thenAt), Second));
        } else if (then == "uncue") {
            rig.engine.Uncue();
        } else if (then == "play at") {
            QVERIFY(rig.engine.Play(Rig::heard(thenAt)));
            rig.run(2048);
            rig.engine.Uncue(); // while the click plays
        } else if (then == "stop") {
            rig.engine.Stop();
        }
        rig.run(16384);
        QCOMPARE(rig.onsets(), std::vector<size_t>(heard.begin(), heard.end()));
        QCOMPARE(rig.engine.LateStarts(), uint64_t(lateStarts));
        if (then == "play at") // it played to its end
            QCOMPARE(std::count(rig.out.begin(), rig.out.end(), 0.5f), std::ptrdiff_t(2000));
    }

    // The grid waits for a stream that does not run yet, and for one made
    // again after the server was lost, and is heard on its sample there.
    // A beat whose sample passed before the stream could play it is
    // skipped, as a beat asked for while no stream runs: not started late.
    void cueWaitsForTheStream_data()
    {
        QTest::addColumn<bool>("lost"); // else: the first stream, still starting
        QTest::addColumn<int>("cueAt"); // frames after the (new) stream's start
        QTest::addColumn<QList<int>>("heard");
        QTest::newRow("first stream") << false << 9000 << QList<int>{9000};
        QTest::newRow("first stream, too late") << false << 3000 << QList<int>{};
        QTest::newRow("stream made again") << true << 9000 << QList<int>{9000};
        QTest::newRow("stream made again, too late") << true << 3000 << QList<int>{};
    }
    void cueWaitsForTheStream()
    {
        QFETCH(bool, lost);
        QFETCH(int, cueAt);
        QFETCH(QList<int>, heard);
        Rig rig;
        rig.holdFirstStart = !lost;
        rig.engine.Open(rig.sound("click", 100, 0.5f));
        size_t start = 0;
        if (lost) {
            QVERIFY(rig.waitStarted());
            rig.run(256 * 24);
            rig.fake->SetServer(false);
            QTRY_VERIFY_WITH_TIMEOUT(rig.engine.Lost(), 5000);
            start = rig.out.size() + 48000; // the new stream, a second later
            QVERIFY(rig.engine.Cue(Rig::heard(double(start + size_t(cueAt))), Second));
            rig.fake->SetServer(true);
            QTRY_VERIFY_WITH_TIMEOUT(rig.fake->Starts() == 2, 5000);
            rig.out.resize(start);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(rig.fake->InStart(), 5000);
            QVERIFY(rig.engine.Cue(Rig::heard(cueAt), Second));
            rig.fake->HoldStart(false);
            QVERIFY(rig.waitStarted());
        }
        rig.run(16384);
        std::vector<size_t> expected;
        for (int f : heard)
            expected.push_back(start + size_t(f));
        std::vector<size_t> found = rig.onsets();
        QCOMPARE(found, expected);
        QCOMPARE(rig.engine.LateStarts(), uint64_t(0));
    }

    // A callback that comes later than the line by more than the server
    // held (the stream ran dry; the server went on and drops the frames
    // whose time has passed): a click due on a dropped frame starts on the
    // first one heard, and is counted late; one due after it, or in a
    // callback that was late within what the server held, is on its sample.
    // The latency is 960 frames, a buffer 256: the server holds 704 frames
    // when it asks.
    void dryCallbackStartsOnTheFirstFrameHeard_data()
    {
        QTest::addColumn<int>("lateFrames");
        QTest::addColumn<int>("clickAt"); // in the late buffer
        QTest::addColumn<int>("heardAt"); // from the late buffer's first frame
        QTest::addColumn<int>("lateStarts");
        QTest::newRow("on time") << 0 << 50 << 50 << 0;
        QTest::newRow("late within what was held") << 480 << 50 << 50 << 0;
        QTest::newRow("ran dry, the click in the dropped part") << 816 << 50 << 112 << 1;
        QTest::newRow("ran dry, the click after it") << 816 << 200 << 200 << 0;
        // The callbacks queued behind it come as late: their first 224
        // frames are dropped too.
        QTest::newRow("the whole buffer dropped") << 1440 << 50 << 736 << 1;
    }
    void dryCallbackStartsOnTheFirstFrameHeard()
    {
        QFETCH(int, lateFrames);
        QFETCH(int, clickAt);
        QFETCH(int, heardAt);
        QFETCH(int, lateStarts);
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(Rate * 10); // the loop narrowed: one late callback barely pulls it
        const uint64_t first = rig.fake->Frames();
        QVERIFY(rig.engine.Play(Rig::heard(double(first + uint64_t(clickAt)))));
        // The late callback, then the ones queued behind it at once, then
        // the line again.
        const int64_t late = Rig::timeOf(first + 256 + uint64_t(lateFrames));
        for (int i = 0; i < 12; ++i) {
            const uint64_t end = rig.fake->Frames() + 256;
            QVERIFY(rig.fake->Render(256, std::max(late, Rig::timeOf(end)), &rig.out));
        }
        const std::vector<size_t> onsets = rig.onsets();
        QCOMPARE(onsets.size(), size_t(1));
        QVERIFY2(qAbs(qint64(onsets[0]) - qint64(first) - heardAt) <= 1,
                 qPrintable(QString::number(onsets[0] - first)));
        QCOMPARE(rig.engine.LateStarts(), uint64_t(lateStarts));
    }

    // Open while a click sounds: the old sound is closed (its click and its
    // pending beats go), the new one plays from its start; the old one is
    // freed on this thread only once the callback let it go. Run under
    // AddressSanitizer, a read of a freed sound fails the test.
    void openDuringAClick_data()
    {
        QTest::addColumn<int>("opens");      // sounds opened between two buffers
        QTest::addColumn<bool>("playAfter"); // a play at once right after
        QTest::newRow("one open") << 1 << false;
        QTest::newRow("one open, then play") << 1 << true;
        QTest::newRow("three opens in a row, then play") << 3 << true;
    }
    void openDuringAClick()
    {
        QFETCH(int, opens);
        QFETCH(bool, playAfter);
        Rig rig;
        rig.engine.Open(rig.sound("long", 48000, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        QVERIFY(rig.engine.Play(0));
        QVERIFY(rig.engine.Play(Rig::heard(double(rig.out.size()) + 9000))); // pending: goes with the sound
        rig.run(2048);
        const size_t swapAt = rig.out.size();
        for (int i = 0; i < opens; ++i)
            rig.engine.Open(rig.sound(("new" + std::to_string(i)).c_str(), 500, 0.25f * float(i + 1) / float(opens)));
        QCOMPARE(rig.engine.PositionFrames(), uint64_t(0)); // the new sound's, not yet started
        if (playAfter)
            QVERIFY(rig.engine.Play(0));
        rig.run(48000);
        for (size_t i = swapAt - 256; i < swapAt; ++i)
            QCOMPARE(rig.out[i], 0.5f); // the old click sounded up to the swap
        const float last = 0.25f;
        size_t heardNew = 0;
        for (size_t i = swapAt; i < rig.out.size(); ++i) {
            QVERIFY2(rig.out[i] == 0 || rig.out[i] == last,
                     qPrintable(QString("sample %1: %2").arg(i).arg(rig.out[i])));
            heardNew += rig.out[i] == last;
        }
        QCOMPARE(heardNew, size_t(playAfter ? 500 : 0));
        rig.engine.Stop(); // the UI thread frees what the callback let go
        QCOMPARE(rig.engine.SoundsHeld(), size_t(1));
    }

    // A play at once given right after the first Open, before the stream
    // runs and before the sound is read, is played when both are there.
    void playRightAfterTheFirstOpen()
    {
        Rig rig;
        QTemporaryDir dir;
        const QString p = dir.filePath("click.wav");
        writeLevel(p, 300, 0.5f);
        rig.engine.Engine::Open(QFile::encodeName(p).toStdString());
        QVERIFY(rig.engine.Play(0));
        QVERIFY(rig.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine.Loading(), 5000);
        rig.run(2048);
        QCOMPARE(rig.onsets(), std::vector<size_t>{0});
        QCOMPARE(std::count(rig.out.begin(), rig.out.end(), 0.5f), std::ptrdiff_t(300));
    }

    // An Open that fails (no memory for the sound, a rate the converter
    // refuses, a file cut short) raises its error and changes nothing: the
    // old click plays on, and the commands after it are for that click.
    void failedOpenKeepsTheSound_data()
    {
        QTest::addColumn<QString>("bad");
        QTest::addColumn<int>("kind");
        QTest::newRow("no memory") << "memory" << int(DecodeError::NoMemory);
        QTest::newRow("a rate the converter refuses") << "100 Hz" << int(DecodeError::Unsupported);
        QTest::newRow("cut short") << "cut" << int(DecodeError::CutShort);
    }
    void failedOpenKeepsTheSound()
    {
        QFETCH(QString, bad);
        QFETCH(int, kind);
        Rig rig;
        rig.engine.Open(rig.sound("old", 2000, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        QVERIFY(rig.engine.Play(0));
        rig.run(512);
        const QString path = rig.dir.filePath("bad.wav");
        if (bad == "100 Hz") {
            writeLevel(path, 1000, 0.25f, 100);
        } else {
            writeLevel(path, 48000 * 10, 0.25f); // streamed: a head and a ring to make
            if (bad == "cut")
                QVERIFY(QFile::resize(path, 48000 * 4));
        }
        rlimit saved{};
        if (bad == "memory") {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            QSKIP("the sanitizers reserve more address space than a limit leaves");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
            QSKIP("the sanitizers reserve more address space than a limit leaves");
#endif
#endif
            // Room for little more than what is mapped now.
            QFile status("/proc/self/status");
            QVERIFY(status.open(QIODevice::ReadOnly));
            const QByteArray text = status.readAll();
            const qsizetype at = text.indexOf("VmSize:");
            QVERIFY(at >= 0);
            const rlim_t kib = text.mid(at + 7, text.indexOf('\n', at) - at - 7).trimmed().split(' ')[0].toULongLong();
            QVERIFY(getrlimit(RLIMIT_AS, &saved) == 0);
            rlimit tight = saved;
            tight.rlim_cur = (kib + 256) * 1024;
            QVERIFY(setrlimit(RLIMIT_AS, &tight) == 0);
        }
        int raised = -1;
        try {
            rig.engine.Open(QFile::encodeName(path).toStdString());
        } catch (const DecodeError& e) {
            raised = e.kind();
        }
        if (bad == "memory")
            QVERIFY(setrlimit(RLIMIT_AS, &saved) == 0);
        QCOMPARE(raised, kind);
        QVERIFY(!rig.engine.Loading());
        rig.run(4096);
        QCOMPARE(std::count(rig.out.begin(), rig.out.end(), 0.5f), std::ptrdiff_t(2000)); // played on to its end
        QVERIFY(rig.engine.Play(0));                                                      // rewound and played again
        rig.run(4096);
        QCOMPARE(std::count(rig.out.begin(), rig.out.end(), 0.5f), std::ptrdiff_t(4000));
        QCOMPARE(std::count(rig.out.begin(), rig.out.end(), 0.25f), std::ptrdiff_t(0));
    }

    // A long sound streams: read as the callback would, each frame is the
    // file's, also a second behind the furthest read, and again after a
    // rewind to the start, past the head into the ring started anew.
    void longSoundStreams()
    {
        QTemporaryDir dir;
        const QString p = dir.filePath("long.wav");
        const int frames = Rate * 12;
        {
            SF_INFO info{};
            info.samplerate = Rate;
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            SNDFILE* f = sf_open(QFile::encodeName(p).constData(), SFM_WRITE, &info);
            QVERIFY(f);
            std::vector<float> ramp(static_cast<size_t>(frames));
            for (size_t i = 0; i < ramp.size(); ++i)
                ramp[i] = float(i) / float(1 << 24); // exact: each frame tells its place
            sf_writef_float(f, ramp.data(), frames);
            sf_close(f);
        }
        LoadedSound sound(QFile::encodeName(p).toStdString(), Rate, 1);
        QCOMPARE(sound.Frames(), uint64_t(frames));
        std::atomic<bool> ready{false};
        sound.Start([&] { ready = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ready, 5000);
        std::vector<float> buf(480);
        const auto readAt = [&](uint64_t pos, bool wait) {
            QDeadlineTimer deadline(5000);
            size_t got = 0;
            while ((got = sound.Read(pos, buf.data(), buf.size())) < buf.size() && wait && !deadline.hasExpired())
                std::this_thread::yield();
            QVERIFY2(got == buf.size(), qPrintable(QString("at %1: %2 frames").arg(pos).arg(got)));
            for (size_t i = 0; i < got; ++i)
                QCOMPARE(buf[i], float(pos + i) / float(1 << 24));
        };
        for (uint64_t pos = 0; pos + 480 <= uint64_t(frames); pos += 480) {
            readAt(pos, true);
            if (pos >= uint64_t(Rate))
                readAt(pos - Rate, false); // still there, at once
            if (QTest::currentTestFailed())
                return;
        }
        for (uint64_t pos = 0; pos < uint64_t(Rate) * 6; pos += 480) {
            readAt(pos, pos >= uint64_t(Rate) * 3); // the head at once
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A long sound read by a callback four times as fast as it plays, going
    // back now and then as a rewrite does and now and then far ahead of the
    // reader (it falls behind): whatever a read returns is the file's own
    // frames, never those of another place in the ring. Meant for
    // ThreadSanitizer too: the callback's copy and the reader's writing of
    // the ring never touch the same frames at once.
    void longSoundReadWhileRewritten()
    {
        QTemporaryDir dir;
        const QString p = dir.filePath("long.wav");
        const int frames = Rate * 16;
        {
            SF_INFO info{};
            info.samplerate = Rate;
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            SNDFILE* f = sf_open(QFile::encodeName(p).constData(), SFM_WRITE, &info);
            QVERIFY(f);
            std::vector<float> ramp(static_cast<size_t>(frames));
            for (size_t i = 0; i < ramp.size(); ++i)
                ramp[i] = float(i) / float(1 << 24);
            sf_writef_float(f, ramp.data(), frames);
            sf_close(f);
        }
        LoadedSound sound(QFile::encodeName(p).toStdString(), Rate, 1);
        std::atomic<bool> ready{false};
        sound.Start([&] { ready = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ready, 5000);
        std::atomic<uint64_t> wrong{0}, served{0};
        std::thread callback([&] {
            std::vector<float> buf(480);
            uint64_t pos = 0;
            for (uint64_t i = 1; pos + buf.size() <= uint64_t(frames); ++i) {
                const size_t got = sound.Read(pos, buf.data(), buf.size());
                for (size_t k = 0; k < got; ++k)
                    wrong.fetch_add(buf[k] != float(pos + k) / float(1 << 24) ? 1 : 0);
                served.fetch_add(got);
                pos += buf.size();
                if (i % 200 == 0) // a rewrite reaches back, as far as an output holding 2 s does
                    pos -= std::min<uint64_t>(pos, Rate * 3 / 2);
                if (i % 500 == 0)
                    pos += Rate * 5; // far ahead: the reader has fallen behind
                std::this_thread::sleep_for(std::chrono::microseconds(2500));
            }
        });
        callback.join();
        QCOMPARE(wrong.load(), uint64_t(0));
        QVERIFY(served.load() > 0);
    }

    // A reader that has fallen far behind (the callback far into a long
    // sound at once) starts again where the callback reads, sought to
    // rather than decoded from the start.
    void fallenBehindSeeks()
    {
        QTemporaryDir dir;
        const QString p = dir.filePath("long.wav");
        const int frames = Rate * 60;
        {
            SF_INFO info{};
            info.samplerate = Rate;
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            SNDFILE* f = sf_open(QFile::encodeName(p).constData(), SFM_WRITE, &info);
            QVERIFY(f);
            std::vector<float> ramp(static_cast<size_t>(frames));
            for (size_t i = 0; i < ramp.size(); ++i)
                ramp[i] = float(i) / float(1 << 24);
            sf_writef_float(f, ramp.data(), frames);
            sf_close(f);
        }
        LoadedSound sound(QFile::encodeName(p).toStdString(), Rate, 1);
        std::atomic<bool> ready{false};
        sound.Start([&] { ready = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ready, 5000);
        std::vector<float> buf(480);
        const uint64_t at = uint64_t(Rate) * 50;
        QDeadlineTimer deadline(5000);
        while (sound.Read(at, buf.data(), buf.size()) < buf.size() && !deadline.hasExpired())
            std::this_thread::yield();
        QCOMPARE(buf[0], float(at) / float(1 << 24));
        // The head, the ring, and where it starts again: not the 50 s before.
        QVERIFY2(sound.Decoded() < uint64_t(Rate) * 20, qPrintable(QString::number(sound.Decoded())));
    }

    // A long sound played faster than its reader brings it in (the fake's
    // buffers come as fast as the test renders them): every frame of the
    // click is heard or counted as missed.
    void missedFramesCounted()
    {
        Rig rig;
        const int frames = Rate * 12;
        rig.engine.Open(rig.sound("long", frames, 0.5f));
        QVERIFY(rig.waitStarted());
        QVERIFY(rig.engine.Play(0));
        rig.frames = 4800;
        rig.run(size_t(frames) + Rate);
        const auto heard = static_cast<uint64_t>(std::count(rig.out.begin(), rig.out.end(), 0.5f));
        QCOMPARE(heard + rig.engine.MissedFrames(), uint64_t(frames));
    }

    // The server goes away: the stream is reported lost once, beats are not
    // handed on, the engine tries again by itself; when the server is back
    // the stream is made again and clicks are placed as before.
    // An output that tells of its loss is not looked at while it runs.
    void serverLostAndBack_data()
    {
        QTest::addColumn<bool>("tells");
        QTest::newRow("looked at") << false;
        QTest::newRow("tells") << true;
    }
    void serverLostAndBack()
    {
        QFETCH(bool, tells);
        Rig rig;
        rig.tells = tells;
        rig.engine.Open(rig.sound("click", 100, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        QVERIFY(rig.engine.Running());
        if (tells) {
            // A look every 2 ms otherwise; the first wait lets the worker see the stream running.
            QTest::qWait(100);
            const int looks = rig.fake->Looks();
            QTest::qWait(100);
            QCOMPARE(rig.fake->Looks(), looks);
        }
        rig.fake->SetServer(false);
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine.Lost(), 5000);
        QCOMPARE(rig.engine.Losses(), uint64_t(1));
        QVERIFY(!rig.engine.Play(Rig::heard(1e6)));
        QVERIFY(!rig.engine.Play(0));
        // The worker stops the stream right after it counts the loss.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.fake->Streaming(), 5000);
        QVERIFY(!rig.fake->Render(256, 0));
        rig.fake->SetServer(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.fake->Starts() == 2, 5000);
        QVERIFY(rig.engine.Lost()); // until the new stream runs steadily
        // The new stream counts from frame 0, a while later.
        const size_t gap = 48000;
        rig.out.resize(rig.out.size() + gap);
        rig.run(256 * 24);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine.Lost(), 5000);
        QCOMPARE(rig.engine.Losses(), uint64_t(1));
        const size_t at = rig.out.size() + 3000;
        QVERIFY(rig.engine.Play(Rig::heard(double(at))));
        rig.run(8192);
        QCOMPARE(rig.onsets().back(), at);
        QCOMPARE(rig.engine.LateStarts(), uint64_t(0));
    }

    // The server comes back with another format: the sound is read anew
    // and the click plays on every channel.
    void serverBackInAnotherFormat()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 100, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        rig.fake->SetServer(false);
        QTRY_VERIFY_WITH_TIMEOUT(rig.engine.Lost(), 5000);
        rig.fake->SetChannels(2);
        rig.fake->SetServer(true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.fake->Starts() == 2, 5000);
        std::vector<float> stereo;
        int64_t t = T0 + 10'000'000'000;
        const auto render = [&](int buffers) {
            for (int i = 0; i < buffers; ++i)
                QVERIFY(rig.fake->Render(256, t += int64_t(256 * NsPerFrame), &stereo));
        };
        render(24);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine.Lost(), 5000);
        QCOMPARE(rig.engine.StreamFormat().channels, 2);
        stereo.clear();
        QVERIFY(rig.engine.Play(0));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine.Loading(), 5000); // the play waits for the sound read anew
        render(4);
        QCOMPARE(std::count(stereo.begin(), stereo.end(), 0.5f), std::ptrdiff_t(200));
        QCOMPARE(std::count(stereo.begin(), stereo.end(), 0.0f), std::ptrdiff_t(stereo.size() - 200));
        QCOMPARE(rig.engine.LengthFrames(), uint64_t(100));
    }

    // Making and starting the stream take what the server takes; none of
    // the UI thread's calls waits for it.
    void streamMadeOffTheUiThread()
    {
        Rig rig;
        rig.holdFirstStart = true;
        rig.engine.Open(rig.sound("first", 100, 0.5f)); // a connection, not a stream
        QTRY_VERIFY_WITH_TIMEOUT(rig.fake->InStart(), 5000);
        rig.engine.Open(rig.sound("second", 100, 0.25f));
        QVERIFY(!rig.engine.Play(Rig::heard(1e6))); // a beat before the stream runs is not handed on
        QVERIFY(rig.engine.Play(0));                // one at once plays when it does
        rig.engine.Stop();
        QVERIFY(rig.engine.Play(0));
        QVERIFY(!rig.engine.Running());
        QVERIFY(rig.fake->InStart()); // all of it while Start was still held
        rig.fake->HoldStart(false);
        QVERIFY(rig.waitStarted());
        rig.run(256 * 24);
        QVERIFY(rig.engine.Running());
        QCOMPARE(rig.onsets(), std::vector<size_t>{0});
        QCOMPARE(rig.out[0], 0.25f);
    }

    // An output whose connection probes the system (PortAudio) is connected
    // by the worker: Open returns while it is under way, a play given then
    // is heard once it runs, and a failure is kept for the player to report.
    void firstConnectionOffTheUiThread_data()
    {
        QTest::addColumn<bool>("up");
        QTest::newRow("connects") << true;
        QTest::newRow("no device") << false;
    }
    void firstConnectionOffTheUiThread()
    {
        QFETCH(bool, up);
        Rig rig;
        rig.deferred = true;
        rig.serverUp = up;
        rig.engine.Open(rig.sound("click", 100, 0.5f));
        QVERIFY(rig.engine.Connecting());
        QVERIFY(rig.engine.Play(0));
        QTRY_VERIFY_WITH_TIMEOUT(rig.fake->InConnect(), 5000);
        rig.fake->HoldConnect(false);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine.Connecting(), 5000);
        if (!up) {
            QVERIFY(rig.engine.ConnectFailure());
            QCOMPARE(rig.engine.ConnectFailure()->kind(), DeviceError::NoServer);
            return;
        }
        QVERIFY(!rig.engine.ConnectFailure());
        QVERIFY(rig.waitStarted());
        rig.run(2048);
        QCOMPARE(rig.onsets(), std::vector<size_t>{0});
        QCOMPARE(std::count(rig.out.begin(), rig.out.end(), 0.5f), std::ptrdiff_t(200)); // both channels
    }

    // More commands than the callback takes between two buffers (a stream
    // that is not called back for a while): none that was taken is lost. A
    // stop or a take-back after hundreds of cues still takes the grid back;
    // plays beyond what can wait are refused, and each one taken is heard,
    // also one put back by a rewrite while the most wait.
    void commandsBeyondTheQueue_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("a stop after 300 cues") << "stop";
        QTest::newRow("a take-back after 300 cues") << "uncue";
        QTest::newRow("100 plays") << "plays";
        QTest::newRow("a play put back by a rewrite, the most waiting") << "rewrite";
    }
    void commandsBeyondTheQueue()
    {
        QFETCH(QString, then);
        Rig rig;
        if (then == "stop" || then == "uncue") {
            long beat = 0;
            QVERIFY(rig.startGrid(Second, beat));
            for (int i = 0; i < 300; ++i)
                rig.engine.Cue(Rig::heard(double(beat + i)), 300'000'000);
            if (then == "stop")
                rig.engine.Stop();
            else
                rig.engine.Uncue();
            rig.run(Rate * 2);
            QCOMPARE(rig.onsets(), std::vector<size_t>{});
            QVERIFY(!rig.engine.Playing());
            return;
        }
        rig.engine.Open(rig.sound("short", 40, 0.5f));
        rig.fake->SetRewrites(true);
        QVERIFY(rig.waitStarted());
        rig.run(Rate);
        // Short clicks, 1000 frames apart, the first well ahead.
        std::vector<size_t> taken;
        const auto playAt = [&](size_t frame) {
            if (rig.engine.Play(Rig::heard(double(frame))))
                taken.push_back(frame);
        };
        const size_t first = rig.out.size() + 4000;
        if (then == "rewrite") {
            playAt(first - 2000);
            rig.run(2048 + 1024); // started, written, not heard
        }
        for (size_t i = 0; i < 100; ++i)
            playAt(first + i * 1000);
        QVERIFY(taken.size() < 100); // some refused
        if (then == "rewrite")
            QVERIFY(rig.fake->Rewrite(first - 2500, rig.out) != Renderer::NoRewrite);
        rig.run(Rate * 3);
        QCOMPARE(rig.onsets(), taken);
        QCOMPARE(rig.engine.Starts(), uint64_t(taken.size()));
    }

    // The UI thread and a real callback thread at once: sounds opened while
    // clicks play, far more commands than the ring holds (it fills and
    // wraps). Meant for ThreadSanitizer; in any build the sounds held stay
    // few and the last sound opened is the one that plays.
    void concurrentUiAndCallback()
    {
        Rig rig;
        const std::string a = rig.sound("a", 300, 0.5f);
        const std::string b = rig.sound("b", 300, 0.25f);
        rig.engine.Open(a);
        QVERIFY(rig.waitStarted());
        std::atomic<bool> done{false};
        std::atomic<uint64_t> buffers{0};
        std::thread callback([&] {
            uint64_t end = rig.fake->Frames();
            std::vector<float> tail;
            while (!done.load()) {
                end += 64;
                tail.clear();
                rig.fake->Render(64, Rig::timeOf(end), &tail);
                for (float v : tail)
                    if (v != 0 && v != 0.5f && v != 0.25f)
                        std::abort(); // a sample from nowhere
                buffers.fetch_add(1);
            }
        });
        size_t posted = 0;
        for (int i = 0; i < 400; ++i) {
            rig.engine.Open(i % 2 ? b : a);
            for (int k = 0; k < 30; ++k)
                posted += rig.engine.Play(0) ? 1 : 0;
            rig.engine.Stop();
            QVERIFY(rig.engine.SoundsHeld() <= 3);
        }
        const uint64_t seen = buffers.load();
        QTRY_VERIFY_WITH_TIMEOUT(buffers.load() > seen + 10, 5000); // the ring drained
        rig.engine.Stop();
        done = true;
        callback.join();
        QVERIFY(posted > 256); // more than the ring holds
        QVERIFY(rig.engine.Play(0));
        std::vector<float> last;
        for (uint64_t end = rig.fake->Frames() + 256; last.size() < 1024; end += 256)
            rig.fake->Render(256, Rig::timeOf(end), &last);
        QCOMPARE(last.front(), 0.25f); // the last open: b
    }

    // The grid is counted in the stream's frames: whatever the callbacks'
    // rhythm (jitter, bursts, a quantum that changes, one of 170 ms from
    // the start, large requests) or a step of the server's clock, every
    // beat is heard once, and each click lies the period after the one
    // before, at the device's rate, within a sample or two.
    void gridCountedInFrames_data()
    {
        QTest::addColumn<int>("buffer");      // frames a callback
        QTest::addColumn<int>("burst");       // callbacks that arrive together
        QTest::addColumn<int>("laterBuffer"); // from 10 s on (a new quantum); 0: the same
        QTest::addColumn<double>("jitterMs");
        QTest::addColumn<double>("stepMs"); // the server's clock steps at stepAt
        QTest::addColumn<double>("stepAt");
        // The latency the server reports is this much short of the truth
        // over the first 1.5 s (PipeWire's first seconds): the grid must not
        // follow the map as it learns better.
        QTest::addColumn<double>("wanderMs");
        // From 10 s on the server asks this much sooner and reports as much
        // more latency; what is heard stays (PipeWire's larger quantum).
        QTest::addColumn<double>("soonerMs");
        // In the first seconds, this many requests of 100 ms are split: 512
        // frames 12 ms after the one before, the rest at its time (PipeWire
        // asking for a little more at once).
        QTest::addColumn<int>("splits");
        // The latency reported rises by this much from 2 s to 22 s, what is
        // heard staying (PipeWire's reports while another client asks for
        // 200 ms, 90 ms over its first seconds): the grid must not follow.
        QTest::addColumn<double>("risingMs");
        QTest::newRow("regular") << 256 << 1 << 0 << 0.0 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("jittered 0.5 ms") << 256 << 1 << 0 << 0.5 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("bursts of 4 (1024-frame quantum)")
            << 256 << 4 << 0 << 0.2 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("quantum 256, then 4096, asked for sooner")
            << 256 << 1 << 4096 << 0.2 << 0.0 << 10.0 << 0.0 << 150.0 << 0 << 0.0;
        QTest::newRow("quantum 8192 (170 ms) from the start")
            << 8192 << 1 << 0 << 0.2 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("100 ms requests") << 4800 << 1 << 0 << 0.3 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("a 10 ms step of the server's clock")
            << 256 << 1 << 0 << 0.2 << 10.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("latency learnt 1.8 ms short") << 4800 << 1 << 0 << 0.3 << 0.0 << 10.0 << 1.8 << 0.0 << 0 << 0.0;
        QTest::newRow("latency reported 40 ms longer over 20 s")
            << 6144 << 1 << 0 << 0.3 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 40.0;
        // Steps of a millisecond or two, far less than the quantum, while
        // the line is young: taken into its rate, they moved the beats
        // counted at it by a third of a millisecond.
        QTest::newRow("quantum 8192, asked for 1.5 ms sooner from 2 s")
            << 8192 << 1 << 0 << 0.1 << -1.5 << 2.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("quantum 8192, asked for 1.5 ms later from 3 s")
            << 8192 << 1 << 0 << 0.1 << 1.5 << 3.0 << 0.0 << 0.0 << 0 << 0.0;
        QTest::newRow("100 ms requests, some split at first")
            << 4800 << 1 << 0 << 0.3 << 0.0 << 10.0 << 0.0 << 0.0 << 4 << 0.0;
    }
    void gridCountedInFrames()
    {
        QFETCH(int, buffer);
        QFETCH(int, burst);
        QFETCH(int, laterBuffer);
        QFETCH(double, jitterMs);
        QFETCH(double, stepMs);
        QFETCH(double, stepAt);
        QFETCH(double, wanderMs);
        QFETCH(double, soonerMs);
        QFETCH(int, splits);
        QFETCH(double, risingMs);
        Rig rig;
        const int64_t latency = int64_t(std::max(buffer, laterBuffer) * NsPerFrame) + Latency;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        rig.fake->SetLatency(latency);
        QVERIFY(rig.waitStarted());
        std::mt19937 rng(7);
        std::exponential_distribution<double> late(1.0 / std::max(jitterMs * 1e6, 1.0));
        const double trueNs = NsPerFrame * (1 - 230e-6); // the device runs slow
        const auto heardTrue = [&](double frame) { return T0 + static_cast<int64_t>(frame * trueNs) + latency; };
        const int64_t period = 300'000'000;
        const double expected = double(period) / trueNs;
        const int seconds = wanderMs > 0 || risingMs > 0 ? 60 : 30;
        bool cued = false;
        int64_t previous = 0;
        uint64_t end = 0;
        // The new quantum starts on one of its own boundaries.
        const uint64_t switchAt =
            laterBuffer > 0 ? (uint64_t(Rate) * 10 / uint64_t(laterBuffer) + 1) * uint64_t(laterBuffer) : 0;
        int split = 0; // 1: the short part is next, 2: the rest
        while (end < uint64_t(Rate) * seconds) {
            const bool later = laterBuffer > 0 && end >= switchAt;
            auto size = uint32_t(later ? laterBuffer : buffer);
            if (split == 0 && splits > 0 && end >= uint64_t(Rate) * 3 / 2) {
                split = 1;
                --splits;
            }
            if (split == 1)
                size = 512;
            else if (split == 2)
                size = uint32_t(buffer) - 512;
            const uint64_t q = uint64_t(size) * uint64_t(later ? 1 : burst);
            end += size;
            const uint64_t due = split ? end : (end + q - 1) / q * q;
            int64_t at = T0 + static_cast<int64_t>(double(due) * trueNs + (jitterMs > 0 ? late(rng) : 0));
            if (split == 1)
                at = previous + 12'000'000;
            split = split == 1 ? 2 : 0;
            const bool afterTen = end >= uint64_t(Rate) * 10;
            if (stepMs != 0 && double(end) >= Rate * stepAt)
                at += static_cast<int64_t>(stepMs * 1e6);
            int64_t reported = latency;
            if (wanderMs > 0 && end < uint64_t(Rate) * 3 / 2)
                reported -= static_cast<int64_t>(wanderMs * 1e6);
            const double risen = std::clamp((double(end) / Rate - 2) / 20, 0.0, 1.0);
            reported += static_cast<int64_t>(risingMs * 1e6 * risen);
            if (soonerMs > 0 && afterTen) {
                at -= static_cast<int64_t>(soonerMs * 1e6);
                reported += static_cast<int64_t>(soonerMs * 1e6);
            }
            rig.fake->SetLatency(reported);
            previous = std::max(previous, at);
            QVERIFY(rig.fake->Render(size, previous, &rig.out));
            if (!cued && end >= uint64_t(Rate)) {
                QVERIFY(rig.engine.Running());
                QVERIFY(rig.engine.Cue(heardTrue(double(end) + Rate / 2.0), period));
                cued = true;
            }
        }
        const std::vector<size_t> on = rig.onsets();
        const double span = double(on.back() - on.front());
        QCOMPARE(int(on.size()), int(std::lround(span / expected)) + 1);
        QVERIFY2(on.size() >= size_t((seconds - 2) * 1000 / 300), qPrintable(QString::number(on.size())));
        QCOMPARE(rig.engine.LateStarts(), uint64_t(0));
        // Counted at the nominal rate while the line is young (the device
        // runs 230 ppm slow: 3.3 frames a beat), at the measured one after;
        // on the long run a sample a beat off is a beat 20 us short, which
        // the mean shows where no single interval does.
        double worst = 0, early = 0, sum = 0;
        size_t counted = 0;
        for (size_t i = 1; i < on.size(); ++i) {
            const double off = std::fabs(double(on[i] - on[i - 1]) - expected);
            if (on[i - 1] > uint64_t(Rate) * 7) {
                worst = std::max(worst, off);
                sum += double(on[i] - on[i - 1]) - expected;
                ++counted;
            } else {
                early = std::max(early, off);
            }
        }
        QVERIFY2(early <= 5.0, qPrintable(QString("a click %1 frames off the period at first").arg(early)));
        QVERIFY2(worst <= 2.0, qPrintable(QString("a click %1 frames off the period").arg(worst)));
        const double mean = sum / double(counted);
        QVERIFY2(std::fabs(mean) <= 0.2, qPrintable(QString("the intervals %1 frames off on average").arg(mean)));
    }

    // The stream ran dry for longer than a period (the program stopped):
    // the server went on and drops what came too late. The beat whose frame
    // passed starts on the first frame heard, counted late; none is lost,
    // and the next is back on the grid.
    void gridThroughAStall()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        QVERIFY(rig.waitStarted());
        rig.run(Rate * 3); // a line that has run is kept over a stall
        const size_t period = 14400;
        const size_t first = rig.out.size() + period;
        QVERIFY(rig.engine.Cue(Rig::heard(double(first)), 300'000'000));
        rig.run(period * 3); // beats 0 to 2
        // 400 ms without a callback, then the late one and those queued
        // behind it at once, then the line again.
        const int64_t resumed = Rig::timeOf(rig.fake->Frames() + 256) + 400'000'000;
        while (Rig::timeOf(rig.fake->Frames() + 256) < resumed + 50'000'000) {
            const uint64_t end = rig.fake->Frames() + 256;
            QVERIFY(rig.fake->Render(256, std::max(resumed, Rig::timeOf(end)), &rig.out));
        }
        rig.run(period * 3);
        const std::vector<size_t> on = rig.onsets();
        QCOMPARE(rig.engine.LateStarts(), uint64_t(1));
        const size_t beats = (rig.out.size() - first) / period + 1;
        QCOMPARE(on.size(), beats); // every beat heard, none twice
        size_t onGrid = 0;
        for (size_t f : on)
            onGrid += (f - first) % period == 0;
        QCOMPARE(onGrid, beats - 1); // all but the late one
    }

    // A late start is counted once for the click it starts: beats that
    // passed in one dry spell start one click, and a late play written again
    // by a rewrite is still late.
    void lateStartCountedOnce_data()
    {
        QTest::addColumn<QString>("late");
        QTest::newRow("three beats passed in one dry spell") << "grid";
        QTest::newRow("a late play written again") << "play";
    }
    void lateStartCountedOnce()
    {
        QFETCH(QString, late);
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        rig.fake->SetRewrites(late == "play");
        QVERIFY(rig.waitStarted());
        rig.run(Rate * 3); // a line that has run is kept over a stall
        if (late == "play") {
            QVERIFY(rig.engine.Play(Rig::heard(double(rig.out.size()) - 4800)));
            rig.run(2048);
            QCOMPARE(rig.engine.LateStarts(), uint64_t(1));
            QVERIFY(rig.engine.Play(Rig::heard(double(rig.out.size()) + 48000)));
            QVERIFY(rig.fake->Rewrite(rig.out.size() - 2048, rig.out) != Renderer::NoRewrite);
            QCOMPARE(rig.engine.LateStarts(), uint64_t(1));
            QCOMPARE(rig.engine.Starts(), uint64_t(1));
            return;
        }
        const size_t period = 14400;
        QVERIFY(rig.engine.Cue(Rig::heard(double(rig.out.size() + period)), 300'000'000));
        rig.run(period * 2);
        // A second without a callback, then those queued behind it at once.
        const int64_t resumed = Rig::timeOf(rig.fake->Frames() + 256) + 1'000'000'000;
        while (Rig::timeOf(rig.fake->Frames() + 256) < resumed + 50'000'000) {
            const uint64_t end = rig.fake->Frames() + 256;
            QVERIFY(rig.fake->Render(256, std::max(resumed, Rig::timeOf(end)), &rig.out));
        }
        rig.run(period * 2);
        QCOMPARE(rig.engine.LateStarts(), uint64_t(1));
        QCOMPARE(rig.engine.Starts(), uint64_t(rig.onsets().size()));
    }

    // The stream moved to another device. One whose latency is 30 ms
    // longer: once that is measured, the next beat is placed afresh, 30 ms
    // sooner in the stream's frames, so that it is heard with its bar, and
    // the beats after it are counted from there. One that asks 1.6 ms later
    // and plays the same (PulseAudio's reports): no beat moves. PipeWire's
    // move to a device that plays 4.5 ms later, whose requests come that
    // much later while the latency it reports shrinks as much: the latency
    // is kept, and the grid placed afresh 4.5 ms sooner. One whose clock
    // runs 100 ppm fast: its rate is learnt within seconds, and the beats
    // are counted at it.
    void gridFollowsAMove_data()
    {
        QTest::addColumn<double>("longerMs"); // the latency, from the move on
        QTest::addColumn<double>("laterMs");  // the requests, the latency as much shorter
        QTest::addColumn<bool>("kept");       // the output keeps the latency (PipeWire)
        QTest::addColumn<double>("ppm");      // the new device's clock
        QTest::addColumn<int>("beforeBeat");  // frames from the move to the next beat's, as written
        QTest::addColumn<bool>("rewrites");   // the output rewrites when asked
        QTest::addColumn<bool>("moves");      // the grid is placed afresh, once
        QTest::addColumn<double>("heldUpMs"); // the first request after the move
        QTest::addColumn<double>("toldMs");   // the move told this long after the last request before it
        QTest::newRow("latency 30 ms longer") << 30.0 << 0.0 << false << 0.0 << 4800 << false << true << 0.0 << 0.0;
        QTest::newRow("asked for 1.6 ms later, heard the same")
            << 0.0 << 1.6 << false << 0.0 << 4800 << false << false << 0.0 << 0.0;
        QTest::newRow("a clock 100 ppm fast") << 0.0 << 0.0 << false << 100.0 << 4800 << false << false << 0.0 << 0.0;
        // PipeWire: asked for as much later as heard later, the latency
        // kept; the first request tells the grid, the next ones make sure.
        QTest::newRow("PipeWire: 4.5 ms later") << 0.0 << 4.5 << true << 0.0 << 4800 << false << true << 0.0 << 0.0;
        QTest::newRow("PipeWire: 1.6 ms later") << 0.0 << 1.6 << true << 0.0 << 4800 << false << true << 0.0 << 0.0;
        QTest::newRow("PipeWire: 1.6 ms later, the beat written rewritten")
            << 0.0 << 1.6 << true << 0.0 << -100 << true << true << 0.0 << 0.0;
        // The beat written was heard at its old place before the grid knew:
        // only a grid far off its bars is moved, as moving it makes a second
        // interval off.
        QTest::newRow("PipeWire: 1.6 ms later, a beat heard at its old place")
            << 0.0 << 1.6 << true << 0.0 << -100 << false << false << 0.0 << 0.0;
        // The first request after the move is taken at once, known whole,
        // not when the next comes: in time to rewrite a beat heard 4 ms
        // after it.
        QTest::newRow("PipeWire: 1.6 ms later, the beat written rewritten at the first request")
            << 0.0 << 1.6 << true << 0.0 << -500 << true << true << 0.0 << 0.0;
        QTest::newRow("PipeWire: 1.6 ms later, too late to rewrite")
            << 0.0 << 1.6 << true << 0.0 << -900 << true << false << 0.0 << 0.0;
        // One held up comes late: the line goes from the next.
        QTest::newRow("PipeWire: 1.6 ms later, the first request held up 1 ms")
            << 0.0 << 1.6 << true << 0.0 << 4800 << false << true << 1.0 << 0.0;
        // A beat heard after the last request but before the move was
        // told played on the old device: the next one is moved.
        QTest::newRow("PipeWire: 1.6 ms later, the beat before heard before the move was told")
            << 0.0 << 1.6 << true << 0.0 << -900 << true << true << 0.0 << 4.0;
        QTest::newRow("PipeWire: 4.5 ms later, a beat heard at its old place")
            << 0.0 << 4.5 << true << 0.0 << -100 << false << true << 0.0 << 0.0;
    }
    void gridFollowsAMove()
    {
        QFETCH(double, longerMs);
        QFETCH(double, laterMs);
        QFETCH(bool, kept);
        QFETCH(double, ppm);
        QFETCH(int, beforeBeat);
        QFETCH(bool, rewrites);
        QFETCH(bool, moves);
        QFETCH(double, heldUpMs);
        QFETCH(double, toldMs);
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        rig.fake->SetRewrites(rewrites);
        QVERIFY(rig.waitStarted());
        rig.run(Rate);
        const size_t period = 14400;
        const size_t first = rig.out.size() + period;
        QVERIFY(rig.engine.Cue(Rig::heard(double(first)), 300'000'000));
        rig.run(Rate * 2);
        const uint64_t next = first + period * ((rig.fake->Frames() - first) / period + 1);
        const auto extra = static_cast<uint32_t>(int64_t(next) - beforeBeat - int64_t(rig.fake->Frames()));
        QVERIFY(rig.fake->Render(extra, Rig::timeOf(rig.fake->Frames() + extra), &rig.out));
        const uint64_t movedAt = rig.fake->Frames();
        const uint64_t heardAt = movedAt - uint64_t(Latency / NsPerFrame);
        const double newNs = NsPerFrame / (1 + ppm * 1e-6);
        rig.fake->SetLatency(Latency + static_cast<int64_t>((longerMs - laterMs) * 1e6));
        rig.fake->Moved(kept, Rig::timeOf(movedAt) + static_cast<int64_t>(toldMs * 1e6));
        const int seconds = ppm != 0 ? 30 : 3;
        while (rig.fake->Frames() < movedAt + uint64_t(Rate) * seconds) {
            const uint64_t end = rig.fake->Frames() + 256;
            const double held = end == movedAt + 256 ? heldUpMs : 0;
            const auto at =
                Rig::timeOf(movedAt) + static_cast<int64_t>(double(end - movedAt) * newNs + (laterMs + held) * 1e6);
            QVERIFY(rig.fake->Render(256, at, &rig.out));
            if (rewrites && rig.fake->RewriteWanted())
                rig.fake->Rewrite(end - uint64_t(Latency / NsPerFrame), rig.out);
        }
        const std::vector<size_t> on = rig.onsets();
        const double newPeriod = 300e6 / newNs;
        // What the grid is to be moved sooner by, once.
        const double sooner = moves ? (longerMs > 0 ? longerMs : laterMs) * 48 : 0;
        int moved = 0;
        for (size_t i = 1; i < on.size(); ++i) {
            const double d = double(on[i] - on[i - 1]);
            if (sooner > 0 && std::fabs(d - double(period) + sooner) <= 20) {
                ++moved;
            } else if (on[i] < heardAt) {
                QVERIFY2(std::fabs(d - double(period)) <= 1, qPrintable(QString("beat %1: %2 frames").arg(i).arg(d)));
            } else if (on[i - 1] > movedAt + uint64_t(Rate) * 15) {
                QVERIFY2(std::fabs(d - newPeriod) <= 2, qPrintable(QString("beat %1: %2 frames").arg(i).arg(d)));
            } else {
                // Counted at the rate known before until the new one is.
                const double slack = ppm != 0 ? std::fabs(newPeriod - double(period)) + 2 : 1;
                QVERIFY2(std::fabs(d - double(period)) <= slack,
                         qPrintable(QString("beat %1: %2 frames").arg(i).arg(d)));
            }
        }
        QCOMPARE(moved, moves ? 1 : 0);
        if (ppm == 0) {
            const auto shift = double(on.back() - on.front()) - double(period * (on.size() - 1));
            // Where the latency is kept, the new rhythm is known from the
            // requests: to a tenth of a millisecond.
            QVERIFY2(std::fabs(shift + sooner) <= (kept ? 5 : 2), qPrintable(QString::number(shift)));
        }
    }

    // A grid placed afresh after a move, where no rewrite came for it, stays
    // placed when a later rewrite reaches back before the frame it was
    // moved from (PipeWire's move to a device that plays 4.5 ms later).
    void movedGridKeptByALaterRewrite()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        rig.fake->SetRewrites(true);
        QVERIFY(rig.waitStarted());
        rig.run(Rate);
        const size_t period = 14400;
        const size_t first = rig.out.size() + period;
        QVERIFY(rig.engine.Cue(Rig::heard(double(first)), 300'000'000));
        rig.fake->Rewrite(rig.fake->Frames(), rig.out);
        rig.run(Rate * 2);
        const uint64_t next = first + period * ((rig.fake->Frames() - first) / period + 1);
        const auto extra = static_cast<uint32_t>(next - 4800 - rig.fake->Frames());
        QVERIFY(rig.fake->Render(extra, Rig::timeOf(rig.fake->Frames() + extra), &rig.out));
        const uint64_t movedAt = rig.fake->Frames();
        const int64_t laterNs = 4'500'000;
        rig.fake->SetLatency(Latency - laterNs);
        rig.fake->Moved(true, Rig::timeOf(movedAt));
        bool rewritten = false;
        while (rig.fake->Frames() < movedAt + uint64_t(Rate) * 3) {
            const uint64_t end = rig.fake->Frames() + 256;
            QVERIFY(rig.fake->Render(256, Rig::timeOf(end) + laterNs, &rig.out));
            // The grid has moved by now, at the next request's first frame.
            if (!rewritten && end >= movedAt + 2048) {
                QVERIFY(!rig.fake->RewriteWanted());
                QVERIFY(rig.engine.Play(Rig::heard(double(end + uint64_t(Rate) * 10))));
                QVERIFY(rig.fake->Rewrite(movedAt + 256, rig.out) != Renderer::NoRewrite);
                rewritten = true;
            }
        }
        const std::vector<size_t> on = rig.onsets();
        const double sooner = double(laterNs) / NsPerFrame;
        int moved = 0;
        for (size_t i = 1; i < on.size(); ++i) {
            const double d = double(on[i] - on[i - 1]);
            if (std::fabs(d - double(period) + sooner) <= 20)
                ++moved;
            else
                QVERIFY2(std::fabs(d - double(period)) <= 1, qPrintable(QString("beat %1: %2 frames").arg(i).arg(d)));
        }
        QCOMPARE(moved, 1);
    }

    // An output that writes ahead rewrites, when the plan changes, what is
    // not heard yet: a click written is taken back (the grid taken back or
    // moved, a stop), one asked for at once lands on the first frame that
    // can still change, and a click sounding across that frame goes on
    // sample for sample, as if nothing had been rewritten.
    void rewriteWhatIsNotHeard_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("rewriteAt");    // frames after the beat
        QTest::addColumn<QList<int>>("heard"); // onsets, frames after the beat
        QTest::addColumn<int>("clickFrames");  // of the first click heard
        QTest::newRow("grid taken back") << "uncue" << -2000 << QList<int>{} << 0;
        QTest::newRow("grid taken back too late: the click sounds on") << "uncue" << 10 << QList<int>{0} << 2000;
        QTest::newRow("grid moved later") << "cue +5000" << -2000 << QList<int>{5000} << 2000;
        QTest::newRow("grid moved sooner") << "cue -1000" << -3000 << QList<int>{-1000} << 2000;
        QTest::newRow("stopped while sounding") << "stop" << 500 << QList<int>{0} << 500;
        QTest::newRow("a play at once, the click sounding") << "play" << 500 << QList<int>{0} << 2000;
        QTest::newRow("a play at once, after it") << "play" << 3000 << QList<int>{0, 3000} << 2000;
    }
    void rewriteWhatIsNotHeard()
    {
        QFETCH(QString, change);
        QFETCH(int, rewriteAt);
        QFETCH(QList<int>, heard);
        QFETCH(int, clickFrames);
        Rig rig;
        long beat = 0;
        QVERIFY(rig.startGrid(Second, beat));
        rig.run(256);
        QVERIFY(rig.fake->Rewrite(rig.fake->Frames(), rig.out) == Renderer::NoRewrite); // nothing written yet
        rig.run(12288);                                                                 // written far past the beat
        QCOMPARE(rig.onsets(), std::vector<size_t>{size_t(beat)});
        if (change == "uncue")
            rig.engine.Uncue();
        else if (change.startsWith("cue"))
            QVERIFY(rig.engine.Cue(Rig::heard(double(beat + change.mid(4).toInt())), Second));
        else if (change == "stop")
            rig.engine.Stop();
        else
            QVERIFY(rig.engine.Play(0));
        QVERIFY(rig.fake->wakes.load() > 0);
        const std::vector<float> before = rig.out;
        QCOMPARE(rig.fake->Rewrite(uint64_t(beat + rewriteAt), rig.out), uint64_t(beat + rewriteAt));
        // Up to the rewrite, what was written stands.
        QVERIFY(std::equal(rig.out.begin(), rig.out.begin() + beat + rewriteAt, before.begin()));
        rig.run(Rate / 2);
        std::vector<size_t> expected;
        for (int f : heard)
            expected.push_back(size_t(beat + f));
        QCOMPARE(rig.onsets(), expected);
        if (!expected.empty()) {
            const auto from = rig.out.begin() + static_cast<std::ptrdiff_t>(expected[0]);
            QCOMPARE(std::count(from, from + 2000, 0.5f), std::ptrdiff_t(clickFrames));
        }
        QCOMPARE(rig.engine.Starts(), uint64_t(expected.size()));
    }

    // A stop waits for the rewrite the output makes when woken, however many
    // buffers come meanwhile (a timing reply 60 ms late, 11 requests of
    // 256 frames): the click written before it is taken back. Should no
    // rewrite come, the stop is taken once half the latency has passed,
    // before the next beat.
    void stopWaitsForTheRewrite_data()
    {
        QTest::addColumn<int>("replyMs"); // -1: none
        QTest::addColumn<QList<int>>("heard");
        QTest::newRow("a reply 60 ms late") << 60 << QList<int>{};
        QTest::newRow("no reply") << -1 << QList<int>{0};
    }
    void stopWaitsForTheRewrite()
    {
        QFETCH(int, replyMs);
        QFETCH(QList<int>, heard);
        Rig rig;
        const int64_t latency = 500'000'000; // the sound server's
        rig.engine.Open(rig.sound("click", 2000, 0.5f));
        rig.fake->SetRewrites(true);
        rig.fake->SetLatency(latency);
        QVERIFY(rig.waitStarted());
        rig.run(Rate * 2);
        const size_t beat = rig.out.size() + 6000;
        QVERIFY(rig.engine.Cue(Rig::timeOf(beat) + latency, Second));
        rig.fake->Rewrite(rig.fake->Frames(), rig.out);
        rig.run(8192); // the beat written, not heard
        rig.engine.Stop();
        if (replyMs >= 0) {
            rig.run(size_t(replyMs) * Rate / 1000);
            QVERIFY(rig.fake->Rewrite(beat - 2000, rig.out) != Renderer::NoRewrite);
        }
        rig.run(Rate * 2);
        std::vector<size_t> expected;
        for (int f : heard)
            expected.push_back(beat + size_t(f));
        QCOMPARE(rig.onsets(), expected);
    }

    // The stream moved while the output's timing request was under way: the
    // reply may tell of the device before the move, so the cut and the
    // rewrite it would make wait for one asked afresh.
    void aMoveDuringARewriteAsksAgain()
    {
        TimingAsks asks;
        QVERIFY(asks.Ask());
        QVERIFY(!asks.Ask()); // one at a time
        asks.Moved();
        QVERIFY(!asks.Ask());
        QVERIFY(!asks.Replied()); // asked before the move: not used
        QVERIFY(asks.Ask());
        QVERIFY(asks.Replied());
        QVERIFY(asks.Ask());
        asks.Failed(); // not sent: the next one is
        QVERIFY(asks.Ask());
    }

    // What is written is cut back (the server made to ask sooner) before a
    // beat, or while its click sounds: written on from there, the stream is
    // the same sample for sample, each click counted once.
    void cutAndWrittenOn_data()
    {
        QTest::addColumn<int>("cutAt"); // frames after the beat
        QTest::newRow("before a beat") << -3000;
        QTest::newRow("in its click") << 500;
    }
    void cutAndWrittenOn()
    {
        QFETCH(int, cutAt);
        Rig rig;
        long beat = 0;
        QVERIFY(rig.startGrid(250'000'000, beat));
        rig.run(Rate);
        const std::vector<float> whole = rig.out;
        const uint64_t starts = rig.engine.Starts();
        QCOMPARE(rig.fake->Cut(uint64_t(beat + cutAt), rig.out), uint64_t(beat + cutAt));
        while (rig.out.size() < whole.size()) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(whole.size() - rig.out.size(), 256));
            QVERIFY(rig.fake->Render(n, Rig::timeOf(rig.fake->Frames() + n), &rig.out));
        }
        QVERIFY(rig.out == whole);
        QCOMPARE(rig.engine.Starts(), starts);
        // Nothing written beyond where the writing stands: nothing to cut.
        QCOMPARE(rig.fake->Cut(rig.fake->Frames(), rig.out), Renderer::NoRewrite);
    }

    // A stream moved, then lost before the new device's requests agreed: the
    // next stream is no move, and its first requests, each less late than
    // the one before (a stream's first callbacks), do not start its line
    // afresh one after another.
    void aNewStreamIsNoMove()
    {
        FrameClock c;
        c.Reset(NsPerFrame);
        int64_t t = T0;
        uint64_t f = 0;
        for (int i = 0; i < 50; ++i)
            c.Observe(f += 4800, t += 100'000'000, Latency);
        c.Relearn(false);
        c.Reset(NsPerFrame);
        const uint64_t restarts = c.Restarts();
        f = 0;
        for (int i = 0; i < 30; ++i)
            c.Observe(f += 4800, T0 + 10 * Second + int64_t(i) * 100'000'000 + std::max(0, 8 - i) * 500'000, Latency);
        QCOMPARE(c.Restarts(), restarts + 1);
    }

    // The frame -> time map: the output's clock runs off the monotonic one,
    // callbacks jitter or come in bursts; the loop locks onto the rate, the
    // mapped beats keep their spacing, and a stall of the output keeps it.
    void clockLocks_data()
    {
        QTest::addColumn<double>("ppm");
        QTest::addColumn<int>("burst"); // callbacks that arrive together
        QTest::addColumn<double>("jitterMs");
        QTest::newRow("230 ppm slow, jitter") << -230.0 << 1 << 0.3;
        QTest::newRow("230 ppm fast, jitter") << 230.0 << 1 << 0.3;
        QTest::newRow("bursts of 4 (1024-frame quantum)") << -230.0 << 4 << 0.2;
    }
    void clockLocks()
    {
        QFETCH(double, ppm);
        QFETCH(int, burst);
        QFETCH(double, jitterMs);
        FrameClock clock(NsPerFrame);
        std::mt19937 rng(11);
        std::exponential_distribution<double> late(1.0 / (jitterMs * 1e6)); // callbacks only ever come late
        const double trueNs = NsPerFrame * (1 + ppm * 1e-6);
        int64_t previous = 0;
        const auto arrival = [&](uint64_t end) {
            // A burst is asked for when its last buffer's end is due.
            const uint64_t q = uint64_t(256) * uint64_t(burst);
            const uint64_t due = (end + q - 1) / q * q;
            previous = std::max(previous, T0 + static_cast<int64_t>(double(due) * trueNs + late(rng)));
            return previous;
        };
        uint64_t end = 256;
        std::vector<double> beatErr; // mapped error at each 300 ms beat
        double spacingWorst = 0, early = 0;
        const int seconds = 40;
        for (; end < uint64_t(Rate) * seconds; end += 256) {
            clock.Observe(end, arrival(end), Latency);
            if (end % 14400 == 0) { // a beat every 300 ms
                beatErr.push_back(clock.TimeOf(end) - (T0 + double(end) * trueNs));
                const double d = beatErr.size() > 1 ? std::fabs(beatErr.back() - beatErr[beatErr.size() - 2]) : 0;
                if (end > uint64_t(Rate) * 1)
                    early = std::max(early, d);
                if (end > uint64_t(Rate) * 10)
                    spacingWorst = std::max(spacingWorst, d);
            }
        }
        QCOMPARE(clock.Restarts(), uint64_t(1));
        const double rateErrPpm = (clock.NsPerFrame() / trueNs - 1) * 1e6;
        QVERIFY2(std::fabs(rateErrPpm) < 5, qPrintable(QString("rate off by %1 ppm").arg(rateErrPpm)));
        QVERIFY2(early < 150e3, qPrintable(QString("beat spacing off by %1 us from 1 s on").arg(early / 1e3)));
        QVERIFY2(spacingWorst < 30e3,
                 qPrintable(QString("beat spacing off by %1 us from 10 s on").arg(spacingWorst / 1e3)));
        QCOMPARE(clock.LatencyNs(), double(Latency));

        // The output's thread stalled 200 ms: the server played silence and
        // kept the stream's place, so it asks at once for what it played
        // meanwhile, and the frames keep their times. The line is kept.
        const double offBefore = clock.TimeOf(end) - (T0 + double(end) * trueNs);
        const int64_t stalledUntil = arrival(end) + 200'000'000;
        clock.Observe(end, stalledUntil, Latency);
        for (end += 256; T0 + double(end) * trueNs < double(stalledUntil); end += 256)
            clock.Observe(end, stalledUntil + 50'000, Latency);
        for (const uint64_t stop = end + Rate; end < stop; end += 256)
            clock.Observe(end, arrival(end), Latency);
        QCOMPARE(clock.Restarts(), uint64_t(1));
        const double off = clock.TimeOf(end) - (T0 + double(end) * trueNs);
        QVERIFY2(std::fabs(off - offBefore) < 0.1e6,
                 qPrintable(QString("%1 ms off after the stall, %2 ms before").arg(off / 1e6).arg(offBefore / 1e6)));
        QVERIFY(std::fabs(clock.NsPerFrame() / trueNs - 1) < 5e-6);
    }

    // A stream's first buffer is its prefill, asked for at once and with no
    // latency yet: off the line that follows, by a hold of the stream
    // (PulseAudio's stock null sink) or by a few milliseconds (PipeWire, a
    // sound card). The loop learns the rate and latency from the callbacks
    // after it alone; and where the first of them was held up (a loaded
    // machine), from those after that.
    void prefillOffTheLine_data()
    {
        QTest::addColumn<double>("offMs");  // the prefill's arrival, off the line
        QTest::addColumn<double>("heldMs"); // the line's first request, held up
        QTest::newRow("held back 1.7 s after it") << -1700.0 << 0.0;
        QTest::newRow("10 ms late, no gap") << 10.0 << 0.0;
        QTest::newRow("5 ms early, no gap") << -5.0 << 0.0;
        QTest::newRow("the next one held up 2 ms") << 0.0 << 2.0;
    }
    void prefillOffTheLine()
    {
        QFETCH(double, offMs);
        QFETCH(double, heldMs);
        // `fresh` is shown the same callbacks from the second on, none held.
        FrameClock clock(NsPerFrame), fresh(NsPerFrame);
        const double trueNs = NsPerFrame * (1 - 230e-6);
        const auto on = [&](uint64_t end) { return T0 + static_cast<int64_t>(double(end) * trueNs); };
        clock.Observe(1800, on(1800) + static_cast<int64_t>(offMs * 1e6), 0);
        fresh.Observe(1800, on(1800), 0);
        uint64_t end = 1800 + 600;
        for (; end < uint64_t(Rate) * 3; end += 600) {
            clock.Observe(end, on(end) + (end == 2400 ? static_cast<int64_t>(heldMs * 1e6) : 0), Latency);
            fresh.Observe(end, on(end), Latency);
        }
        QCOMPARE(clock.Restarts(), uint64_t(1));
        QCOMPARE(clock.LatencyNs(), double(Latency));
        const double ppm = (clock.NsPerFrame() / fresh.NsPerFrame() - 1) * 1e6;
        QVERIFY2(std::fabs(ppm) < 1, qPrintable(QString("rate %1 ppm from a fresh start's").arg(ppm)));
        const double off = clock.TimeOf(end) - fresh.TimeOf(end);
        QVERIFY2(std::fabs(off) < 1e3, qPrintable(QString("the line %1 us from a fresh start's").arg(off / 1e3)));
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
