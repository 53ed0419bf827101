#pragma once
// One output stream on a sound system, behind one interface: the engine
// connects, learns the format, then starts a stream whose own thread calls
// the renderer for every buffer. Nothing here knows what is played.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace audio {

struct Format {
    int rate = 48000;
    int channels = 2; // interleaved 32-bit float
};

// One buffer to fill. The frames the output has asked for so far are its
// sample clock: firstFrame counts every frame rendered before this buffer.
struct Buffer {
    float* samples = nullptr; // frames x channels
    uint32_t frames = 0;
    uint64_t firstFrame = 0;
    // Monotonic time (MonoNs) at which the output asked for this buffer.
    int64_t arrivalNs = 0;
    // The output's own idea of how long after arrivalNs the frame
    // firstFrame + frames is heard; 0 when it has none.
    int64_t latencyNs = 0;
};

// Called on the output's thread: must not block, allocate, lock or log.
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void Render(const Buffer& buffer) noexcept = 0;
};

class DeviceError : public std::runtime_error {
public:
    enum Kind { NoServer, Busy, Failed };
    DeviceError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class Output {
public:
    virtual ~Output() = default;
    // Reaches the sound system and settles the stream's format: a
    // connection, not a stream, so it answers in milliseconds. Raises
    // DeviceError (NoServer) when nothing answers.
    virtual Format Connect() = 0;
    // Makes and starts the stream; the renderer is called from then on until
    // Stop. May take as long as the server does: never on the UI thread.
    // Raises DeviceError.
    virtual void Start(Renderer& renderer) = 0;
    // Stops and frees the stream (and the connection). Safe to call twice.
    virtual void Stop() noexcept = 0;
    // False once the server went away or the stream failed.
    virtual bool Alive() const noexcept = 0;
    // An output that can tell when it stops being Alive keeps `told`, calls
    // it then from its own thread (never from the render callback, and not
    // for a Stop), and returns true; the others are looked at now and then.
    virtual bool TellLoss(const std::function<void()>& /*told*/) { return false; }
    virtual const char* Name() const noexcept = 0;
};

// The sound server's own protocol (PulseAudio, and PipeWire through
// pipewire-pulse).
std::unique_ptr<Output> MakePulseOutput(const std::string& appName);
// Wherever no such server answers: ALSA, WASAPI, Core Audio.
std::unique_ptr<Output> MakePortAudioOutput();

} // namespace audio
