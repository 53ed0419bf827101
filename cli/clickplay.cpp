// clickplay [SOUNDFILE] BPM COUNT: COUNT beats at BPM through the engine's
// output, each click on its beat's own sample, then exit 0. Without
// SOUNDFILE, the click named in the settings file beside the program, else
// its default.wav. A file that is no sound, or no output at all: the media
// player's own text on stderr and exit 1, as the program's start-up ends.
#include "BeatClock.h"
#include "Engine.h"
#include "IniText.h"
#include "MciErrors.h"
#include "MonoClock.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr const char* Usage = "usage: clickplay [SOUNDFILE] BPM COUNT\n";
// Long enough for a slow output's first stream on a loaded machine.
constexpr auto StartDeadline = std::chrono::seconds(20);
// Past the cue, the first beat is due this much after the engine could
// place it: a command line is not in a hurry.
constexpr int64_t FirstBeatMarginNs = 100'000'000;
// After the last beat's due time: its click sounds.
constexpr int64_t UncueAfterNs = 5'000'000;

std::optional<int> wholeNumber(std::string_view s, int lo, int hi)
{
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

#ifdef _WIN32
std::string convert(const std::string& s, UINT from, UINT to)
{
    const int n = ::MultiByteToWideChar(from, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0)
        return s;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(from, 0, s.data(), static_cast<int>(s.size()), wide.data(), n);
    const int m = ::WideCharToMultiByte(to, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(m, 0)), '\0');
    ::WideCharToMultiByte(to, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

// The program's paths are bytes in the ANSI code page (its command line and
// its settings file); the console is told to take UTF-8.
std::string shown(const std::string& detail)
{
    return convert(detail, CP_ACP, CP_UTF8);
}

std::filesystem::path programDirectory()
{
    std::wstring name(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(n);
    return std::filesystem::path(name).parent_path();
}

// In the ANSI code page, as the engine takes it.
std::string programBytes(const std::filesystem::path& p)
{
    const std::wstring& w = p.native();
    const int n = ::WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}
#else
std::string shown(const std::string& detail)
{
    return detail;
}

std::filesystem::path programDirectory()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::string programBytes(const std::filesystem::path& p)
{
    return p.native();
}
#endif

// As the program's start-up does: the settings file's entry, else the
// default click beside the program.
std::string soundFromSettings()
{
    const auto dir = programDirectory();
    std::ifstream in(dir / "kelvra.ini", std::ios::binary);
    if (in) {
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto value = platform::ini::Value(data, "Metronome", "wav"))
            return *value;
    }
    return programBytes(dir / "default.wav");
}

int fail(int code, const std::string& detail)
{
    const std::string text = platform::MciErrorReport(code, shown(detail)) + "\n";
    std::fputs(text.c_str(), stderr);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
#ifdef _WIN32
    ::SetConsoleOutputCP(CP_UTF8);
#endif
    if (argc != 3 && argc != 4) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const int at = argc - 2;
    const auto bpm = wholeNumber(argv[at], core::MinTempo, core::MaxTempo);
    const auto count = wholeNumber(argv[at + 1], 1, 1'000'000);
    if (!bpm || !count) {
        std::fprintf(stderr, "clickplay: BPM is a whole number from %d to %d, COUNT one from 1 on\n%s", core::MinTempo,
                     core::MaxTempo, Usage);
        return 2;
    }
    const std::string path = argc == 4 ? std::string(argv[1]) : soundFromSettings();

    audio::Engine engine([] { return audio::ConnectOutput("clickplay"); });
    try {
        engine.Open(path);
    } catch (const audio::DecodeError& e) {
        return fail(platform::MciCodeOf(e.kind()), e.what());
    } catch (const audio::DeviceError& e) {
        return fail(platform::MciCodeOf(e.kind()), e.what());
    }

    // The stream runs, its latency measured, and the sound is in.
    const auto deadline = std::chrono::steady_clock::now() + StartDeadline;
    while (!engine.Running() || engine.Loading()) {
        if (!engine.Connecting())
            if (const auto failure = engine.ConnectFailure())
                return fail(platform::MciCodeOf(failure->kind()), failure->what());
        if (std::chrono::steady_clock::now() > deadline)
            return fail(platform::MciNoAudioDevice, std::string(engine.OutputName()) + ": no stream");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const int64_t period = int64_t(core::PeriodForTempo(*bpm)) * 1'000'000;
    const uint64_t before = engine.Starts();
    const int64_t now = audio::MonoNs();
    const int64_t first = now + engine.LookAheadNs() + FirstBeatMarginNs;
    if (!engine.Cue(first, period))
        return fail(platform::MciNoAudioDevice, engine.OutputName() + ": the beat was not taken");
    std::printf("%s: %d beats at %d BPM, the first in %.3f ms; latency %.3f ms\n", engine.OutputName().c_str(), *count,
                *bpm, double(first - now) / 1e6, double(engine.LatencyNs()) / 1e6);
    std::fflush(stdout);

    // The grid goes on by itself: it is taken back once the last beat is
    // heard (an output that writes ahead takes back what is not heard yet),
    // long before the next is placed.
    const int64_t last = first + int64_t(*count - 1) * period;
    while (engine.Starts() - before < uint64_t(*count) || audio::MonoNs() < last + UncueAfterNs) {
        if (audio::MonoNs() > last + period / 2)
            break; // a lost stream: what was heard is what there is
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.Uncue();
    const audio::Format f = engine.StreamFormat();
    const int64_t sounding = f.rate > 0 ? int64_t(engine.LengthFrames() * 1'000'000'000 / uint64_t(f.rate)) : 0;
    std::this_thread::sleep_until(audio::MonoClock::time_point(
        std::chrono::nanoseconds(std::max(last, audio::MonoNs()) + std::min(sounding, period) + engine.LatencyNs())));
    const uint64_t heard = engine.Starts() - before;
    if (heard != uint64_t(*count)) {
        std::fprintf(stderr, "clickplay: %llu of %d beats started\n", static_cast<unsigned long long>(heard), *count);
        return 1;
    }
    return 0;
}
