// The engine's stream and its server: the server lost and back, the
// stream made and connected off the UI thread, and the UI and callback
// threads at once.
#include "EngineFake.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace audio;
using namespace audio::fake;

class TestEngineStreams : public QObject {
    Q_OBJECT
private slots:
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
};

QTEST_GUILESS_MAIN(TestEngineStreams)
#include "tst_engine_streams.moc"
