// Arbitrary bytes as a sound file: the decoder either reads a sound, at the
// file's rate and converted, or raises its error; nothing else.
#include "Sound.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("click.wav"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    for (const int rate : {44100, 48000}) {
        try {
            audio::SoundFile sound(QFile::encodeName(path).toStdString(), rate, 2);
            if (sound.Frames() == 0)
                abort();
            std::vector<float> out(2 * 4096);
            uint64_t read = 0;
            for (size_t got; (got = sound.Read(out.data(), 4096)) > 0;)
                read += got;
            if (read > sound.Frames())
                abort();
        } catch (const audio::DecodeError&) {
        }
    }
    return 0;
}
