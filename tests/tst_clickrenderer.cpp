// What the audio callback does, driven with a synthetic clock: each click on
// the sample its time maps to, the player's play-on and rewind rules, and the
// clock smoothing that turns noisy callback times into a straight line.
#include "ClickRenderer.h"

#include <QtTest>
#include <random>
#include <vector>

using platform::AudioCommand;
using platform::ClickRenderer;
using platform::FrameClock;
using platform::SoundData;

namespace {
constexpr int Rate = 48000;
constexpr double NsPerFrame = 1e9 / Rate;

std::shared_ptr<const SoundData> clickOf(size_t frames)
{
    auto s = std::make_shared<SoundData>();
    s->rate = Rate;
    s->channels = 1;
    s->samples.assign(frames, 0.5f);
    return s;
}

// Runs the renderer for a while in buffers of 128 frames, with the DAC time of
// each buffer exactly known; returns the samples it produced.
struct Rig {
    explicit Rig(size_t clickFrames) : r(clickOf(clickFrames)) {}
    ClickRenderer r;
    std::vector<float> out;
    double t0 = 1e12; // monotonic time of frame 0
    void run(size_t frames)
    {
        float buf[128];
        for (size_t done = 0; done < frames; done += 128) {
            const uint64_t f = out.size();
            r.Render(buf, 128, t0 + double(f) * NsPerFrame);
            out.insert(out.end(), buf, buf + 128);
        }
    }
    void play(double atFrame)
    {
        AudioCommand c;
        c.atNs = int64_t(t0 + atFrame * NsPerFrame);
        QVERIFY(r.Post(c));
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

class TestClickRenderer : public QObject {
    Q_OBJECT
private slots:
    void startsOnItsSample()
    {
        Rig rig(40);
        rig.run(1024);
        // In the middle of a buffer, twice in one buffer, on a buffer's last
        // and first samples.
        for (double f : {5000.0, 5055.0, 5247.0, 6400.0})
            rig.play(f);
        rig.run(8192);
        QCOMPARE(rig.onsets(), (std::vector<size_t>{5000, 5055, 5247, 6400}));
        QCOMPARE(rig.r.LateStarts(), uint64_t(0));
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
            << 24000 << QList<int>{2000, 16400, 30800, 45200, 59600} << QList<int>{2000, 30800, 59600};
        QTest::newRow("short click on every beat")
            << 100 << QList<int>{2000, 16400, 30800} << QList<int>{2000, 16400, 30800};
    }
    void playsOnOrRewinds()
    {
        QFETCH(int, clickFrames);
        QFETCH(QList<int>, requests);
        QFETCH(QList<int>, heard);
        Rig rig{size_t(clickFrames)};
        rig.run(1024);
        for (int f : requests)
            rig.play(f);
        rig.run(90000);
        std::vector<size_t> expected(heard.begin(), heard.end());
        QCOMPARE(rig.onsets(), expected);
        QCOMPARE(rig.r.Starts(), uint64_t(heard.size()));
        QCOMPARE(rig.r.PositionFrames(), uint64_t(clickFrames));
    }

    void stopKeepsPositionAndLateStartsAtOnce()
    {
        Rig rig(1000);
        rig.run(256);
        AudioCommand now; // as soon as possible
        QVERIFY(rig.r.Post(now));
        rig.run(256);
        QCOMPARE(rig.onsets(), (std::vector<size_t>{256}));
        AudioCommand stop;
        stop.kind = AudioCommand::Stop;
        QVERIFY(rig.r.Post(stop));
        rig.run(128);
        QVERIFY(!rig.r.Playing());
        QCOMPARE(rig.r.PositionFrames(), uint64_t(256));
        rig.play(10); // long past: not played off-beat
        rig.run(256);
        QCOMPARE(rig.r.Dropped(), uint64_t(1));
        QCOMPARE(rig.r.PositionFrames(), uint64_t(256));
        rig.play(double(rig.out.size()) - 100); // a little late: started at once, from where it stopped
        rig.run(2048);
        QCOMPARE(rig.r.LateStarts(), uint64_t(1));
        QCOMPARE(rig.r.PositionFrames(), uint64_t(1000));
        size_t sounding = 0;
        for (float s : rig.out)
            sounding += s != 0;
        QCOMPARE(sounding, size_t(1000));
        QCOMPARE(rig.r.Dropped(), uint64_t(1));
    }

    // Callback times jitter by a millisecond and more, and the device's clock
    // runs 300 ppm off: the smoothed line stays within a few microseconds.
    void clockSmoothing()
    {
        FrameClock clock(NsPerFrame);
        std::mt19937 rng(7);
        std::exponential_distribution<double> lateness(1.0 / 0.8e6); // one-sided, mean 0.8 ms
        const double trueNs = NsPerFrame * (1 + 300e-6);
        const double t0 = 5e12;
        double worst = 0, earlyInterval = 0, lateInterval = 0;
        std::vector<double> errs;
        uint64_t frame = 0;
        for (int i = 0; i < 375 * 60; ++i, frame += 128) {
            clock.Observe(frame, t0 + frame * trueNs + lateness(rng));
            if (i > 375) { // from the first second on
                // A constant offset (the mean lateness) is harmless; what
                // matters is how much the mapping wanders, above all from
                // one beat to the next (112 callbacks: 300 ms).
                errs.push_back(clock.TimeOf(frame) - (t0 + frame * trueNs) - 0.8e6);
                worst = std::max(worst, std::fabs(errs.back()));
                if (errs.size() > 112) {
                    double& w = i < 375 * 20 ? earlyInterval : lateInterval;
                    w = std::max(w, std::fabs(errs.back() - errs[errs.size() - 113]));
                }
            }
        }
        QVERIFY2(worst < 200e3, qPrintable(QString("wanders by %1 us").arg(worst / 1e3)));
        QVERIFY2(earlyInterval < 100e3, qPrintable(QString("beat to beat: %1 us").arg(earlyInterval / 1e3)));
        QVERIFY2(lateInterval < 50e3, qPrintable(QString("beat to beat later: %1 us").arg(lateInterval / 1e3)));
        QVERIFY(std::fabs(clock.NsPerFrame() / trueNs - 1) < 20e-6);
        // A jump (the device was suspended) re-syncs after a few callbacks.
        const uint64_t resyncs = clock.Resyncs();
        for (int i = 0; i < 8; ++i, frame += 128)
            clock.Observe(frame, t0 + frame * trueNs + 200e6);
        QCOMPARE(clock.Resyncs(), resyncs + 1);
        QVERIFY(std::fabs(clock.TimeOf(frame) - (t0 + frame * trueNs + 200e6)) < 2e6);
    }
};

QTEST_MAIN(TestClickRenderer)
#include "tst_clickrenderer.moc"
