// The "&Sound" command, with the real file dialog driven as a user would:
// cancel, a good pick heard at once and kept, a bad pick refused with the
// previous click kept, and a settings file that cannot be written.
#include "Main.h"
#include "MeasureBars.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSlider>
#include <QtTest>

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
        form.Son1->trigger();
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
        form.Son1->trigger();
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

    void typedNameGetsWav()
    {
        writeTone(tmp.filePath("typed.wav"), 30);
        TMainForm form;
        QScopedPointer<DialogDriver> driver(DialogDriver::choose(tmp.filePath("typed")));
        form.Son1->trigger();
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(tmp.filePath("typed.wav")));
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
        form.Son1->trigger();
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
        form.Son1->trigger();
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
        form.Son1->trigger();
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts.first().contains(QStringLiteral("saut de ligne")));
        QCOMPARE(readFile(ini()), settingsFor(defaultWav()));
        QCOMPARE(form.MediaPlayer1->FileName, bytesOf(defaultWav()));
        QVERIFY(form.HPCheckBox->isChecked());
    }

    void beatsGoOnWhileChoosing()
    {
        TMainForm form;
        form.TrackBar1->setValue(200);
        int bars = 0;
        bool silent = false;
        QScopedPointer<DialogDriver> driver(new DialogDriver([&](QFileDialog& d) {
            const double before = core::BarEnd;
            idle(1500);
            bars = int((core::BarEnd - before) / core::BarSpan);
            silent = !form.HPCheckBox->isChecked();
            d.reject();
        }));
        form.Son1->trigger();
        QVERIFY2(bars >= 4, qPrintable(QString::number(bars)));
        QVERIFY(silent);
    }
};

QTEST_MAIN(TestSoundSelection)
#include "tst_soundselection.moc"
