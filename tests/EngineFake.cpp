/*
 * Writes the engine tests' sounds as float WAV files through libsndfile, which keeps levels
 * unrounded.
 */
#include "EngineFake.h"

#include <sndfile.h>

namespace audio::fake {
// A failed open fails the test but returns only from here; the caller runs on.
void writeLevel(const QString& path, int frames, float level, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    QVERIFY2(f, sf_strerror(nullptr));
    std::vector<float> s(static_cast<size_t>(frames), level);
    sf_writef_float(f, s.data(), frames);
    sf_close(f);
}
} // namespace audio::fake
