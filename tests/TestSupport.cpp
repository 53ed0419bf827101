/*
 * Works on the real system for the tests: external tools record and measure sound, a polling timer
 * answers modal boxes, and mounts or permission bits limit writes to a folder. A recording is
 * started, stopped and then analysed, its temporary file linking the steps. The mount helpers
 * share one private mount namespace, entered on first need, and undo their own change when
 * destroyed.
 */
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QSet>

#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <vector>

namespace testsupport {

MessageBoxCatcher::MessageBoxCatcher()
{
    poll_.setInterval(30);
    // A modal box runs its own event loop, so this timer still fires while the code that opened
    // the box waits for an answer.
    QObject::connect(&poll_, &QTimer::timeout, this, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("caught").toBool())
            return;
        // The mark stays on the box, so a later poll that still finds it active does not record
        // and answer it again.
        box->setProperty("caught", true);
        texts << box->text();
        titles << box->windowTitle();
        if (whileOpen)
            whileOpen();
        const auto buttons = box->buttons();
        if (!buttons.isEmpty())
            buttons.first()->click();
    });
    poll_.start();
}

SinkRecorder::SinkRecorder() = default;

SinkRecorder::~SinkRecorder()
{
    stop();
}

void SinkRecorder::start()
{
    // The recording streams on the server, by index.
    const auto streams = [] {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"),
                    {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
        pactl.waitForFinished(10000);
        QSet<QByteArray> found;
        for (const QByteArray& line : pactl.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                found.insert(line.split('\t').constFirst());
        return found;
    };
    // Taken before parec starts, so a recording stream already on the server is not mistaken for
    // the new one.
    const auto before = streams();
    const QString sink = qEnvironmentVariable("METRONOME_TEST_SINK");
    parec_.setStandardOutputFile(path());
    parec_.start(QStringLiteral("parec"),
                 {QStringLiteral("-d"), sink + QStringLiteral(".monitor"), QStringLiteral("--format=s16le"),
                  QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=2")});
    QVERIFY(parec_.waitForStarted());
    // Recording before the stream under test opens: parec's own stream is on
    // the server.
    QTRY_VERIFY_WITH_TIMEOUT(!(streams() - before).isEmpty(), 20000);
}

void SinkRecorder::stop()
{
    // Lets the destructor follow an explicit stop() without waiting on a file that no longer
    // grows.
    if (parec_.state() == QProcess::NotRunning)
        return;
    // What has sounded up to now, and a fifth of a second more, is in the
    // file (an idle sink sends nothing, and there is nothing to wait for).
    const qint64 now = QFileInfo(path()).size();
    // Two bytes a sample at 48000 samples a second make 96000 bytes, and a fifth of that is 19200
    // more bytes to wait for.
    if (now > 0)
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path()).size() >= now + 48000 * 2 / 5, 20000);
    parec_.terminate();
    parec_.waitForFinished(3000);
}

// Reads the file as it stands, so stop() comes first; a tool that fails or prints no JSON object
// gives an empty result, not an error.
QJsonObject SinkRecorder::analyse(double periodMs) const
{
    QProcess tool;
    QStringList args{QStringLiteral(ONSETS_TOOL), path(), QStringLiteral("--json")};
    if (periodMs > 0)
        args << QStringLiteral("--period-ms") << QString::number(periodMs);
    tool.start(QStringLiteral("python3"), args);
    tool.waitForFinished(60000);
    return QJsonDocument::fromJson(tool.readAllStandardOutput()).object();
}

void writeTone(const QString& path, int ms, int rate, int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    QVERIFY2(f, sf_strerror(nullptr));
    const int frames = rate * ms / 1000;
    std::vector<short> pcm(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[static_cast<size_t>(i * channels + c)] =
                static_cast<short>(20000 * std::cos(2 * 3.14159265358979 * 1000.0 * i / rate));
    sf_writef_short(f, pcm.data(), frames);
    sf_close(f);
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QString programDir()
{
    return QCoreApplication::applicationDirPath();
}

void installDefaultWav()
{
    const QString target = programDir() + QStringLiteral("/default.wav");
    // QFile::copy does not overwrite, so a file left by an earlier test would make it fail.
    QFile::remove(target);
    QVERIFY(QFile::copy(QStringLiteral(DEFAULT_WAV), target));
}

void cleanProgramDir()
{
    QFile::remove(programDir() + QStringLiteral("/kelvra.ini"));
    QFile::remove(programDir() + QStringLiteral("/default.wav"));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

namespace {
// A private mount namespace, once per process, so nothing leaks outside.
bool privateMounts(QString& why)
{
    // -1 means not tried yet; afterwards the result and its reason are kept, so later callers get
    // the same answer without entering another namespace.
    static int done = -1;
    static QString reason;
    if (done < 0) {
        // A new namespace may still share mount events with its parent, so the whole tree is made
        // private before anything is mounted.
        done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!done)
            reason = QStringLiteral("no private mount namespace here: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    why = reason;
    return done;
}
} // namespace

ReadOnlyDir::ReadOnlyDir(const QString& dir) : dir_(dir)
{
    const QByteArray d = QFile::encodeName(dir);
    if (geteuid() != 0) {
        ok_ = chmod(d.constData(), 0555) == 0;
        return;
    }
    if (!privateMounts(why_))
        return;
    // Two steps, since the read-only flag takes effect on a remount of the bind, not on the first
    // bind. mounted_ is kept apart from ok_ so that after a refused remount the destructor still
    // undoes the bind.
    mounted_ = mount(d.constData(), d.constData(), nullptr, MS_BIND, nullptr) == 0;
    ok_ = mounted_ && mount(nullptr, d.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!ok_)
        why_ = QStringLiteral("read-only bind mount refused: %1").arg(QString::fromLocal8Bit(strerror(errno)));
}

ReadOnlyDir::~ReadOnlyDir()
{
    const QByteArray d = QFile::encodeName(dir_);
    if (mounted_)
        umount2(d.constData(), MNT_DETACH);
    else if (geteuid() != 0)
        chmod(d.constData(), 0755);
}

TinyFs::TinyFs(const QString& dir, int kib) : dir_(dir)
{
    if (!privateMounts(why_))
        return;
    const QByteArray opts = "size=" + QByteArray::number(kib) + "k";
    ok_ = mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, opts.constData()) == 0;
    if (!ok_)
        why_ = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(strerror(errno)));
}

TinyFs::~TinyFs()
{
    // Detaching brings back what the folder held before, which the tmpfs hid but did not change.
    if (ok_)
        umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
}

void spin(int ms)
{
    QTest::qWait(ms);
}

} // namespace testsupport
