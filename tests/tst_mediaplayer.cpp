// The media player on the real sound server: opening, the play rules heard
// through the null sink, and bad files that must fail cleanly.
#include "Errors.h"
#include "MediaPlayer.h"
#include "Sound.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace std::chrono;
using namespace testsupport;
using platform::EMCIDeviceError;
using platform::MonoClock;
using platform::TMediaPlayer;

class TestMediaPlayer : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;

    static std::string path(const QString& p) { return QFile::encodeName(p).toStdString(); }

    // The error a failed call raises, checked against the player's code.
    template <class F> static EMCIDeviceError failure(TMediaPlayer& player, F call)
    {
        try {
            call();
        } catch (const EMCIDeviceError& e) {
            [&] { QCOMPARE(player.Error(), e.code()); }();
            return e;
        }
        return EMCIDeviceError(0, "no error raised");
    }

private slots:
    void initTestCase() { REQUIRE_SOUND_SERVER(); }

    void closedPlayer()
    {
        TMediaPlayer player;
        for (auto call : {&TMediaPlayer::Stop}) {
            const auto e = failure(player, [&] { (player.*call)(); });
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Aucun périphérique MCI ouvert"));
        }
        const auto e = failure(player, [&] { player.Play(); });
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Aucun périphérique MCI ouvert"));
        QCOMPARE(QString::fromStdString(platform::MciErrorText(9999)), QStringLiteral("Code d'erreur inconnu"));
    }

    void badFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("missing") << "missing" << int(platform::MciFileNotFound);
        QTest::newRow("empty") << "empty" << int(platform::MciNotASound);
        QTest::newRow("text") << "text" << int(platform::MciNotASound);
        QTest::newRow("truncated header") << "truncated" << int(platform::MciNotASound);
        QTest::newRow("zero frames") << "zero" << int(platform::MciEmptySound);
        QTest::newRow("a directory") << "dir" << int(platform::MciNotASound);
        QTest::newRow("unreadable") << "unreadable" << int(platform::MciReadError);
        QTest::newRow("cut short") << "cut" << int(platform::MciCutShort);
        QTest::newRow("a rate the converter refuses") << "rate" << int(platform::MciUnsupportedFormat);
    }
    void badFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        const QString file = tmp.filePath(kind + ".wav");
        QByteArray wav;
        if (kind != "missing" && kind != "dir") {
            writeTone(tmp.filePath("good.wav"), 50);
            wav = readFile(tmp.filePath("good.wav"));
        }
        if (kind == "empty")
            writeBytes(file, {});
        else if (kind == "text")
            writeBytes(file, "This is a note, not a sound.\n");
        else if (kind == "truncated")
            writeBytes(file, wav.left(20));
        else if (kind == "zero")
            writeBytes(file, wav.left(44));
        else if (kind == "cut")
            writeBytes(file, wav.left(wav.size() / 2));
        else if (kind == "rate")
            writeTone(file, 50, 100);
        else if (kind == "dir")
            QVERIFY(QDir().mkpath(file));
        else if (kind == "unreadable") {
            writeBytes(file, wav);
            QFile::setPermissions(file, {});
        }
        TMediaPlayer player;
        player.FileName = path(file);
        // Root reads anything: look at the file as an ordinary user would.
        const bool drop = kind == "unreadable" && geteuid() == 0;
        if (drop) {
            QFile::setPermissions(tmp.path(), QFile::permissions(tmp.path()) | QFile::ExeOther);
            QVERIFY(seteuid(65534) == 0);
        }
        const auto e = failure(player, [&] { player.Open(); });
        if (drop)
            QVERIFY(seteuid(0) == 0);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(e.code(), code);
        QVERIFY(QString::fromUtf8(e.what()).startsWith(QString::fromStdString(platform::MciErrorText(code))));
        QVERIFY(!player.IsOpen());
    }

    void opensAnyName()
    {
        // Bytes that are not UTF-8 in the name, and a rate other than the stream's.
        const QByteArray name = QFile::encodeName(tmp.path()) + "/caf\xe9-\xff.wav";
        writeTone(tmp.filePath("plain.wav"), 250, 44100, 2);
        QVERIFY(::rename(QFile::encodeName(tmp.filePath("plain.wav")).constData(), name.constData()) == 0);
        TMediaPlayer player;
        player.FileName = name.toStdString();
        player.Open();
        QVERIFY(player.IsOpen());
        QCOMPARE(player.Position(), 0L);
        QVERIFY(qAbs(player.Length() - 250) <= 1);
    }

    void resampling()
    {
        const QString file = tmp.filePath("rate.wav");
        writeTone(file, 1000, 44100, 1);
        audio::SoundFile in(path(file), 48000, 2);
        std::vector<float> out(2 * 48100);
        const size_t got = in.Read(out.data(), 48100);
        QCOMPARE(in.Channels(), 2);
        QVERIFY(qAbs(long(got) - 48000) <= 2);
        QVERIFY(qAbs(long(in.Frames()) - 48000) <= 2);
        QCOMPARE(out[48000], out[48001]); // the same on both channels
    }

    // Part of the rules: a click still sounding plays on; one at its end
    // is rewound. At 300 ms beats a 500 ms click is heard every second beat.
    void heardOnEverySecondBeat()
    {
        const QString file = tmp.filePath("long.wav");
        writeTone(file, 500);
        SinkRecorder rec;
        rec.start();
        TMediaPlayer player;
        player.FileName = path(file);
        player.Open();
        // A null sink may hold a new stream back for a second or two.
        QTRY_VERIFY_WITH_TIMEOUT(player.Running(), 5000);
        // The output the build is meant to play through, not a fallback:
        // the server's own where the build has it.
        const bool portAudioOnly = qEnvironmentVariable("METRONOME_TEST_OUTPUT") == "portaudio";
        QCOMPARE(QString::fromStdString(player.OutputName()), portAudioOnly ? "PortAudio" : "PulseAudio");
        const auto first = MonoClock::now() + milliseconds(50);
        for (int k = 0; k < 8; ++k) {
            const auto due = first + k * milliseconds(300);
            std::this_thread::sleep_until(due);
            player.Play(due);
        }
        QTest::qWait(800);
        rec.stop();
        QCOMPARE(player.Starts(), uint64_t(4));
        QCOMPARE(player.LateStarts(), uint64_t(0));
        QCOMPARE(player.Position(), player.Length());
        const auto found = rec.analyse(600);
        QCOMPARE(found["clicks"].toInt(), 4);
        // The stream's first seconds on a loaded machine: the clock fit moves
        // by a few ms at most (the bench holds the steady beat to tenths of
        // ms); a click started at its buffer's edge or a beat late by a
        // callback is more than this.
        if (qEnvironmentVariableIsEmpty("METRONOME_SANITIZED"))
            QVERIFY2(found["max_dev_ms"].toDouble() < 4.0, qPrintable(QString::number(found["max_dev_ms"].toDouble())));
        QCOMPARE(found["missing_or_extra"].toInt(), 0);
    }

    void stopThenPlayGoesOn()
    {
        const QString file = tmp.filePath("stop.wav");
        writeTone(file, 400);
        TMediaPlayer player;
        player.FileName = path(file);
        player.Open();
        QTRY_VERIFY_WITH_TIMEOUT(player.Running(), 5000);
        player.Play();
        QTest::qWait(150);
        player.Wait = true;
        player.Stop(); // returns at once; the stream stops the click where it is heard
        QTRY_VERIFY_WITH_TIMEOUT(!player.Playing() && player.Position() < player.Length(), 1000);
        const long at = player.Position();
        QVERIFY2(at > 50 && at < 350, qPrintable(QString::number(at)));
        QTest::qWait(100);
        QCOMPARE(player.Position(), at); // stopped where it was
        player.Play();
        QTRY_COMPARE_WITH_TIMEOUT(player.Position(), player.Length(), 1000);
        QCOMPARE(player.Starts(), uint64_t(2));
    }

    void noSoundServer()
    {
        const QString file = tmp.filePath("server.wav");
        writeTone(file, 50);
        const QByteArray saved = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", "unix:/nonexistent/native");
        TMediaPlayer player;
        player.FileName = path(file);
        // The other outputs are tried off this thread: Open returns at once,
        // and the failure comes as a signal.
        QSignalSpy failed(&player, &TMediaPlayer::NoAudioDevice);
        player.Open();
        QTRY_VERIFY_WITH_TIMEOUT(failed.size() == 1 || player.Running(), 10000);
        qputenv("PULSE_SERVER", saved);
        if (player.Running())
            QSKIP("this machine has an audio device besides the sound server");
        QCOMPARE(player.Error(), int(platform::MciNoAudioDevice));
        QVERIFY(failed.first().first().toString().contains(QStringLiteral("serveur de son")));
    }
};

QTEST_MAIN(TestMediaPlayer)
#include "tst_mediaplayer.moc"
