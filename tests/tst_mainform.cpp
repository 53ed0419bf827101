// The window: start-up in its order, the state it shows, the clock's
// buttons and the standard error report.
#include "Errors.h"
#include "Main.h"
#include "MeasureBars.h"
#include "TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QSlider>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>

using namespace std::chrono;
using namespace testsupport;
using platform::MonoClock;

namespace {
QString ini()
{
    return programDir() + QStringLiteral("/kelvra.ini");
}

// How long a test waits for what should come, reached only on a fault: long
// enough for a loaded two-core machine.
constexpr int Deadline = 20000;

// Runs a plain event loop (QTest's waits sleep between rounds) until the
// condition holds or the time is up.
bool runUntil(const std::function<bool()>& done, int ms)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}
} // namespace

class TestMainForm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_SOUND_SERVER(); }
    void init()
    {
        cleanProgramDir();
        installDefaultWav();
    }
    void cleanupTestCase() { cleanProgramDir(); }

    void normalStart()
    {
        const auto before = MonoClock::now();
        TMainForm form;
        QVERIFY(!form.StartupEnded());
        QCOMPARE(form.windowTitle(), QStringLiteral("Metronome"));
        QCOMPARE(form.Label2->text(), QStringLiteral("100"));
        QCOMPARE(form.Label1->text(), QStringLiteral("4"));
        QCOMPARE(int(form.UpDown1->Position()), 4);
        QCOMPARE(Measure.BeatsPerMeasure, 4);
        QCOMPARE(Measure.BeatCounter, 1);
        QCOMPARE(form.Chart1->Series1().Count(), 0);
        QVERIFY(form.HPCheckBox->isChecked());
        QCOMPARE(form.HPCheckBox->text(), QStringLiteral("HP"));
        QVERIFY(form.Timer1->Enabled());
        QCOMPARE(form.Timer1->Interval(), 600u);
        QVERIFY(form.MediaPlayer1->IsOpen());
        QCOMPARE(form.MediaPlayer1->FileName, (programDir() + "/default.wav").toStdString());
        const auto started = MonoClock::now();
        form.show();
        QVERIFY(runUntil([&] { return form.Chart1->Series1().Count() == 1; }, Deadline));
        // The first bar is due one period after stage 5, which ran in the constructor.
        const auto due = form.Timer1->DueTime();
        QVERIFY(due >= before + milliseconds(600) && due <= started + milliseconds(600));
        QVERIFY(MonoClock::now() >= due);
        QCOMPARE(form.frameGeometry().topLeft(), QPoint(229, 130));
        QVERIFY(!QFile::exists(ini()));
        // Every control tells a screen reader what it is.
        for (QWidget* w : QList<QWidget*>{form.TrackBar1, form.Label2, form.UpDown1, form.Label1, form.BitBtn1,
                                          form.HPCheckBox, form.Chart1}) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            QVERIFY2(a && !a->text(QAccessible::Name).isEmpty() && !a->text(QAccessible::Description).isEmpty(),
                     qPrintable(w->objectName()));
        }
        QCOMPARE(QAccessible::queryAccessibleInterface(form.Chart1)->text(QAccessible::Name),
                 QStringLiteral("Beats of the current measure"));
        const QList<QByteArray> order{"TrackBar1", "UpDown1", "BitBtn1", "HPCheckBox"};
        QWidget* w = form.TrackBar1;
        for (const auto& name : order.mid(1)) {
            w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus)
                w = w->nextInFocusChain();
            QCOMPARE(w->objectName().toLatin1(), name);
        }
    }

    void startStop()
    {
        TMainForm form;
        QVERIFY(runUntil([&] { return form.Chart1->Series1().Count() == 2; }, Deadline));
        form.BitBtn1->click(); // stop: emptied at once
        QVERIFY(!form.Timer1->Enabled());
        QCOMPARE(form.Chart1->Series1().Count(), 0);
        QVERIFY(!runUntil([&] { return form.Chart1->Series1().Count() > 0; }, 800));
        form.BitBtn1->click(); // start: the first bar of a new measure one period later
        const auto restarted = MonoClock::now();
        QCOMPARE(form.Chart1->Series1().Count(), 0);
        QVERIFY(runUntil([&] { return form.Chart1->Series1().Count() == 1; }, Deadline));
        QVERIFY(MonoClock::now() - restarted >= milliseconds(599));
        QCOMPARE(Measure.BeatCounter, 2);
    }

    // The beats' clicks are asked for ahead, from the next tick's due time
    // at the timer's period, while "HP" is checked and the clock runs: a
    // tick leaves them as they are, a new tempo moves them, and "HP"
    // unchecked and a stop take them back.
    void nextBeatsClickCued()
    {
        TMainForm form;
        const auto cued = [&] { return form.MediaPlayer1->Cued(); };
        const auto onNextTick = [&] {
            const auto next = form.Timer1->NextDue();
            return cued() && next && cued()->Holds(*next) && cued()->period == milliseconds(form.Timer1->Interval());
        };
        QVERIFY(onNextTick()); // the first beat, from start-up
        const auto first = cued()->first;
        QVERIFY(runUntil([&] { return form.Chart1->Series1().Count() == 1; }, Deadline));
        QVERIFY(onNextTick());
        QCOMPARE(cued()->first, first); // the same beats, not asked for again
        QCOMPARE(cued()->period, milliseconds(600));
        form.TrackBar1->setValue(200);
        QVERIFY(onNextTick());
        QCOMPARE(cued()->period, milliseconds(300));
        form.HPCheckBox->setChecked(false);
        QVERIFY(!cued());
        QVERIFY(runUntil([&] { return form.Chart1->Series1().Count() == 2; }, Deadline));
        QVERIFY(!cued());
        form.HPCheckBox->setChecked(true);
        QVERIFY(onNextTick());
        form.BitBtn1->click();
        QVERIFY(!cued());
        form.BitBtn1->click();
        QVERIFY(onNextTick());
    }

    void tempoAndMeasure()
    {
        TMainForm form;
        form.BitBtn1->click();
        form.TrackBar1->setValue(200);
        QCOMPARE(form.Label2->text(), QStringLiteral("200"));
        QCOMPARE(form.Timer1->Interval(), 300u);
        QVERIFY(!form.Timer1->Enabled()); // a new tempo while stopped stays stopped
        QVERIFY(!runUntil([&] { return form.Chart1->Series1().Count() > 0; }, 500));
        form.TrackBar1->setValue(0);
        QCOMPARE(form.Label2->text(), QStringLiteral("20"));
        QCOMPARE(form.Timer1->Interval(), 3000u);

        for (int i = 0; i < 20; ++i)
            form.UpDown1->ClickArrow(platform::UDBtnType::Next);
        QCOMPARE(form.Label1->text(), QStringLiteral("16"));
        QCOMPARE(Measure.BeatsPerMeasure, 16);
        for (int i = 0; i < 20; ++i)
            form.UpDown1->ClickArrow(platform::UDBtnType::Prev);
        QCOMPARE(form.Label1->text(), QStringLiteral("2"));
        QCOMPARE(Measure.BeatsPerMeasure, 2);
    }

    // From the keyboard the spinner answers Up and Down as its arrows do.
    void spinnerKeys_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("expected");
        QTest::newRow("up six from 4") << 4 << int(Qt::Key_Up) << 6 << 10;
        QTest::newRow("down two from 10") << 10 << int(Qt::Key_Down) << 2 << 8;
        QTest::newRow("up at 16") << 16 << int(Qt::Key_Up) << 1 << 16;
        QTest::newRow("down at 2") << 2 << int(Qt::Key_Down) << 1 << 2;
    }
    void spinnerKeys()
    {
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, presses);
        QFETCH(int, expected);
        TMainForm form;
        form.BitBtn1->click(); // no bar comes or goes under the keys
        form.UpDown1->SetPosition(from);
        form.UpDown1Click(platform::UDBtnType::Next);
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.TrackBar1->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.UpDown1);
        QVERIFY(QTest::qWaitForWindowActive(&form));
        for (int i = 0; i < presses; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(int(form.UpDown1->Position()), expected);
        QCOMPARE(Measure.BeatsPerMeasure, expected);
        QCOMPARE(form.Label1->text(), QString::number(expected));
        QCOMPARE(form.Chart1->Series1().Count(), 0);
        QCOMPARE(form.TrackBar1->value(), 100); // the keys went to the spinner alone
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(form.UpDown1);
        QVERIFY(a && a->valueInterface());
        QCOMPARE(a->text(QAccessible::Value), QString::number(expected));
        QCOMPARE(a->valueInterface()->currentValue().toInt(), expected);
        QCOMPARE(a->valueInterface()->minimumValue().toInt(), 2);
        QCOMPARE(a->valueInterface()->maximumValue().toInt(), 16);
    }

    // A focus frame shows the focus; without it the spinner looks as before.
    void spinnerFocusFrame()
    {
        TMainForm form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.TrackBar1->setFocus();
        const QImage before = form.UpDown1->grab().toImage();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(form.UpDown1->hasFocus());
        const QImage focused = form.UpDown1->grab().toImage();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.BitBtn1);
        const QImage after = form.UpDown1->grab().toImage();
        QVERIFY(focused != before);
        QCOMPARE(after, before);
    }

    void soundFileMissing_data()
    {
        QTest::addColumn<QByteArray>("settings"); // empty: no settings file
        QTest::addColumn<QString>("text");
        QTest::newRow("no default.wav") << QByteArray() << programDir() + "/default.wav: not found";
        QTest::newRow("empty entry") << QByteArray("[Metronome]\nwav=\n") << QStringLiteral(": not found");
        QTest::newRow("a directory") << QByteArray("[Metronome]\nwav=/\n") << QStringLiteral("/: not found");
    }
    void soundFileMissing()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, text);
        QFile::remove(programDir() + "/default.wav");
        if (!settings.isEmpty())
            writeBytes(ini(), settings);
        MessageBoxCatcher boxes;
        const int counter = Measure.BeatCounter;
        auto form = std::make_unique<TMainForm>();
        QVERIFY(form->StartupEnded());
        QCOMPARE(boxes.texts, QStringList{text});
        QCOMPARE(boxes.titles, QStringList{QStringLiteral("Erreur")});
        QVERIFY(!form->Timer1->Enabled()); // no beat ran under the box
        QCOMPARE(Measure.BeatCounter, counter);
        QVERIFY(!form->isVisible());
        QCOMPARE(QFile::exists(ini()), !settings.isEmpty());
        if (!settings.isEmpty())
            QCOMPARE(readFile(ini()), settings);
    }

    void soundCannotBeOpened()
    {
        writeBytes(programDir() + "/default.wav", "RIFF\x10\0\0\0WAVEjunk");
        try {
            TMainForm form;
            QFAIL("start-up went on");
        } catch (const platform::EMCIDeviceError& e) {
            QCOMPARE(e.code(), int(platform::MciNotASound));
        }
        QVERIFY(!QFile::exists(ini()));
    }

    // An error on every beat shows one box; beats go on under it.
    void oneErrorBoxAtATime()
    {
        TMainForm form;
        form.TrackBar1->setValue(200);
        form.MediaPlayer1->Close();
        MessageBoxCatcher boxes;
        int barsUnderBox = 0;
        boxes.whileOpen = [&] {
            const int before = int(Measure.BarEnd);
            runUntil([&] { return (int(Measure.BarEnd) - before) / 30 >= 3; }, Deadline);
            barsUnderBox = (int(Measure.BarEnd) - before) / 30;
            form.Timer1->SetEnabled(false); // no further beat, no further box
        };
        QVERIFY(runUntil([&] { return !boxes.texts.isEmpty(); }, Deadline));
        runUntil([] { return false; }, 100);
        QCOMPARE(boxes.texts.first(), QStringLiteral("Aucun périphérique MCI ouvert"));
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(barsUnderBox >= 3, qPrintable(QString::number(barsUnderBox)));
    }

    // The server goes away while beating: bars go on, one box, no spinning;
    // when it comes back the click resumes by itself.
    void soundServerGoesAwayAndComesBack()
    {
        TMainForm form;
        form.TrackBar1->setValue(200);
        MessageBoxCatcher boxes;
        QVERIFY(runUntil([&] { return form.Chart1->Series1().Count() >= 2; }, Deadline));
        const QString pidFile = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/pulse/pid";
        const int pid = readFile(pidFile).trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, SIGKILL) == 0);
        QFile::remove(pidFile);

        // Eight beats without a server: the bars go on, and the program does
        // not spin (a third of a core at most, also on a loaded machine).
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto started = MonoClock::now();
        const double bars = Measure.BarEnd;
        QVERIFY2(runUntil([&] { return (Measure.BarEnd - bars) / Measure.BarSpan >= 8 && !boxes.texts.isEmpty(); },
                          Deadline),
                 "the bars stopped, or no box said so");
        const double elapsed = duration<double>(MonoClock::now() - started).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
        const double cpu =
            seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts.first().contains(QStringLiteral("serveur de son")), qPrintable(boxes.texts.first()));
        QVERIFY2(cpu < elapsed / 3, qPrintable(QString("%1 s of CPU in %2 s").arg(cpu).arg(elapsed)));
        qInfo("without a sound server: %.3f s of CPU in %.3f s of beats", cpu, elapsed);
        QVERIFY(form.MediaPlayer1->Silenced());

        QCOMPARE(QProcess::execute(qEnvironmentVariable("METRONOME_TEST_PULSE_START"), {}), 0);
        SinkRecorder rec;
        rec.start();
        QVERIFY(runUntil([&] { return !form.MediaPlayer1->Silenced(); }, Deadline));
        QVERIFY2(runUntil(
                     [&] {
                         spin(500); // between looks at the recording
                         return rec.analyse(300)["clicks"].toInt() >= 3;
                     },
                     Deadline),
                 "the click did not come back");
        rec.stop();
        QCOMPARE(boxes.texts.size(), 1);
    }
};

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
