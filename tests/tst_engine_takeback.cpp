// What an output that writes ahead has written and is not heard yet:
// rewritten or cut back when the plan changes, sample for sample.
#include "EngineFake.h"
#include "QuantumReading.h"
#include "TimingAsks.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace audio;
using namespace audio::fake;

class TestEngineTakeback : public QObject {
    Q_OBJECT
private slots:
    // An output that writes ahead rewrites, when the plan changes, what is
    // not heard yet: a click written is taken back (the grid taken back or
    // moved, a stop), one asked for at once lands on the first frame that
    // can still change, and a click sounding across that frame goes on
    // sample for sample, as if nothing had been rewritten. A click that a
    // change took back before it was heard, but that starts short of the
    // first frame the output can still change (what the server holds), is
    // counted as a take-back too late.
    void rewriteWhatIsNotHeard_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("rewriteAt");    // frames after the beat
        QTest::addColumn<int>("heardAt");      // the frame heard then, after the beat
        QTest::addColumn<QList<int>>("heard"); // onsets, frames after the beat
        QTest::addColumn<int>("clickFrames");  // of the first click heard
        QTest::addColumn<int>("tooLate");      // take-backs counted too late
        QTest::newRow("grid taken back") << "uncue" << -2000 << -2000 << QList<int>{} << 0 << 0;
        QTest::newRow("grid taken back once heard: the click sounds on")
            << "uncue" << 10 << 10 << QList<int>{0} << 2000 << 0;
        QTest::newRow("grid taken back within what the server holds")
            << "uncue" << 10 << -500 << QList<int>{0} << 2000 << 1;
        QTest::newRow("grid moved later") << "cue +5000" << -2000 << -2000 << QList<int>{5000} << 2000 << 0;
        QTest::newRow("grid moved later within what the server holds")
            << "cue +5000" << 10 << -500 << QList<int>{0, 5000} << 2000 << 1;
        QTest::newRow("grid moved sooner") << "cue -1000" << -3000 << -3000 << QList<int>{-1000} << 2000 << 0;
        QTest::newRow("stopped while sounding") << "stop" << 500 << 500 << QList<int>{0} << 500 << 0;
        QTest::newRow("stopped within what the server holds") << "stop" << 500 << -500 << QList<int>{0} << 500 << 1;
        QTest::newRow("a play at once, the click sounding") << "play" << 500 << -500 << QList<int>{0} << 2000 << 0;
        QTest::newRow("a play at once, after it") << "play" << 3000 << 3000 << QList<int>{0, 3000} << 2000 << 0;
    }
    void rewriteWhatIsNotHeard()
    {
        QFETCH(QString, change);
        QFETCH(int, rewriteAt);
        QFETCH(int, heardAt);
        QFETCH(QList<int>, heard);
        QFETCH(int, clickFrames);
        QFETCH(int, tooLate);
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
        QCOMPARE(rig.fake->Rewrite(uint64_t(beat + rewriteAt), uint64_t(beat + heardAt), rig.out),
                 uint64_t(beat + rewriteAt));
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
        QCOMPARE(rig.engine.LateTakeBacks(), uint64_t(tooLate));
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

    // PipeWire's quantum, which the take-back's reach is, read from where
    // the read index of its timing replies steps: from two steps on at
    // 1024 frames (a first one alone spans 1.5 s of cycles: read, no
    // rewrite would reach a beat); none on a stream resampled from a graph
    // at 44.1 kHz, whose steps share no quantum (read, a reach of a frame
    // or two), where the reach stays what it was.
    void quantumReadFromTheSteps_data()
    {
        QTest::addColumn<QList<double>>("cycles"); // of the graph between two replies
        QTest::addColumn<double>("frames");        // of the stream in a cycle
        QTest::addColumn<QList<quint64>>("read");  // after each reply from the second on
        QTest::newRow("1024 frames, replies 1.5 s apart")
            << QList<double>{70, 71, 69, 70} << 1024.0 << QList<quint64>{0, 1024, 1024, 1024};
        QTest::newRow("256 frames, a reply each cycle")
            << QList<double>{1, 1, 1} << 256.0 << QList<quint64>{256, 256, 256};
        QTest::newRow("8192 frames, a reply each cycle") << QList<double>{1, 1} << 8192.0 << QList<quint64>{8192, 8192};
        QTest::newRow("1024 frames of a 44.1 kHz graph")
            << QList<double>{70, 71, 69, 70, 3, 5} << 1024 * 48000 / 44100.0 << QList<quint64>{0, 0, 0, 0, 0, 0};
    }
    void quantumReadFromTheSteps()
    {
        QFETCH(QList<double>, cycles);
        QFETCH(double, frames);
        QFETCH(QList<quint64>, read);
        QuantumReading quantum;
        double cycle = 1000;
        QCOMPARE(quantum.Read(uint64_t(std::floor(cycle * frames))), uint64_t(0));
        QList<quint64> got;
        for (double c : cycles) {
            cycle += c;
            got.append(quantum.Read(uint64_t(std::floor(cycle * frames))));
        }
        QCOMPARE(got, read);
    }
};

QTEST_GUILESS_MAIN(TestEngineTakeback)
#include "tst_engine_takeback.moc"
