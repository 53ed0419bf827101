// Stand-in until the sound server's own output is built: it never connects,
// so the engine goes on to PortAudio.
#include "Output.h"

namespace audio {

namespace {

class NoPulseOutput final : public Output {
public:
    Format Connect() override { throw DeviceError(DeviceError::NoServer, "no native output in this build"); }
    void Start(Renderer&) override { throw DeviceError(DeviceError::NoServer, "no native output in this build"); }
    void Stop() noexcept override {}
    bool Alive() const noexcept override { return false; }
    const char* Name() const noexcept override { return "pulse (absent)"; }
};

} // namespace

std::unique_ptr<Output> MakePulseOutput(const std::string&)
{
    return std::make_unique<NoPulseOutput>();
}

} // namespace audio
