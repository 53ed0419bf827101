// The engine's beat grid on the hand-clocked fake output: a beat on its
// sample or late, the grid waiting for the stream, counted in frames through
// jitter, dry callbacks, stalls and moves, and the clock's loop that maps
// the stream's frames to time.
#include "EngineFake.h"
#include "FrameClock.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace audio;
using namespace audio::fake;

class TestEngineGrid : public QObject {
    Q_OBJECT
private slots:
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
    // A beat whose sample passed before the stream could play it (due
    // before its first frame, or while no stream ran) is passed over, not
    // started late, and counted.
    void cueWaitsForTheStream_data()
    {
        QTest::addColumn<bool>("lost"); // else: the first stream, still starting
        QTest::addColumn<int>("cueAt"); // frames after the (new) stream's start
        QTest::addColumn<QList<int>>("heard");
        QTest::addColumn<int>("unheard");
        QTest::newRow("first stream") << false << 9000 << QList<int>{9000} << 0;
        QTest::newRow("first stream, too late") << false << -100 << QList<int>{} << 1;
        QTest::newRow("stream made again") << true << 9000 << QList<int>{9000} << 0;
        QTest::newRow("stream made again, too late") << true << 100 << QList<int>{} << 1;
    }
    void cueWaitsForTheStream()
    {
        QFETCH(bool, lost);
        QFETCH(int, cueAt);
        QFETCH(QList<int>, heard);
        QFETCH(int, unheard);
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
        QCOMPARE(rig.engine.UnheardBeats(), uint64_t(unheard));
    }

    // An output that writes far ahead has written the first frames before
    // the map had a line, without the grid: once it has one, the output's
    // rewrite puts a beat due there on its sample, as long as the frame is
    // not heard yet when the rewrite comes; one heard by then is passed
    // over, counted. The stream holds 200 ms
    // written ahead, in buffers of 1024 frames, the first 4 asked for at
    // once (its prefill); its map has a line from the next on (frame 4096).
    // The output rewrites at once when woken (the sound and the grid are
    // taken at frame 480). A sink that holds a new stream back (PulseAudio's
    // null sink, as far as it had rendered ahead) plays its first frame
    // `holdMs` late and asks again only then: a beat due before that cannot
    // be heard on time, and is counted.
    void firstBeatWrittenBeforeTheMap_data()
    {
        QTest::addColumn<int>("beatAt");       // the frame heard at its time
        QTest::addColumn<int>("rewriteAfter"); // buffers before the map's rewrite comes
        QTest::addColumn<double>("holdMs");
        QTest::addColumn<QList<int>>("heard");
        QTest::addColumn<int>("unheard");
        QTest::newRow("written before the map") << 1000 << 0 << 0.0 << QList<int>{1000} << 0;
        QTest::newRow("written with the map") << 4500 << 0 << 0.0 << QList<int>{4500} << 0;
        // Heard when the rewrite comes: 10 buffers in, frame 1664.
        QTest::newRow("heard before the rewrite came") << 1000 << 10 << 0.0 << QList<int>{} << 1;
        QTest::newRow("held back, due after") << 1000 << 0 << 800.0 << QList<int>{1000} << 0;
        QTest::newRow("held back, due before the first frame heard") << -4800 << 0 << 800.0 << QList<int>{} << 1;
    }
    void firstBeatWrittenBeforeTheMap()
    {
        QFETCH(int, beatAt);
        QFETCH(int, rewriteAfter);
        QFETCH(double, holdMs);
        QFETCH(QList<int>, heard);
        QFETCH(int, unheard);
        constexpr int64_t Ahead = 200'000'000;
        constexpr uint64_t AheadFrames = Rate / 5;
        constexpr uint64_t MarginFrames = Rate / 100;
        constexpr int Prefill = 4;
        const auto hold = static_cast<int64_t>(holdMs * 1e6);
        Rig rig;
        rig.frames = 1024;
        rig.holdFirstStart = true;
        rig.engine.Open(rig.sound("click", 100, 0.5f));
        QTRY_VERIFY_WITH_TIMEOUT(rig.fake->InStart(), 5000);
        rig.fake->SetLatency(Ahead);
        rig.fake->SetRewrites(true);
        QVERIFY(rig.engine.Cue(T0 + static_cast<int64_t>(beatAt * NsPerFrame) + Ahead + hold, Second));
        rig.fake->HoldStart(false);
        QVERIFY(rig.waitStarted());
        int woken = 0;
        for (int i = 0; i < 16; ++i) {
            const uint64_t end = rig.fake->Frames() + rig.frames;
            // Its first buffers asked for at once (the prefill), the next
            // ones as the sink plays, once it does.
            const int64_t at = i < Prefill ? T0 : Rig::timeOf(end) + hold;
            QVERIFY(rig.fake->Render(rig.frames, at, &rig.out));
            const uint64_t now = end > AheadFrames ? end - AheadFrames : 0;
            if (rig.fake->wakes.load() > woken || (i >= rewriteAfter && rig.fake->RewriteWanted())) {
                woken = rig.fake->wakes.load();
                rig.fake->Rewrite(now + MarginFrames, rig.out);
            }
        }
        QVERIFY(!rig.fake->RewriteWanted());
        std::vector<size_t> expected(heard.begin(), heard.end());
        QCOMPARE(rig.onsets(), expected);
        QCOMPARE(rig.engine.LateStarts(), uint64_t(0));
        QCOMPARE(rig.engine.UnheardBeats(), uint64_t(unheard));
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

    // The engine says it runs once its line has run 100 ms over 4 requests:
    // a caller that waits for that (the click player) and then cues the
    // beat has its first one within a millisecond, the stream's first
    // callbacks late by 0.5 ms on average (cued at the first request, 1.3
    // ms off; after 100 ms of 100 ms requests, 1.7 ms). Worst of 40 streams.
    void firstBeatCuedOnceRunning_data()
    {
        QTest::addColumn<int>("requestFrames");
        QTest::addColumn<int>("lateFor"); // frames of late callbacks from the start
        QTest::addColumn<int>("latencyMs");
        QTest::newRow("5.3 ms requests, late for 100 ms") << 256 << 4800 << 20;
        QTest::newRow("100 ms requests, late for 400 ms") << 4800 << 19200 << 150;
    }
    void firstBeatCuedOnceRunning()
    {
        QFETCH(int, requestFrames);
        QFETCH(int, lateFor);
        QFETCH(int, latencyMs);
        const int64_t latency = int64_t(latencyMs) * 1'000'000;
        double worst = 0;
        for (unsigned seed = 0; seed < 40; ++seed) {
            Rig rig;
            rig.engine.Open(rig.sound("click", 40, 0.5f));
            rig.fake->SetLatency(latency);
            QVERIFY(rig.waitStarted());
            std::mt19937 rng(seed);
            std::exponential_distribution<double> late(1.0 / 0.5e6);
            int64_t at = 0;
            const auto request = [&] {
                const uint64_t end = rig.fake->Frames() + uint64_t(requestFrames);
                const double by = end <= uint64_t(lateFor) ? late(rng) : 0;
                at = std::max(at, Rig::timeOf(end) + static_cast<int64_t>(by));
                return rig.fake->Render(uint32_t(requestFrames), at, &rig.out);
            };
            QVERIFY(request());
            while (!rig.engine.Running())
                QVERIFY(request());
            const int64_t due = at + rig.engine.LookAheadNs();
            QVERIFY(rig.engine.Cue(due, 300'000'000));
            while (rig.onsets().empty() && rig.out.size() < size_t(Rate) * 2)
                QVERIFY(request());
            QVERIFY(!rig.onsets().empty());
            const double off = double(rig.onsets()[0]) - double(due - T0 - latency) / NsPerFrame;
            worst = std::max(worst, std::fabs(off));
        }
        QVERIFY2(worst < 48, qPrintable(QString("a first beat %1 frames off").arg(worst)));
    }

    // An output that has not said its latency yet (0: no timing reply has
    // come) or says less than a buffer, which no stream that plays has: no
    // frame of a callback on time is taken for dropped. A click asked for
    // at once and the grid's beats are heard on their frames.
    void latencyUnderABufferNotBelieved_data()
    {
        QTest::addColumn<int>("latencyMs");
        QTest::newRow("none said") << 0;
        QTest::newRow("2 ms, under a buffer") << 2;
    }
    void latencyUnderABufferNotBelieved()
    {
        QFETCH(int, latencyMs);
        const int64_t latency = int64_t(latencyMs) * 1'000'000;
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        rig.fake->SetLatency(latency);
        QVERIFY(rig.waitStarted());
        rig.run(Rate);
        const size_t atOnce = rig.out.size();
        QVERIFY(rig.engine.Play(0));
        rig.run(256);
        const size_t first = rig.out.size() + 4800;
        const size_t period = 14400;
        QVERIFY(rig.engine.Cue(Rig::timeOf(first) + latency, 300'000'000));
        rig.run(Rate * 2);
        std::vector<size_t> want{atOnce};
        for (size_t f = first; f < rig.out.size(); f += period)
            want.push_back(f);
        QCOMPARE(rig.onsets(), want);
        QCOMPARE(rig.engine.LateStarts(), uint64_t(0));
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
        // A few sparse requests that jitter say little of the rate: counted
        // at it from the start, the first beats were 9 frames off the period.
        QTest::newRow("quantum 8192, jittered 1 ms") << 8192 << 1 << 0 << 1.0 << 0.0 << 10.0 << 0.0 << 0.0 << 0 << 0.0;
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
        // A step while the line is young, its rate still some 100 ppm off:
        // were the step a callback held up, the loop would follow none of
        // the requests after it, and count the beats at that rate for good.
        QTest::newRow("a 5 ms step of the server's clock at 1 s, jittered 0.5 ms")
            << 256 << 1 << 0 << 0.5 << 5.0 << 1.0 << 0.0 << 0.0 << 0 << 0.0;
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
        // A move that shifts nothing, its first request off by PipeWire's
        // own scatter: the grid stays, rather than putting that scatter
        // into the interval across the move.
        QTest::newRow("PipeWire: heard the same, the first request 0.09 ms early")
            << 0.0 << 0.0 << true << 0.0 << 4800 << false << false << -0.09 << 0.0;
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

    // A grid placed while the latency was still being learnt (the first
    // reports 6 ms long) lies off where the map, once it knows, hears its
    // beats: beyond the map's own wander, it is drawn back a little a beat,
    // so that over minutes the beat keeps to the system clock.
    void gridDrawnBackTowardsTheMap()
    {
        Rig rig;
        rig.engine.Open(rig.sound("click", 40, 0.5f));
        rig.fake->SetLatency(Latency + 6'000'000);
        QVERIFY(rig.waitStarted());
        rig.run(Rate / 10);
        const int64_t period = 300'000'000;
        const int64_t first = Rig::heard(double(rig.out.size() + Rate / 2));
        QVERIFY(rig.engine.Cue(first, period));
        rig.run(Rate / 10);
        rig.fake->SetLatency(Latency);
        rig.run(size_t(Rate) * 120);
        const std::vector<size_t> on = rig.onsets();
        QVERIFY(on.size() > 300);
        const auto off = [&](size_t frame) {
            const double ns = double(Rig::heard(double(frame)) - first);
            return (ns - std::round(ns / double(period)) * double(period)) / 1e6;
        };
        QVERIFY2(std::fabs(off(on.front())) > 5, qPrintable(QString("the first beat %1 ms off").arg(off(on.front()))));
        QVERIFY2(
            std::fabs(off(on.back())) < std::fabs(off(on.front())) - 1.5,
            qPrintable(QString("the first beat %1 ms off, the last %2 ms").arg(off(on.front())).arg(off(on.back()))));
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

    // The rate is learnt again where it changes: the output's clock against
    // a monotonic clock that NTP slews (by up to 500 ppm). A line fitted to
    // all it has seen, never narrowed to the loop's own bandwidth, was 90
    // ppm off half a minute after a change of 100 ppm two minutes in.
    void rateLearntAgain()
    {
        FrameClock clock(NsPerFrame);
        std::mt19937 rng(5);
        std::exponential_distribution<double> late(1.0 / 0.3e6);
        double ns = NsPerFrame * (1 - 230e-6);
        double t = double(T0);
        int64_t previous = 0;
        uint64_t end = 0;
        const auto run = [&](int seconds) {
            for (const uint64_t stop = end + uint64_t(Rate) * uint64_t(seconds); end < stop;) {
                end += 256;
                t += 256 * ns;
                previous = std::max(previous, static_cast<int64_t>(t + late(rng)));
                clock.Observe(end, previous, Latency);
            }
        };
        run(120);
        ns = NsPerFrame * (1 - 130e-6);
        run(30);
        const double ppm = (clock.NsPerFrame() / ns - 1) * 1e6;
        QVERIFY2(std::fabs(ppm) < 10, qPrintable(QString("rate %1 ppm off 30 s after").arg(ppm)));
    }

    // After a move the rate is known: the new line has only its phase to
    // learn, the mean of its requests (fitted with the rate, each next
    // request swung it by the jitter of the last few). Worst of 100 moves
    // of requests that come late by 0.3 ms on average.
    void movedLineTakesTheMean_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<double>("worstUs");
        // The line fitted with its rate: 990 and 890 us.
        QTest::newRow("4 requests after it") << 4 << 750.0;
        QTest::newRow("10 requests after it") << 10 << 750.0;
    }
    void movedLineTakesTheMean()
    {
        QFETCH(int, requests);
        QFETCH(double, worstUs);
        const double ns = NsPerFrame * (1 - 230e-6);
        double worst = 0;
        for (unsigned seed = 0; seed < 100; ++seed) {
            FrameClock clock(NsPerFrame);
            std::mt19937 rng(seed);
            std::exponential_distribution<double> late(1.0 / 0.3e6);
            int64_t previous = 0;
            uint64_t end = 0;
            double shift = 0;
            const auto run = [&](int count) {
                for (int i = 0; i < count; ++i) {
                    end += 1024;
                    previous =
                        std::max(previous, static_cast<int64_t>(double(T0) + double(end) * ns + shift + late(rng)));
                    clock.Observe(end, previous, Latency, true);
                }
            };
            run(500);
            clock.Relearn(false);
            shift = 1.6e6;
            run(requests);
            const double due = double(previous) + 100e6;
            const double truth = (due - double(Latency) - shift - double(T0)) / ns;
            worst = std::max(worst, std::fabs(clock.FrameHeardAt(due) - truth) * ns / 1e3);
        }
        QVERIFY2(worst < worstUs, qPrintable(QString("%1 us off").arg(worst)));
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

    // A sink that holds a new stream back: its first request in time, the
    // next ones only once the sink's own clock has caught up. The young
    // line starts afresh where they come; kept, what is heard was off by
    // the hold for good (its requests taken as a step of the server's clock).
    void heldBackLineStartsAfresh_data()
    {
        QTest::addColumn<double>("holdMs");
        QTest::newRow("150 ms") << 150.0;
        QTest::newRow("1 s") << 1000.0;
    }
    void heldBackLineStartsAfresh()
    {
        QFETCH(double, holdMs);
        FrameClock clock(NsPerFrame);
        const double trueNs = NsPerFrame * (1 - 230e-6);
        const auto hold = static_cast<int64_t>(holdMs * 1e6);
        const auto on = [&](uint64_t end) { return T0 + static_cast<int64_t>(double(end) * trueNs); };
        clock.Observe(4800, on(4800), 0); // the prefill
        // Read while nothing played: as long as the hold is. The line that
        // starts afresh measures the latency again.
        clock.Observe(9600, on(9600), Latency + hold);
        uint64_t end = 14400;
        for (; end < uint64_t(Rate) * 4; end += 4800)
            clock.Observe(end, on(end) + hold, Latency);
        const double off = clock.FrameHeardAt(double(on(end) + hold + Latency)) - double(end);
        QVERIFY2(std::fabs(off) < 1, qPrintable(QString("heard %1 frames off").arg(off)));
        QCOMPARE(clock.LatencyNs(), double(Latency));
    }

    // After a sink's hold, the stream's first request is where it starts to
    // play: known whole, it starts the line at once, in one buffer or in
    // several. Taken once the next began, a request later (150 ms on the
    // stock null sink), a beat due in between was passed over.
    void firstRequestKnownWholeStartsTheLine()
    {
        for (const bool pieces : {false, true}) {
            FrameClock clock(NsPerFrame);
            clock.Observe(16800, T0, 0); // the prefill
            const int64_t plays = T0 + 800'000'000;
            if (pieces) // asked for at once, written in two
                clock.Observe(23000, plays - 100'000, Latency);
            clock.Observe(24000, plays, Latency, true);
            QCOMPARE(clock.Updates(), uint64_t(1));
            QCOMPARE(clock.FrameHeardAt(double(plays + Latency)), 24000.0);
        }
    }

    // At launch the first beat is placed 600 ms ahead from a line of a few
    // requests. A rate from so few says little: the nominal one weighs as
    // 20 ms of them (alone, the second request set the rate, 2 % off), and
    // no rate goes further than 2 % from it (a beat 12 ms off). Worst of
    // 100 streams whose callbacks come late at random.
    void youngLinePlacesTheFirstBeat_data()
    {
        QTest::addColumn<double>("jitterMs"); // mean lateness of a callback
        QTest::addColumn<int>("requests");    // after the prefill
        QTest::addColumn<double>("worstFrames");
        QTest::newRow("late by 0.1 ms") << 0.1 << 4 << 400.0;
        QTest::newRow("late by 0.3 ms") << 0.3 << 4 << 650.0;
    }
    void youngLinePlacesTheFirstBeat()
    {
        QFETCH(double, jitterMs);
        QFETCH(int, requests);
        QFETCH(double, worstFrames);
        const double trueNs = NsPerFrame * (1 - 230e-6);
        double worst = 0;
        for (unsigned seed = 0; seed < 100; ++seed) {
            FrameClock clock(NsPerFrame);
            std::mt19937 rng(seed);
            std::exponential_distribution<double> late(1.0 / (jitterMs * 1e6));
            int64_t at = 0;
            for (uint64_t end = 256; end <= uint64_t(requests + 1) * 256; end += 256) {
                at = std::max(at, T0 + static_cast<int64_t>(double(end) * trueNs + late(rng)));
                clock.Observe(end, at, Latency);
            }
            const double due = double(at) + 600e6;
            worst = std::max(worst, std::fabs(clock.FrameHeardAt(due) - (due - double(Latency + T0)) / trueNs));
        }
        QVERIFY2(worst < worstFrames, qPrintable(QString("a beat %1 frames off").arg(worst)));
    }
};

QTEST_GUILESS_MAIN(TestEngineGrid)
#include "tst_engine_grid.moc"
