// Arbitrary bytes as a sound file: the decoder either gives a sound or raises
// its error; nothing else.
#include "Sound.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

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
    try {
        const auto sound = audio::DecodeFile(QFile::encodeName(path).toStdString());
        if (sound.Frames() == 0 || sound.channels <= 0 || sound.rate <= 0)
            abort();
        (void)audio::Convert(sound, 48000, 2);
    } catch (const audio::DecodeError&) {
    }
    return 0;
}
