// The sound-server output on the real private server: what it plays, heard
// on the null sink's monitor, how it fails without a server, and how it
// notices the server going away.
#include "Engine.h"
#include "MonoClock.h"
#include "PulseOutput.h"
#include "TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

using namespace testsupport;

namespace {

constexpr uint64_t kPeriod = 28800; // 600 ms at 48 kHz
constexpr uint64_t kClickFrames = 48;

// A click every kPeriod counted frames: its spacing on the monitor shows
// whether the output plays every frame it was given, once and in order.
class ClickEvery final : public audio::Renderer {
public:
    void Render(const audio::Buffer& b) noexcept override
    {
        for (uint32_t i = 0; i < b.frames; ++i) {
            const float v = (b.firstFrame + i) % kPeriod < kClickFrames ? 0.5f : 0.0f;
            b.samples[2 * i] = v;
            b.samples[2 * i + 1] = v;
        }
        if (b.firstFrame != endFrame.load(std::memory_order_relaxed))
            gaps.fetch_add(1, std::memory_order_relaxed);
        lastArrivalNs.store(b.arrivalNs, std::memory_order_relaxed);
        nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), std::memory_order_relaxed);
        endFrame.store(b.firstFrame + b.frames, std::memory_order_release);
        if (b.latencyNs > 0)
            latencyNs.store(b.latencyNs, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> endFrame{0};
    std::atomic<int64_t> lastArrivalNs{0};
    std::atomic<int64_t> latencyNs{0};
    std::atomic<int> gaps{0};
    std::atomic<int> nice{99}; // of the thread that calls back
};

// The sound-server output with its thread starved once: the callback that
// comes first at or after stallFromNs sleeps before rendering.
class StarvedOutput final : public audio::Output, private audio::Renderer {
public:
    StarvedOutput(std::unique_ptr<audio::Output> inner, int stallMs) : inner_(std::move(inner)), stallMs_(stallMs) {}
    audio::Format Connect() override { return inner_->Connect(); }
    void Start(audio::Renderer& renderer) override
    {
        renderer_ = &renderer;
        inner_->Start(*this);
    }
    void Stop() noexcept override { inner_->Stop(); }
    bool Alive() const noexcept override { return inner_->Alive(); }
    const char* Name() const noexcept override { return inner_->Name(); }
    void Wake() noexcept override { inner_->Wake(); }
    int64_t ReachNs() const noexcept override { return inner_->ReachNs(); }
    std::atomic<int64_t> stallFromNs{0};
    std::atomic<bool> stalled{false};

private:
    uint64_t RewriteFrom(uint64_t earliest, uint64_t heard) noexcept override
    {
        return renderer_->RewriteFrom(earliest, heard);
    }
    void Moved(bool latencyKept, int64_t atNs) noexcept override { renderer_->Moved(latencyKept, atNs); }
    void Render(const audio::Buffer& b) noexcept override
    {
        const int64_t from = stallFromNs.load(std::memory_order_acquire);
        if (from && b.arrivalNs >= from && !stalled.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs_));
            audio::Buffer late = b;
            late.arrivalNs = audio::MonoNs();
            renderer_->Render(late);
            return;
        }
        renderer_->Render(b);
    }
    std::unique_ptr<audio::Output> inner_;
    const int stallMs_;
    audio::Renderer* renderer_ = nullptr;
};

// The sound-server output, counting the times the server found its stream
// empty.
std::unique_ptr<audio::Output> countingOutput(std::atomic<uint64_t>& underflows)
{
    audio::PulseOptions options;
    options.underflows = &underflows;
    return audio::MakePulseOutput("tst_pulseoutput", options);
}

// The intervals between the clicks found, in ms, and as text for a message.
struct Intervals {
    QList<double> ms;
    QString text;
};
Intervals intervalsOf(const QJsonObject& found)
{
    Intervals iv;
    QStringList text;
    for (const auto& v : found["intervals_ms"].toArray()) {
        iv.ms << v.toDouble();
        text << QString::number(v.toDouble(), 'f', 2);
    }
    iv.text = text.join(' ');
    return iv;
}

// A socket that takes connections and never says a word.
class SilentServer {
public:
    explicit SilentServer(const QString& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        qstrncpy(addr.sun_path, p.constData(), sizeof addr.sun_path);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~SilentServer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class EnvOverride {
public:
    EnvOverride(const char* name, const QByteArray& value) : name_(name), saved_(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvOverride() { qputenv(name_, saved_); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    QByteArray saved_;
};

} // namespace

// Whether a thread of this process may raise its priority to nice -10.
bool mayRaisePriority()
{
    bool ok = false;
    std::thread([&] { ok = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10) == 0; }).join();
    return ok;
}

// What the server's own tools say or do; empty when they fail.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(5000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

bool onPipewire()
{
    return run("pactl", {"info"}).contains("PipeWire");
}

// PipeWire's graph at `frames` a cycle (0: its own choice again).
bool forceQuantum(int frames)
{
    QProcess p;
    p.start("pw-metadata", {"-n", "settings", "0", "clock.force-quantum", QString::number(frames)});
    return p.waitForFinished(5000) && p.exitCode() == 0;
}

class TestPulseOutput : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;

    static bool sanitized() { return !qEnvironmentVariableIsEmpty("METRONOME_SANITIZED"); }

    // Plays for a while and checks the clicks on the monitor and the frame
    // count against the monotonic clock.
    static void playsEvenly(int seconds)
    {
        SinkRecorder rec;
        rec.start();
        ClickEvery clicks;
        std::atomic<uint64_t> underflows{0};
        auto out = countingOutput(underflows);
        const audio::Format format = out->Connect();
        QCOMPARE(format.rate, 48000);
        QCOMPARE(format.channels, 2);
        out->Start(clicks);
        QVERIFY(out->Alive());

        // The stock null sink holds a new stream back for up to 2 s: judge
        // the rate once frames flow, over whole seconds.
        QTRY_VERIFY_WITH_TIMEOUT(clicks.endFrame.load() > 3 * 48000, 6000);
        const uint64_t f0 = clicks.endFrame.load();
        const int64_t t0 = clicks.lastArrivalNs.load();
        QTest::qWait(seconds * 1000);
        const uint64_t f1 = clicks.endFrame.load();
        const int64_t t1 = clicks.lastArrivalNs.load();
        const double rate = double(f1 - f0) * 1e9 / double(t1 - t0);
        // A sink's clock runs a few hundred ppm off; a frame lost or added
        // per request is far more.
        QVERIFY2(qAbs(rate - 48000) < 48000 * 0.005, qPrintable(QString("%1 frames/s").arg(rate)));
        QVERIFY(out->Alive());
        out->Stop();
        // No callback after Stop, of a stream that was running.
        const uint64_t stoppedAt = clicks.endFrame.load();
        QTest::qWait(300);
        QCOMPARE(clicks.endFrame.load(), stoppedAt);
        rec.stop();

        QCOMPARE(clicks.gaps.load(), 0);
        // A raised priority where the system allows it, so that a busy
        // machine cannot starve the output; the others are left as they are.
        QCOMPARE(clicks.nice.load(), mayRaisePriority() ? -10 : getpriority(PRIO_PROCESS, 0));
        const auto found = rec.analyse(600);
        QVERIFY2(found["clicks"].toInt() >= seconds, qPrintable(QString::number(found["clicks"].toInt())));
        QCOMPARE(found["missing_or_extra"].toInt(), 0);
        // Each click is on its counted frame, so in the sink's own samples
        // every interval is 600 ms: one off is a frame lost or added, unless
        // the server ran dry there (it plays silence over what came late).
        const Intervals iv = intervalsOf(found);
        const auto off = std::count_if(iv.ms.begin(), iv.ms.end(), [](double ms) { return qAbs(ms - 600) > 1.0; });
        const auto dry = static_cast<int>(underflows.load());
        QVERIFY2(off <= dry, qPrintable(QString("underflows %1, intervals %2").arg(dry).arg(iv.text)));
        if (dry > 0)
            qWarning("the server found the stream empty %d times (a loaded machine?); intervals %s", dry,
                     qPrintable(iv.text));
        qInfo("%d clicks, spacing sd %.4f ms, max dev %.4f ms; latency estimate %.1f ms", found["clicks"].toInt(),
              found["stdev_ms"].toDouble(), found["max_dev_ms"].toDouble(), clicks.latencyNs.load() / 1e6);
    }

    static int serverPid()
    {
        return readFile(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/pulse/pid").trimmed().toInt();
    }

private slots:
    void initTestCase() { REQUIRE_SOUND_SERVER(); }

    void clicksEvenlySpaced() { playsEvenly(4); }

    // The callback held up far beyond the stream's latency: the server runs
    // dry and plays silence, but keeps the stream's place on its clock, so
    // the clicks after it are still on their frames' times (a stream held
    // back until refilled would put every later click that much late).
    void drySpellKeepsTheBeat()
    {
        SinkRecorder rec;
        rec.start();
        ClickEvery clicks;
        std::atomic<uint64_t> underflows{0};
        StarvedOutput out(countingOutput(underflows), 450);
        out.Connect();
        out.Start(clicks);
        QTRY_VERIFY_WITH_TIMEOUT(clicks.endFrame.load() > 3 * 48000, 6000);
        // When the frame halfway between two clicks is asked for, so that no
        // click falls in the silence.
        const int64_t t = clicks.lastArrivalNs.load();
        const uint64_t f = clicks.endFrame.load();
        const uint64_t at = (f / kPeriod + 2) * kPeriod + kPeriod / 2;
        out.stallFromNs.store(t + static_cast<int64_t>((at - f) * 1'000'000'000 / 48000), std::memory_order_release);
        QTRY_VERIFY_WITH_TIMEOUT(out.stalled.load(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(clicks.endFrame.load() > at + 3 * kPeriod, 5000);
        QVERIFY(out.Alive());
        out.Stop();
        rec.stop();

        QVERIFY2(underflows.load() > 0, "the stall did not run the stream dry");
        const auto found = rec.analyse(600);
        QVERIFY2(found["clicks"].toInt() >= 5, qPrintable(QString::number(found["clicks"].toInt())));
        QCOMPARE(found["missing_or_extra"].toInt(), 0);
        const Intervals iv = intervalsOf(found);
        const bool even = std::all_of(iv.ms.begin(), iv.ms.end(), [](double ms) { return qAbs(ms - 600) < 1.0; });
        QVERIFY2(even, qPrintable(iv.text));
    }

    // Through the engine: a beat due while the stream has run dry (a stall
    // past all it holds written ahead) is not lost with the frames the
    // server dropped. It starts on the first frame heard, late by less than
    // the stall, and the beats after it are on their times again.
    void beatInADrySpellPlays_data()
    {
        QTest::addColumn<int>("stallMs");
        // Past what the stream holds written ahead.
        QTest::newRow("450 ms") << 450;
        QTest::newRow("700 ms") << 700;
    }
    void beatInADrySpellPlays()
    {
        QFETCH(int, stallMs);
        const QString tone = tmp.filePath("tone.wav");
        writeTone(tone, 40); // heard, if cut, where the sink picks the stream up again
        SinkRecorder rec;
        rec.start();
        std::atomic<uint64_t> underflows{0};
        StarvedOutput* starved = nullptr;
        audio::Engine engine([&] {
            auto out = std::make_unique<StarvedOutput>(countingOutput(underflows), stallMs);
            starved = out.get();
            const audio::Format f = out->Connect();
            return audio::Connected{std::move(out), f};
        });
        engine.Open(QFile::encodeName(tone).toStdString());
        QTRY_VERIFY_WITH_TIMEOUT(engine.Running(), 6000);
        constexpr int Beats = 6;
        constexpr int64_t Period = 600'000'000;
        const int64_t first = audio::MonoNs() + 300'000'000;
        for (int k = 0; k < Beats; ++k)
            QVERIFY(engine.Play(first + k * Period));
        // The callback that would render beat 3 comes after the stall.
        const int64_t due = first + 3 * Period;
        starved->stallFromNs.store(due - engine.LatencyNs() - 15'000'000, std::memory_order_release);
        QTRY_VERIFY_WITH_TIMEOUT(starved->stalled.load(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(audio::MonoNs() > first + Beats * Period, 6000);
        rec.stop();

        QVERIFY2(underflows.load() > 0, "the stall did not run the stream dry");
        const Intervals iv = intervalsOf(rec.analyse(600));
        qInfo("intervals %s ms", qPrintable(iv.text));
        const QList<double>& ms = iv.ms;
        // A null sink without rewinds renders in blocks as long as its
        // latency, and picks a stream that ran dry up again only at a
        // block's start: there the beat of the dry spell may go with the
        // frames the server dropped. The beats after it are on their times.
        if (qEnvironmentVariable("METRONOME_TEST_SINK_ARGS").contains("norewinds") && ms.size() == Beats - 2) {
            qInfo("the beat in the dry spell was lost at the block's start");
            QVERIFY2(qAbs(ms[2] - 1200) < 10, qPrintable(iv.text));
            return;
        }
        QVERIFY2(ms.size() == Beats - 1, qPrintable(iv.text));
        const double lateBy = ms[2] - 600;
        QVERIFY2(lateBy > 1 && lateBy < stallMs, qPrintable(iv.text));
        // With a margin: other clients of a shared PipeWire change its
        // quantum, which moves the engine's clock by a few ms for a while.
        QVERIFY2(qAbs(ms[2] + ms[3] - 1200) < 10, qPrintable(iv.text));
        for (int i : {0, 1, 4})
            QVERIFY2(qAbs(ms[i] - 600) < 10, qPrintable(iv.text));
        QCOMPARE(engine.LateStarts(), uint64_t(1));
    }

    // How far ahead a change must come to be taken back follows what
    // PipeWire's graph holds, its quantum, read from where its read index
    // steps: never less than the quantum and the round trip (a take-back
    // inside it clicks unsaid), and once read, no more than the quantum and
    // a few ms (a take-back in time said too late: a fixed 25 ms was too
    // much at 256 frames, the last three steps read as two or three quanta).
    void reachFollowsTheQuantum_data()
    {
        QTest::addColumn<int>("quantum");
        QTest::newRow("256 frames") << 256;
        QTest::newRow("1024 frames") << 1024;
        QTest::newRow("2048 frames") << 2048;
    }
    void reachFollowsTheQuantum()
    {
        QFETCH(int, quantum);
        if (!onPipewire())
            QSKIP("PipeWire's: run with scripts/with-test-env.sh --pipewire");
        QVERIFY(forceQuantum(quantum));
        const auto lift = qScopeGuard([] { forceQuantum(0); });
        ClickEvery clicks;
        auto out = audio::MakePulseOutput("tst_pulseoutput");
        out->Connect();
        out->Start(clicks);                           // from the stream's start on, before the quantum is read
        const double held = quantum * 1e6 / 48 + 5e6; // ns
        double least = 1e18, most = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 6000) {
            const auto reach = double(out->ReachNs());
            least = std::min(least, reach);
            if (clock.elapsed() > 4000)
                most = std::max(most, reach);
            QTest::qWait(5);
        }
        out->Stop();
        const QString said =
            QString("reach %1-%2 ms, the graph holding %3 ms").arg(least / 1e6).arg(most / 1e6).arg(held / 1e6);
        qInfo("%s", qPrintable(said));
        QVERIFY2(least >= held, qPrintable(said));
        QVERIFY2(most <= held + 3e6, qPrintable(said));
    }

    void noServer_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("withinMs");
        QTest::newRow("no socket") << false << 200;
        QTest::newRow("a socket that never answers") << true << 2500;
    }
    void noServer()
    {
        QFETCH(bool, silent);
        QFETCH(int, withinMs);
        const QString socket = tmp.filePath(silent ? "silent" : "absent");
        std::optional<SilentServer> server;
        if (silent)
            QVERIFY(server.emplace(socket).ok());
        EnvOverride env("PULSE_SERVER", "unix:" + QFile::encodeName(socket));
        auto out = audio::MakePulseOutput("tst_pulseoutput");
        QElapsedTimer clock;
        clock.start();
        try {
            out->Connect();
            QFAIL("connected to no server");
        } catch (const audio::DeviceError& e) {
            QCOMPARE(e.kind(), audio::DeviceError::NoServer);
            QVERIFY(qstrlen(e.what()) > 0);
        }
        QVERIFY2(clock.elapsed() < withinMs, qPrintable(QString("%1 ms").arg(clock.elapsed())));
        QVERIFY(!out->Alive());
        out->Stop();
        // Start without a server fails the same way.
        ClickEvery clicks;
        QVERIFY_THROWS_EXCEPTION(audio::DeviceError, out->Start(clicks));
        QVERIFY(!out->Alive());
    }

    // Quitting while the engine's worker waits on a server that does not
    // answer: Interrupt, from another thread, ends the wait at once rather
    // than at its deadline.
    void interruptEndsAWait()
    {
        const QString socket = tmp.filePath("stuck");
        SilentServer server(socket);
        QVERIFY(server.ok());
        EnvOverride env("PULSE_SERVER", "unix:" + QFile::encodeName(socket));
        auto out = audio::MakePulseOutput("tst_pulseoutput");
        std::atomic<bool> failed{false};
        QElapsedTimer clock;
        clock.start();
        std::thread worker([&] {
            try {
                out->Connect();
            } catch (const audio::DeviceError&) {
                failed = true;
            }
        });
        QTest::qWait(100);
        out->Interrupt();
        worker.join();
        QVERIFY(failed.load());
        // The wait's own deadline is a second.
        QVERIFY2(clock.elapsed() < 600, qPrintable(QString("%1 ms").arg(clock.elapsed())));
        out->Stop();
    }

    // The server killed while playing: the output says so at once, stops
    // cleanly, and a new one plays once the server is back.
    void serverGoesAwayAndComesBack()
    {
        ClickEvery clicks;
        {
            auto out = audio::MakePulseOutput("tst_pulseoutput");
            std::atomic<int> told{0};
            QVERIFY(out->TellLoss([&] { ++told; }));
            out->Connect();
            out->Start(clicks);
            QTRY_VERIFY_WITH_TIMEOUT(clicks.endFrame.load() > 0, 3000);
            const int pid = serverPid();
            QVERIFY(pid > 0);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(::kill(pid, SIGKILL) == 0);
            QFile::remove(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/pulse/pid");
            while (out->Alive() && clock.elapsed() < 1000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            QVERIFY(!out->Alive());
            QTRY_COMPARE_WITH_TIMEOUT(told.load(), 1, 1000);
            qInfo("not alive %lld ms after the kill", static_cast<long long>(clock.elapsed()));
            QVERIFY2(clock.elapsed() < 200 || sanitized(), qPrintable(QString("%1 ms").arg(clock.elapsed())));
            out->Stop();
            out->Stop();
            QVERIFY_THROWS_EXCEPTION(audio::DeviceError, out->Connect());
            QCOMPARE(told.load(), 1); // once for the loss; not for a Stop or a failed connection
        }
        QCOMPARE(QProcess::execute(qEnvironmentVariable("METRONOME_TEST_PULSE_START"), {}), 0);
        playsEvenly(2);
    }
};

QTEST_MAIN(TestPulseOutput)
#include "tst_pulseoutput.moc"
