#pragma once
// Helpers shared by the tests: the real sound server's null sink recorded
// with parec, message boxes answered as a user would, sound files made to
// measure, and the folder the window reads its files from.
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace testsupport {

// Fails the test when the private sound server is not there.
#define REQUIRE_SOUND_SERVER()                                                                                         \
    do {                                                                                                               \
        if (qEnvironmentVariableIsEmpty("METRONOME_TEST_SINK"))                                                        \
            QFAIL("no private sound server: run the tests through scripts/with-test-env.sh");                          \
    } while (0)

// Answers every message box that opens (its first button) and keeps its
// title and text.
class MessageBoxCatcher : public QObject {
public:
    MessageBoxCatcher();
    QStringList texts;
    QStringList titles;
    // Whether a box was open while the given check ran.
    std::function<void()> whileOpen;

private:
    QTimer poll_;
};

// Records the null sink's monitor into a raw mono 16-bit file at 48 kHz.
class SinkRecorder {
public:
    SinkRecorder();
    ~SinkRecorder();
    void start();
    void stop();
    // Clicks found by tools/onsets.py: clicks, mean_interval_ms, stdev_ms,
    // max_dev_ms, onsets (in samples).
    QJsonObject analyse(double periodMs = 0) const;
    QString path() const { return dir_.filePath("rec.raw"); }

private:
    QTemporaryDir dir_;
    QProcess parec_;
};

// A mono 16-bit tone of the given length whose attack is on its first sample.
void writeTone(const QString& path, int ms, int rate = 48000, int channels = 1);
void writeBytes(const QString& path, const QByteArray& bytes);

// The folder of the running test executable, where the window looks.
QString programDir();
void installDefaultWav();
void cleanProgramDir();
QByteArray readFile(const QString& path);

// Makes a folder read-only for this process, also for root (who ignores
// permission bits): a read-only bind mount in a private mount namespace.
// ok() is false, with why(), where the machine allows neither.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const QString& dir);
    ~ReadOnlyDir();
    bool ok() const { return ok_; }
    QString why() const { return why_; }

private:
    QString dir_;
    bool mounted_ = false;
    bool ok_ = false;
    QString why_;
};

// A tiny filesystem of the given size mounted on dir for this process.
class TinyFs {
public:
    TinyFs(const QString& dir, int kib);
    ~TinyFs();
    bool ok() const { return ok_; }
    QString why() const { return why_; }

private:
    QString dir_;
    bool ok_ = false;
    QString why_;
};

// Runs the event loop for the given time.
void spin(int ms);

} // namespace testsupport
