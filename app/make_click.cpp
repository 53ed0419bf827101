// Writes the default click: a short, dry tick, mono 16-bit PCM, whose attack
// is on the very first sample so that it sounds exactly on the beat.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.wav\n", argv[0]);
        return 2;
    }
    constexpr int rate = 48000;
    constexpr int frames = rate * 30 / 1000;
    constexpr double pi = 3.14159265358979323846;
    std::vector<short> pcm(frames);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double body = 0.6 * std::cos(2 * pi * 2000 * t) + 0.3 * std::cos(2 * pi * 3300 * t);
        const double decay = std::exp(-t / 0.004);
        const double tail = i > frames - 48 ? double(frames - i) / 48 : 1.0; // no step at the end
        pcm[i] = static_cast<short>(std::lround(32767 * 0.9 * body * decay * tail));
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(argv[1], SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const bool ok = sf_writef_short(f, pcm.data(), frames) == frames;
    sf_close(f);
    return ok ? 0 : 1;
}
