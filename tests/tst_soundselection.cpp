// The "&Sound" command, with the real file dialog driven as a user would:
// cancel, a good pick heard at once and kept, a bad pick refused with the
// previous click kept, and a settings file that cannot be written.
#include "FileDialog.h"
#include "Main.h"
#include "MeasureBars.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTranslator>
#include <QtTest>
#include <csignal>
#include <memory>

using namespace testsupport;

namespace {
QString ini()
{
    return programDir() + QStringLiteral("/kelvra.ini");
}
std::string bytesOf(const QString& p)
{
    return QFile::encodeName(p).toStdString();
}

// Widgets added to a window, and what `what` said when each came.
class ChildWatch : public QObject {
public:
    ChildWatch(QObject& target, std::function<std::chrono::nanoseconds()> what)
        : target_(target), what_(std::move(what))
    {
        target_.installEventFilter(this);
    }
    ~ChildWatch() override { target_.removeEventFilter(this); }
    std::vector<std::chrono::nanoseconds> rooms;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &target_ && event->type() == QEvent::ChildAdded) {
            if (static_cast<QChildEvent*>(event)->child()->isWidgetType())
                rooms.push_back(what_());
        }
        return false;
    }

private:
    QObject& target_;
    std::function<std::chrono::nanoseconds()> what_;
};

// Acts on the file dialog once it is open.
class DialogDriver : public QObject {
public:
    explicit DialogDriver(std::function<void(QFileDialog&)> act) : act_(std::move(act))
    {
        connect(&poll_, &QTimer::timeout, this, [this] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dlg || done_)
                return;
            done_ = true;
            act_(*dlg);
            ++acted;
        });
        poll_.start(20);
    }
    static DialogDriver* choose(const QString& path)
    {
        return new DialogDriver([path](QFileDialog& d) {
            // Typed into the name field, then the Open button.
            auto* name = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(path);
            static_cast<QDialog&>(d).accept();
        });
    }

    // Dialogs acted on, by every driver so far.
    static inline int acted = 0;

private:
    std::function<void(QFileDialog&)> act_;
    QTimer poll_;
    bool done_ = false;
};

void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// How long the UI thread went, at worst, without running a 5 ms timer: the
// time it was held beyond the timer's own period.
class Watchdog : public QObject {
public:
    Watchdog()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        clock_.start();
        timer_.start(5);
    }
    // The worst since the last call, in milliseconds.
    double Take()
    {
        tick();
        const double w = std::max<qint64>(0, worst_ - 5'000'000) / 1e6;
        worst_ = 0;
        return w;
    }

private:
    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// File → Sound, with a driver for the dialog set up.
void pick(TMainForm& form)
{
    // The dialog is made and shown in steps between ticks; the pick is over
    // once its driver has acted and the dialog has closed.
    const int before = DialogDriver::acted;
    form.Son1->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(DialogDriver::acted > before, 5000);
}

bool runUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        idle(2);
    return done();
}

// Mono s16 samples of a recording.
std::vector<qint16> samplesOf(const QString& raw)
{
    const QByteArray bytes = readFile(raw);
    std::vector<qint16> out(static_cast<size_t>(bytes.size()) / 2);
    memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}

// How long the sound from an onset lasts, up to 5 ms of quiet.
double soundingMs(const std::vector<qint16>& s, size_t from)
{
    size_t quiet = 0, i = from;
    for (; i < s.size() && quiet < 240; ++i)
        quiet = std::abs(s[i]) < 250 ? quiet + 1 : 0;
    return double(i - quiet - from) / 48.0;
}

const QByteArray Settings = "; my settings\r\n[Window]\r\nleft=3\r\n\r\n[Metronome]\r\nwav=%1\r\nother=keep\r\n";
} // namespace

class TestSoundSelection : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;
    QString defaultWav() const { return programDir() + "/default.wav"; }
    QByteArray settingsFor(const QString& wav) const
    {
        return QByteArray(Settings).replace("%1", QFile::encodeName(wav));
    }

private slots:
    void initTestCase() { REQUIRE_SOUND_SERVER(); }
    void init()
    {
        cleanProgramDir();
        installDefaultWav();
        writeBytes(ini(), settingsFor(defaultWav()));
    }
    void cleanupTestCase() { cleanProgramDir(); }

    void cancel_data()
    {
        QTest::addColumn<bool>("hp");
        QTest::newRow("HP checked") << true;
        QTest::newRow("HP unchecked") << false;
    }
    void cancel()
    {
        QFETCH(bool, hp);
        TMainForm form;
        form.HPCheckBox->setChecked(hp);
        QScopedPointer<DialogDriver> driver(new DialogDriver([&](QFileDialog& d) {
            QVERIFY(!form.HPCheckBox->isChecked()); // silent while choosing
            QCOMPARE(d.defaultSuffix(), QStringLiteral("wav"));
            QCOMPARE(d.directory().absolutePath(), programDir());
            d.reject();
        }));
        pick(form);
        QCOMPARE(form.HPCheckBox->isChecked(), hp);
        QVERIFY(form.MediaPlayer1->IsOpen());
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(defaultWav()));
        QCOMPARE(readFile(ini()), settingsFor(defaultWav()));
    }

    void goodPickHeardAndKept()
    {
        const QString wav = tmp.filePath("wood.wav");
        writeTone(wav, 80);
        TMainForm form;
        form.BitBtn1->click(); // no beats: the one click heard is the command's
        QTRY_VERIFY_WITH_TIMEOUT(form.MediaPlayer1->Running(), 5000);
        SinkRecorder rec;
        rec.start();
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(wav));
        pick(form);
        idle(400);
        rec.stop();
        QVERIFY(form.HPCheckBox->isChecked());
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(wav));
        QCOMPARE(rec.analyse()["clicks"].toInt(), 1);
        QCOMPARE(readFile(ini()), settingsFor(wav));
        // The next start uses it.
        TMainForm again;
        QCOMPARE(again.MediaPlayer1->FileName, bytesOf(wav));
    }

    // The file dialog is made on first use, in steps that hold the UI
    // thread: a pick just before a tick makes it after that tick, and no
    // step comes when a tick is near.
    void firstPickMadeAfterANearTick()
    {
        const QString wav = tmp.filePath("near.wav");
        writeTone(wav, 30);
        TMainForm form;
        form.TrackBar1->setValue(200);
        int ticksWithoutDialog = 0;
        form.Timer1->OnTimer = [&, tick = form.Timer1->OnTimer] {
            if (!form.OpenDialog)
                ++ticksWithoutDialog;
            tick();
        };
        using std::chrono::milliseconds;
        const auto room = [&] { return *form.Timer1->NextDue() - platform::MonoClock::now(); };
        // What making the dialog adds to the window (the dialog, the views
        // made to load their classes) comes with the next tick far off.
        ChildWatch made(form, room);
        QVERIFY(runUntil([&] { return room() > milliseconds(20) && room() < milliseconds(50); }, 5000));
        const int before = ticksWithoutDialog;
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(wav));
        form.Son1->trigger();
        QVERIFY(!form.OpenDialog);
        QTRY_COMPARE_WITH_TIMEOUT(form.MediaPlayer1->FileName, bytesOf(wav), 5000);
        QCOMPARE(ticksWithoutDialog, before + 1);
        QVERIFY(made.rooms.size() >= 2);
        for (const auto r : made.rooms)
            QVERIFY2(r > milliseconds(30), qPrintable(QString("made %1 ms before a tick").arg(r.count() / 1e6)));
    }

    void typedNameGetsWav()
    {
        writeTone(tmp.filePath("typed.wav"), 30);
        TMainForm form;
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(tmp.filePath("typed")));
        pick(form);
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(tmp.filePath("typed.wav")));
    }

    // The dialog names a file's type as Qt does for a file named as it is,
    // but from the name alone: Qt works it out on the UI thread for every
    // file of the folder, reading those whose names leave doubt (14-17 ms
    // for a folder of 500).
    void dialogTypesFromNames()
    {
        const QString named = tmp.filePath("named.wav"), unnamed = tmp.filePath("unnamed");
        writeTone(named, 30);
        writeTone(unnamed, 30);
        QWidget owner;
        platform::FileDialogMaker maker;
        QFileDialog* dlg = nullptr;
        while (!dlg)
            dlg = maker.Step(&owner);
        const QAbstractFileIconProvider* types = dlg->iconProvider();
        QVERIFY(types);
        const QFileIconProvider qts;
        QCOMPARE(types->type(QFileInfo(named)), qts.type(QFileInfo(named)));
        QCOMPARE(types->type(QFileInfo(tmp.path())), qts.type(QFileInfo(tmp.path())));
        // Qt finds a sound in it by reading it.
        QCOMPARE(qts.type(QFileInfo(unnamed)), qts.type(QFileInfo(named)));
        QVERIFY(!types->type(QFileInfo(unnamed)).isEmpty());
        QVERIFY(types->type(QFileInfo(unnamed)) != qts.type(QFileInfo(named)));
    }

    // The dialog's own texts are Qt's French ones.
    void dialogInFrench()
    {
        std::unique_ptr<QTranslator> texts(platform::LoadPlatformTexts());
        QVERIFY2(texts, "Qt's French texts are not installed (qt6-translations-l10n)");
        QWidget owner;
        platform::FileDialogMaker maker;
        QFileDialog* dlg = nullptr;
        while (!dlg)
            dlg = maker.Step(&owner);
        dlg->setOption(QFileDialog::DontUseNativeDialog);
        dlg->setAcceptMode(QFileDialog::AcceptOpen);
        QStringList buttons;
        for (const QPushButton* b : dlg->findChildren<QPushButton*>())
            buttons << b->text();
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("&Ouvrir"), QStringLiteral("Annuler")}));
        const auto* label = dlg->findChild<QLabel*>(QStringLiteral("fileNameLabel"));
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("&Nom de fichier :"));
    }

    // Not a sound: said once with the player's code, nothing saved, the
    // previous click goes on.
    void badPickKeepsThePreviousClick()
    {
        const QString text = tmp.filePath("notes.wav");
        writeBytes(text, "not a sound at all\n");
        TMainForm form;
        QTRY_VERIFY_WITH_TIMEOUT(form.MediaPlayer1->Running(), 5000);
        MessageBoxCatcher boxes;
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(text));
        pick(form);
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts.first().startsWith(QStringLiteral("ErrorCode: 2\r\nCe fichier n'est pas un son")),
                 qPrintable(boxes.texts.first()));
        QCOMPARE(readFile(ini()), settingsFor(defaultWav()));
        QVERIFY(form.HPCheckBox->isChecked());
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(defaultWav()));
        SinkRecorder rec;
        rec.start();
        idle(2500);
        rec.stop();
        const auto heard = rec.analyse(600);
        QVERIFY2(heard["clicks"].toInt() >= 3, qPrintable(QString::number(heard["clicks"].toInt())));
        QCOMPARE(heard["missing_or_extra"].toInt(), 0);
        QCOMPARE(boxes.texts.size(), 1);
    }

    void readOnlyProgramFolder()
    {
        const QString wav = tmp.filePath("elsewhere.wav");
        writeTone(wav, 30);
        TMainForm form;
        ReadOnlyDir ro(programDir());
        if (!ro.ok())
            QSKIP(qPrintable(ro.why()));
        MessageBoxCatcher boxes;
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(wav));
        pick(form);
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("Impossible d'écrire dans ") + ini()});
        QCOMPARE(readFile(ini()), settingsFor(defaultWav()));
        QVERIFY(form.MediaPlayer1->IsOpen());
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(defaultWav()));
        QVERIFY(!form.HPCheckBox->isChecked()); // the command ended there
    }

    void lineBreakInNameRefused()
    {
        const QString odd = tmp.filePath("two\nlines.wav");
        writeTone(odd, 30);
        TMainForm form;
        MessageBoxCatcher boxes;
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(odd));
        pick(form);
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts.first().contains(QStringLiteral("saut de ligne")));
        QCOMPARE(readFile(ini()), settingsFor(defaultWav()));
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(defaultWav()));
        QVERIFY(form.HPCheckBox->isChecked());
    }

    // The UI thread is never held: through start-up, a pick, and the sound
    // server going away and coming back.
    void uiThreadNeverHeld()
    {
        const QString wav = tmp.filePath("held.wav");
        writeTone(wav, 60);
        Watchdog dog;
        idle(50);
        dog.Take();
        auto form = std::make_unique<TMainForm>();
        form->TrackBar1->setValue(200);
        form->show();
        QVERIFY(runUntil([&] { return form->MediaPlayer1->Running(); }, 5000));
        const double startup = dog.Take();

        QScopedPointer<DialogDriver> driver(DialogDriver::choose(wav));
        pick(*form);
        idle(300);
        const double pick = dog.Take();

        MessageBoxCatcher boxes;
        const QString pidFile = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/pulse/pid";
        const int pid = readFile(pidFile).trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, SIGKILL) == 0);
        QFile::remove(pidFile);
        QVERIFY(runUntil([&] { return !boxes.texts.isEmpty(); }, 3000));
        QProcess server;
        server.start(qEnvironmentVariable("METRONOME_TEST_PULSE_START"), {});
        QVERIFY(runUntil([&] { return server.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(server.exitCode(), 0);
        QVERIFY(runUntil([&] { return !form->MediaPlayer1->Silenced(); }, 5000));
        idle(300);
        const double back = dog.Take();
        qInfo("UI thread held at most: start-up %.1f ms (%s output), pick %.1f ms, server return %.1f ms", startup,
              form->MediaPlayer1->OutputName().c_str(), pick, back);
        QCOMPARE(boxes.texts.size(), 1);
        // Waiting on the server takes from a stream's start (100 ms and more
        // on the stock null sink and PipeWire) to its 2 s return; Qt's own
        // widgets (the form, the dialog, the box) take tens of ms on a
        // loaded 2-core machine. The bench holds the 20 ms figure.
        constexpr double heldMs = 75;
        QVERIFY2(pick <= heldMs, qPrintable(QString::number(pick)));
        QVERIFY2(back <= heldMs, qPrintable(QString::number(back)));
        // PortAudio's device probe is the engine's worker's too.
        QVERIFY2(startup <= heldMs, qPrintable(QString::number(startup)));
    }

    // At 200 BPM, every beat after a pick shows its bar and plays the new
    // click on the beat.
    void everyBeatAfterAPick()
    {
        const QString wav = tmp.filePath("long.wav");
        writeTone(wav, 100); // the default click is 30 ms: this one is told apart by its length
        TMainForm form;
        form.TrackBar1->setValue(200);
        QVERIFY(runUntil([&] { return form.MediaPlayer1->Running(); }, 5000));
        SinkRecorder rec;
        rec.start();
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(wav));
        pick(form);
        const double bar0 = Measure.BarEnd;
        const quint64 late0 = form.MediaPlayer1->LateStarts();
        idle(3000);
        const int bars = int(std::lround((Measure.BarEnd - bar0) / Measure.BarSpan));
        rec.stop();
        const auto samples = samplesOf(rec.path());
        const QJsonArray onsets = rec.analyse()["onsets"].toArray();
        // Of the new click: the command's own one, then the beats'.
        std::vector<double> beats;
        for (const auto& o : onsets)
            if (std::abs(soundingMs(samples, size_t(o.toDouble())) - 100) < 5)
                beats.push_back(o.toDouble());
        QVERIFY(beats.size() >= 3);
        beats.erase(beats.begin()); // the command's
        while (beats.size() > 1 && (beats[1] - beats[0]) / 48.0 < 290)
            beats.erase(beats.begin()); // a beat the command's click swallowed, or the command's itself
        // A few ms for a loaded machine's first seconds of a stream; a
        // missing or doubled beat is 300 ms off, and a late one is counted.
        for (size_t i = 1; i < beats.size(); ++i)
            QVERIFY2(std::abs((beats[i] - beats[i - 1]) / 48.0 - 300) < 8,
                     qPrintable(QString("interval %1 ms").arg((beats[i] - beats[i - 1]) / 48.0)));
        QVERIFY2(std::abs(int(beats.size()) - bars) <= 2,
                 qPrintable(QString("%1 clicks, %2 bars").arg(beats.size()).arg(bars)));
        // A tick that a loaded machine runs late starts its click at once
        // and is counted, not asserted on: the intervals bound how late.
        qInfo("%d clicks of the new sound on the beat, %d bars, %d started late", int(beats.size()), bars,
              int(form.MediaPlayer1->LateStarts() - late0));
    }

    void beatsGoOnWhileChoosing()
    {
        TMainForm form;
        form.TrackBar1->setValue(200);
        int bars = 0;
        bool silent = false;
        QScopedPointer<DialogDriver> driver(new DialogDriver([&](QFileDialog& d) {
            const double before = Measure.BarEnd;
            idle(1500);
            bars = int((Measure.BarEnd - before) / Measure.BarSpan);
            silent = !form.HPCheckBox->isChecked();
            d.reject();
        }));
        pick(form);
        QVERIFY2(bars >= 4, qPrintable(QString::number(bars)));
        QVERIFY(silent);
    }
};

QTEST_MAIN(TestSoundSelection)
#include "tst_soundselection.moc"
