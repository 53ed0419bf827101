// The engine's sounds: a click on its sample, the play-on and rewind
// rules, sounds swapped under a sounding click, a failed open, and a long
// sound streamed.
#include "EngineFake.h"

#include <QTemporaryDir>
#include <QtTest>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace audio;
using namespace audio::fake;

namespace {
// A mono float WAV whose frame i holds i / 2^24: a frame read says where
// in the file it came from.
bool writeRamp(const QString& path, int frames)
{
    SF_INFO info{};
    info.samplerate = Rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    std::vector<float> ramp(static_cast<size_t>(frames));
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i) / float(1 << 24);
    const bool written = sf_writef_float(f, ramp.data(), frames) == frames;
    sf_close(f);
    return written;
}

} // namespace

class TestEngineSounds : public QObject {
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
        QVERIFY(writeRamp(p, frames));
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
        QVERIFY(writeRamp(p, frames));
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
};

QTEST_GUILESS_MAIN(TestEngineSounds)
#include "tst_engine_sounds.moc"
