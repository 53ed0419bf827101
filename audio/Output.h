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
    // The last buffer of what the server asked for at arrivalNs: the
    // request is whole without waiting for the next.
    bool whole = false;
    // Frames written before and not heard yet, rendered again because the
    // plan changed: not a request of the server's, so no timing in it.
    bool rewritten = false;
    // The output rewrites what the UI asks for as soon as it is woken: the
    // renderer leaves new commands to that rewrite.
    bool rewritesOnWake = false;
};

// Called on the output's thread: must not block, allocate, lock or log.
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void Render(const Buffer& buffer) noexcept = 0;
    // For an output that can replace what it has written: takes what the UI
    // has asked for since the last buffer, and says from which frame (not
    // before `earliest`) the written sound no longer matches it; NoRewrite
    // when it all still does. `heard`: the frame heard now, by the server.
    virtual uint64_t RewriteFrom(uint64_t /*earliest*/, uint64_t /*heard*/) noexcept { return NoRewrite; }
    // For the same: what is written from a frame not before `earliest` on is
    // given up, and the next frames rendered follow on from there; says from
    // which, NoRewrite when nothing written lies there.
    virtual uint64_t CutFrom(uint64_t /*earliest*/) noexcept { return NoRewrite; }
    // The stream now plays on another device. Its latency is measured
    // again, unless the server's reports leave the device out (PipeWire's
    // say only what its own buffer holds, which a move does not change, and
    // stay as they were while the new device plays a few ms later): then
    // the latency is kept, and the new device's rhythm of requests alone
    // says where the stream now plays. `atNs`: when the output was told
    // (monotonic); what was heard before then played on the old device.
    virtual void Moved(bool latencyKept, int64_t atNs) noexcept
    {
        (void)latencyKept;
        (void)atNs;
    }
    // After a Render: the renderer's own plan moved under what is written
    // (a move placed the beat afresh), and an output that rewrites is to do
    // so as when the UI wakes it.
    virtual bool RewriteWanted() const noexcept { return false; }
    static constexpr uint64_t NoRewrite = ~uint64_t(0);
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
    // it then from its own thread (not for a Stop), and returns true; the
    // others are looked at now and then.
    virtual bool TellLoss(const std::function<void()>& /*told*/) { return false; }
    // Any thread, never blocks: what the renderer plays has changed, and an
    // output that writes ahead rewrites the part not heard yet
    // (Renderer::RewriteFrom). The others play the change from their next
    // buffer, which their small buffers keep near.
    virtual void Wake() noexcept {}
    // How soon after now a click asked for now can still be placed on its
    // own frame, for an output that rewrites; 0 for the others.
    virtual int64_t ReachNs() const noexcept { return 0; }
    // From another thread: a Connect or Start under way gives up soon.
    virtual void Interrupt() noexcept {}
    virtual const char* Name() const noexcept = 0;
};

// The sound server's own protocol (PulseAudio, and PipeWire through
// pipewire-pulse).
std::unique_ptr<Output> MakePulseOutput(const std::string& appName);
// Wherever no such server answers: ALSA, WASAPI, Core Audio.
std::unique_ptr<Output> MakePortAudioOutput();

} // namespace audio
