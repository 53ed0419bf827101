// Arbitrary bytes as a sound file: the decoder either gives a sound or raises
// the player's error; nothing else.
#include "Errors.h"
#include "SoundData.h"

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
        const auto sound = platform::DecodeSoundFile(QFile::encodeName(path).toStdString());
        if (sound.Frames() == 0 || sound.channels <= 0 || sound.rate <= 0)
            abort();
        (void)platform::ConvertSound(sound, 48000, 2);
    } catch (const platform::EMCIDeviceError& e) {
        if (e.code() <= 0)
            abort();
    }
    return 0;
}
