// The profile-file layer: reading one entry as the settings file holds it,
// and writing it while every other byte of the file stays as it was.
#include "Errors.h"
#include "IniFile.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>
#include <clocale>
#include <csignal>
#include <cstdio>

using platform::TIniFile;
using namespace testsupport;

namespace {
// Handed to ReadString as the default. No test file holds this text as a value, so getting it back
// means the entry was not found, which an empty value must not look like.
const std::string Def = "<default>";
// Literal bytes, NULs and all.
template <size_t N> QByteArray bytes(const char (&s)[N])
{
    // N counts the literal's closing NUL, hence N - 1. The length is passed along because a plain
    // char pointer would stop at the first NUL: "ab\0cd" has N = 6 and gives 5 bytes.
    return QByteArray(s, int(N - 1));
}
QByteArray bytes(const std::string& s)
{
    return QByteArray::fromStdString(s);
}
} // namespace

// One temporary folder serves all the tests, and the settings file in it is removed before each.
// Every read and write goes through a TIniFile made for that one call, so what a test reads back
// comes from the file and not from an object that remembers the write.
class TestIniFile : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;
    QString ini() const { return tmp.filePath("kelvra.ini"); }

private slots:
    // Qt Test calls this before each data row too, so a row starts without a settings file unless
    // it writes one.
    void init() { QFile::remove(ini()); }

    void missingFileReadsDefaultAndCreatesNothing()
    {
        QCOMPARE(TIniFile(ini()).ReadString("Metronome", "wav", Def), Def);
        QVERIFY(!QFile::exists(ini()));
    }

    void read_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << bytes("[Metronome]\nwav=/a/b.wav\n") << bytes("/a/b.wav");
        // The default stands in for a missing entry only; one that is there with nothing after the
        // equals sign reads as empty.
        QTest::newRow("empty value is not the default") << bytes("[Metronome]\nwav=\n") << bytes("");
        // Blanks go from inside the brackets, around the key and at both ends of the value, with
        // the CR; the one within "/x y.wav" belongs to the value and stays.
        QTest::newRow("names in any case, blanks around")
            << bytes("[ metronome ]\r\n  WAV =  /x y.wav \r\n") << bytes("/x y.wav");
        QTest::newRow("CR LF") << bytes("[Metronome]\r\nwav=c.wav\r\n") << bytes("c.wav");
        QTest::newRow("no final line end") << bytes("[Metronome]\nwav=e.wav") << bytes("e.wav");
        QTest::newRow("byte-order mark") << bytes("\xEF\xBB\xBF[Metronome]\nwav=bom.wav\n") << bytes("bom.wav");
        QTest::newRow("section twice: the first counts")
            << bytes("[Metronome]\nwav=1\n[Metronome]\nwav=2\n") << bytes("1");
        QTest::newRow("key twice: the first counts") << bytes("[Metronome]\nwav=1\nwav=2\n") << bytes("1");
        QTest::newRow("key in another section") << bytes("[Other]\nwav=x\n[Metronome]\nk=1\n") << bytes(Def);
        QTest::newRow("key outside any section") << bytes("wav=x\n") << bytes(Def);
        // Without its closing bracket the line opens no section, so the key below it counts as
        // outside any.
        QTest::newRow("header without its bracket") << bytes("[Metronome\nwav=x\n") << bytes(Def);
        QTest::newRow("comment line") << bytes("[Metronome]\n;wav=x\n") << bytes(Def);
        QTest::newRow("non-UTF-8 path") << bytes("[Metronome]\nwav=/tmp/\xff\xfe.wav\n") << bytes("/tmp/\xff\xfe.wav");
        QTest::newRow("NUL ends the value") << bytes("[Metronome]\nwav=ab\0cd\n") << bytes("ab");
        QTest::newRow("binary garbage") << bytes("\x00\x01[\xff]\n=\x80\x81\n") << bytes(Def);
        // A value reads as 2047 bytes at most. This row is one byte over that limit, the next one
        // far over it, and both must give the same length.
        QTest::newRow("2048 characters cut to 2047") << "[Metronome]\nwav=" + QByteArray(2048, 'p') + "\n"
                                                     << QByteArray(2047, 'p');
        QTest::newRow("100000-character line") << "[Metronome]\nwav=" + QByteArray(100000, 'q') + "\n"
                                               << QByteArray(2047, 'q');
        // The filler is a single line of 10,485,760 bytes, and the section after it must still be
        // found.
        QTest::newRow("10 MB file") << QByteArray(10 << 20, 'z') + "\n[Metronome]\nwav=big.wav\n" << bytes("big.wav");
    }
    void read()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        writeBytes(ini(), file);
        QCOMPARE(QByteArray::fromStdString(TIniFile(ini()).ReadString("Metronome", "wav", Def)), expected);
    }

    void write_data()
    {
        // Tells a missing file from an empty one, since "before" is empty in both rows.
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("no file") << false << QByteArray() << bytes("[Metronome]\nwav=NEW\n");
        QTest::newRow("replaces the value only") << true << bytes("; kept\n[Metronome]\nwav=old\n\n[Z]\nz=1")
                                                 << bytes("; kept\n[Metronome]\nwav=NEW\n\n[Z]\nz=1");
        // The entry's line is written anew, with the key as the caller spells it and no blanks,
        // but it keeps its own CR LF. The header's spelling and the LF of the line below are not
        // touched.
        QTest::newRow("keeps the line end of the entry")
            << true << bytes("[metronome]\n  WAV = old  \r\nx=1\n") << bytes("[metronome]\nwav=NEW\r\nx=1\n");
        // The new key goes straight after "other=1", ahead of the blank line, so that the gap
        // before the next section stays where it was.
        QTest::newRow("adds the key after the section's last line")
            << true << bytes("[Metronome]\nother=1\n\n[Z]\n") << bytes("[Metronome]\nother=1\nwav=NEW\n\n[Z]\n");
        QTest::newRow("adds the section in the file's line ends")
            << true << bytes("[Other]\r\nk=v\r\n") << bytes("[Other]\r\nk=v\r\n[Metronome]\r\nwav=NEW\r\n");
        // The last line first gets the line end it lacks; otherwise the file would read
        // "a=1[Metronome]" and the new header would be lost in a value.
        QTest::newRow("no final line end") << true << bytes("[A]\na=1") << bytes("[A]\na=1\n[Metronome]\nwav=NEW\n");
        // Writing must choose the same section as reading, the first; with the second one changed,
        // the read at the end of the test would still give "a".
        QTest::newRow("section twice: the first is written")
            << true << bytes("[Metronome]\nwav=a\n[Metronome]\nwav=b\n")
            << bytes("[Metronome]\nwav=NEW\n[Metronome]\nwav=b\n");
        QTest::newRow("byte-order mark kept")
            << true << bytes("\xEF\xBB\xBF[Metronome]\nwav=a\n") << bytes("\xEF\xBB\xBF[Metronome]\nwav=NEW\n");
        // The unclosed header is no section here either, so its "wav=x" is left alone and a proper
        // section is added at the end.
        QTest::newRow("garbage kept") << true << bytes("\x00\x01\xff\n[Metronome\nwav=x\n")
                                      << bytes("\x00\x01\xff\n[Metronome\nwav=x\n[Metronome]\nwav=NEW\n");
        QTest::newRow("empty file") << true << QByteArray() << bytes("[Metronome]\nwav=NEW\n");
    }
    void write()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        if (exists)
            writeBytes(ini(), before);
        TIniFile(ini()).WriteString("Metronome", "wav", "NEW");
        QCOMPARE(readFile(ini()), after);
        // Read back as well, since the right bytes are of use only if the reader finds the same
        // entry the writer chose.
        QCOMPARE(TIniFile(ini()).ReadString("Metronome", "wav", Def), std::string("NEW"));
    }

    // Blanks at the ends are kept through the file, in quotes; a value that
    // needs none is written as it always was.
    void valueKeptExactly_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("plain") << bytes("/a/b.wav") << bytes("wav=/a/b.wav");
        QTest::newRow("a space at the end") << bytes("/a/b.wav ") << bytes("wav=\"/a/b.wav \"");
        QTest::newRow("a tab at the end") << bytes("/a/b\t") << bytes("wav=\"/a/b\t\"");
        QTest::newRow("a space first") << bytes(" /a") << bytes("wav=\" /a\"");
        // A value with quotes of its own gets a second pair. The reader takes one pair off, so
        // without the added one "/a" would come back bare.
        QTest::newRow("in quotes already") << bytes("\"/a\"") << bytes("wav=\"\"/a\"\"");
        // A single quote makes no pair for the reader to take off, so nothing is added.
        QTest::newRow("one quote") << bytes("\"/a") << bytes("wav=\"/a");
    }
    void valueKeptExactly()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, line);
        TIniFile(ini()).WriteString("Metronome", "wav", value.toStdString());
        QCOMPARE(readFile(ini()), "[Metronome]\n" + line + "\n");
        QCOMPARE(QByteArray::fromStdString(TIniFile(ini()).ReadString("Metronome", "wav", Def)), value);
    }

    void nonUtf8ValueRoundTrips()
    {
        // These bytes are not valid UTF-8, so a trip through QString as UTF-8 anywhere on the way
        // would change them. The path is never opened and need not exist.
        const std::string path = "/tmp/caf\xe9/\xff\xfe click.wav";
        TIniFile(ini()).WriteString("Metronome", "wav", path);
        QCOMPARE(TIniFile(ini()).ReadString("Metronome", "wav", Def), path);
    }

    // A picked file's path is kept as the local 8-bit encoding of its name
    // (QFile::encodeName). Round trip: the settings file holds exactly those
    // bytes, they read back unchanged, decode to the name picked, and open
    // that very file. On Linux Qt 6 takes names as UTF-8 whatever the locale
    // (on Windows they are the ANSI code page: the click player's test under
    // Wine has that side).
    void nonAsciiPathRoundTrips_data()
    {
        QTest::addColumn<QByteArray>("locale");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("stored");
        for (const char* locale : {"C.UTF-8", "C"}) {
            const QByteArray l(locale);
            QTest::addRow("%s: é and ß in the name", locale)
                << l << QStringLiteral("clé de sol ß.wav") << bytes("cl\xc3\xa9 de sol \xc3\x9f.wav");
            // The expected literal is split after \x9f because the "e" that follows is a hex digit
            // and would be read as part of the escape.
            QTest::addRow("%s: in the folders too", locale) << l << QStringLiteral("Straße/Café/é.wav")
                                                            << bytes("Stra\xc3\x9f"
                                                                     "e/Caf\xc3\xa9/\xc3\xa9.wav");
        }
    }
    void nonAsciiPathRoundTrips()
    {
        QFETCH(QByteArray, locale);
        QFETCH(QString, name);
        QFETCH(QByteArray, stored);
        // Copied into a string, because a later setlocale call may overwrite the text the returned
        // pointer leads to.
        const std::string was = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, locale.constData()))
            QSKIP("locale not installed here");
        // A failed check returns from the function early; the guard puts the locale back then too,
        // so the tests that follow do not run under this row's.
        const auto restore = qScopeGuard([&] { std::setlocale(LC_ALL, was.c_str()); });
        const QString path = tmp.filePath(name);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        writeBytes(path, "sound");
        const std::string picked = QFile::encodeName(path).toStdString();
        TIniFile(ini()).WriteString("Metronome", "wav", picked);
        // The name is compared with bytes spelled out in the row, not with encodeName's own
        // result, so a change in that encoding would show here.
        QCOMPARE(readFile(ini()), "[Metronome]\nwav=" + QFile::encodeName(tmp.path()) + "/" + stored + "\n");
        const std::string back = TIniFile(ini()).ReadString("Metronome", "wav", Def);
        QCOMPARE(back, picked);
        QCOMPARE(QFile::decodeName(QByteArray::fromStdString(back)), path);
        // Opened through the C library with the bytes as read, so that no decoding by Qt can make
        // up for a wrong name.
        std::FILE* f = std::fopen(back.c_str(), "rb");
        QVERIFY2(f, back.c_str());
        std::fclose(f);
    }

    void permissionsKept()
    {
        writeBytes(ini(), "[Metronome]\nwav=a\n");
        // On Unix, Qt reports the rights of the owner and those of the current user as separate
        // flags, so both are named for the comparison to hold. Group and others get nothing: a
        // write that puts a new file in the old one's place has to carry this over.
        const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
        QVERIFY(QFile::setPermissions(ini(), mode));
        TIniFile(ini()).WriteString("Metronome", "wav", "b");
        QCOMPARE(QFile::permissions(ini()), mode);
    }

    void lineBreakRefused_data()
    {
        QTest::addColumn<QByteArray>("value");
        // Written as it is, this value would end its line and add a section of its own to the
        // file.
        QTest::newRow("LF") << bytes("/a\n[Evil]\nx=1");
        QTest::newRow("CR") << bytes("/a\rb");
        // Reading stops at a NUL, so this value would come back as "/a"; it is refused instead of
        // being cut silently.
        QTest::newRow("NUL") << bytes("/a\0b");
    }
    void lineBreakRefused()
    {
        QFETCH(QByteArray, value);
        const QByteArray before = "[Metronome]\nwav=old\n";
        writeBytes(ini(), before);
        try {
            TIniFile(ini()).WriteString("Metronome", "wav", value.toStdString());
            QFAIL("accepted");
        } catch (const platform::EIniFileException& e) {
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("saut de ligne")));
        }
        // The refusal must come before anything is written: the old entry is still there, byte for
        // byte.
        QCOMPARE(readFile(ini()), before);
    }

    void refusedWrite_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("read-only folder") << QStringLiteral("ro");
        QTest::newRow("full disk") << QStringLiteral("full");
    }
    void refusedWrite()
    {
        QFETCH(QString, where);
        QTemporaryDir dir;
        const QString file = dir.filePath("kelvra.ini");
        const QByteArray before = "[Other]\nk=v\n[Metronome]\nwav=old\n";
        // Declared after dir and so destroyed before it, which means both are gone by the time
        // QTemporaryDir removes the folder.
        std::unique_ptr<ReadOnlyDir> ro;
        std::unique_ptr<TinyFs> tiny;
        if (where == "ro") {
            writeBytes(file, before);
            // The file has to be written first, as nothing can be created here once the folder is
            // read-only.
            ro = std::make_unique<ReadOnlyDir>(dir.path());
            if (!ro->ok())
                QSKIP(qPrintable(ro->why()));
        } else {
            tiny = std::make_unique<TinyFs>(dir.path(), 8);
            if (!tiny->ok())
                QSKIP(qPrintable(tiny->why()));
            // Here the order is the other way round: the file goes in once TinyFs is set up, and
            // before the filler takes the room that is left.
            writeBytes(file, before);
            QFile filler(dir.filePath("filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            // The flush after each piece matters: QFile buffers, so write alone could go on
            // reporting 512 bytes after the disk is full.
            while (filler.write(QByteArray(512, 'f')) == 512 && filler.flush())
                ;
        }
        // Checks the set-up itself, so that a file already damaged by it is not blamed on the
        // refused write.
        const QByteArray onDisk = readFile(file);
        QCOMPARE(onDisk, before);
        try {
            // The value grows from 3 bytes to 3000, and the whole file from 32 bytes to 3029.
            TIniFile(file).WriteString("Metronome", "wav", std::string(3000, 'n'));
            QFAIL("the write was not refused");
        } catch (const platform::EIniFileException& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Impossible d'écrire dans ") + file);
        }
        QCOMPARE(readFile(file), before);
    }

    // A writer killed at random moments leaves the old value or the new one,
    // complete, and every other line as it was.
    void writesSurviveSigkill()
    {
        const QByteArray head = "; kept\n[Window]\nx=1\n\n[Metronome]\n", tail = "\nother=2\n[Z]\nz=3\n";
        writeBytes(ini(), head + "wav=start" + tail);
        // The only values accepted after a kill. Their lengths differ, so a shorter value written
        // over a longer one in place would leave a mixture that matches none of them.
        const QList<QByteArray> values{"start", QByteArray(1500, 'a'), QByteArray(900, 'b')};
        QRandomGenerator rng(42);
        QSet<QByteArray> seen;
        // The file is not reset between rounds: each writer starts from what the last kill left
        // behind.
        for (int round = 0; round < 40; ++round) {
            QProcess writer;
            writer.start(programDir() + "/ini_writer", {ini()});
            QVERIFY(writer.waitForStarted());
            QVERIFY(writer.waitForReadyRead(30000)); // it has begun writing
            // Between 2 ms and just under 32 ms. The seed is fixed, so the delays are the same in
            // every run, though where in a write the kill lands still varies.
            QThread::usleep(2000 + rng.bounded(30000));
            ::kill(pid_t(writer.processId()), SIGKILL);
            // The file is read only once the process is gone, so it can no longer change under the
            // checks.
            writer.waitForFinished();
            const QByteArray now = readFile(ini());
            QVERIFY2(now.startsWith(head + "wav=") && now.endsWith(tail), now.left(80).constData());
            // What lies between "wav=", 4 bytes, and the tail. With "start" in the file, 5 bytes
            // are left.
            const QByteArray value = now.mid(head.size() + 4, now.size() - head.size() - 4 - tail.size());
            QVERIFY2(values.contains(value), qPrintable(QString("a torn value of %1 bytes").arg(value.size())));
            seen << value;
        }
        QVERIFY(seen.size() >= 2); // the kills did land between writes
    }
};

QTEST_MAIN(TestIniFile)
#include "tst_inifile.moc"
