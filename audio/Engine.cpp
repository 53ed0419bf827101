#include "Engine.h"

#include <optional>

namespace audio {

Connected ConnectOutput(const std::string& appName)
{
    std::unique_ptr<Output> outputs[] = {MakePulseOutput(appName), MakePortAudioOutput()};
    std::optional<DeviceError> last;
    for (auto& out : outputs) {
        try {
            const Format f = out->Connect();
            return {std::move(out), f};
        } catch (const DeviceError& e) {
            out->Stop();
            last = e;
        }
    }
    throw *last;
}

Engine::Engine(Connector connect, Timing timing) : connect_(std::move(connect)), timing_(timing) {}

Engine::~Engine()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    // A start the worker is inside gives up, rather than waiting for a
    // server that may never answer.
    if (output_)
        output_->Interrupt();
    if (worker_.joinable())
        worker_.join();
    // No callback runs any more: every sound may go.
}

Format Engine::StreamFormat() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

void Engine::connect()
{
    if (output_)
        return;
    audio::Connected c = connect_();
    output_ = std::move(c.output);
    name_ = output_->Name();
    format_ = c.format;
    renderer_.Prepare(format_);
    worker_ = std::thread(&Engine::run, this);
}

void Engine::hand(Sound sound)
{
    Format f = StreamFormat();
    auto loaded = std::make_unique<LoadedSound>();
    loaded->generation = ++generation_;
    loaded->sound = sound.Frames() ? Convert(sound, f.rate, f.channels) : Sound{f.rate, f.channels, {}};
    length_ = loaded->sound.Frames();
    const LoadedSound* unseen = renderer_.Offer(loaded.get());
    held_.push_back(std::move(loaded));
    if (unseen)
        std::erase_if(held_, [&](const auto& s) { return s.get() == unseen; });
    source_ = std::move(sound);
    output_->Wake(); // the old sound stops at once, not after what was written
}

void Engine::service()
{
    // Sounds the callback has let go of.
    const uint64_t taken = renderer_.TakenGeneration();
    while (held_.size() > 1 && held_.front()->generation < taken)
        held_.pop_front();
    // A stream made again in another format gets the sound converted anew.
    const uint64_t changes = formatChanges_.load(std::memory_order_acquire);
    if (changes != formatSeen_) {
        formatSeen_ = changes;
        if (open_) {
            Sound s = std::move(source_);
            hand(std::move(s));
        }
    }
}

void Engine::Open(const std::string& path)
{
    service();
    Sound sound = DecodeFile(path);
    connect();
    formatSeen_ = formatChanges_.load(std::memory_order_acquire);
    hand(std::move(sound));
    open_ = true;
}

void Engine::Close()
{
    service();
    open_ = false;
    if (output_)
        hand(Sound{});
}

bool Engine::post(Command c)
{
    service();
    if (!output_)
        return false;
    c.generation = generation_;
    if (!renderer_.Post(c))
        return false;
    output_->Wake();
    return true;
}

bool Engine::Play(int64_t atNs, bool autoRewind)
{
    if (Lost() || (atNs != 0 && !renderer_.Ready())) {
        service();
        return false;
    }
    return post({.kind = Command::Play, .autoRewind = autoRewind, .atNs = atNs});
}

bool Engine::Cue(int64_t atNs, int64_t periodNs, bool autoRewind)
{
    return post({.kind = Command::Grid, .autoRewind = autoRewind, .atNs = atNs, .periodNs = periodNs});
}

void Engine::Uncue()
{
    post({.kind = Command::NoGrid});
}

void Engine::Stop()
{
    post({.kind = Command::Stop});
}

int64_t Engine::LookAheadNs() const
{
    // An output that does not rewrite renders a request with its next
    // buffer, heard its latency and a buffer later.
    const int64_t reach = output_ ? output_->ReachNs() : 0;
    return reach > 0 ? reach : renderer_.LatencyNs() + 10'000'000;
}

uint64_t Engine::PositionFrames() const
{
    return renderer_.TakenGeneration() == generation_ ? renderer_.PositionFrames() : 0;
}

bool Engine::Playing() const
{
    return renderer_.TakenGeneration() == generation_ && renderer_.Playing();
}

void Engine::run()
{
    // Taken outside our lock: the output calls it under its own.
    const bool told = output_->TellLoss([this] {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            toldLoss_ = true;
        }
        wake_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    bool connected = true; // by the first Open
    const auto pause = [&](std::chrono::milliseconds d) { wake_.wait_for(lock, d, [&] { return quit_; }); };
    const auto died = [&] {
        if (!lost_.exchange(true, std::memory_order_acq_rel))
            losses_.fetch_add(1, std::memory_order_acq_rel);
    };
    while (!quit_) {
        if (!connected) {
            std::optional<Format> f;
            lock.unlock();
            try {
                f = output_->Connect();
            } catch (const DeviceError&) {
                output_->Stop();
            }
            lock.lock();
            if (!f) {
                pause(timing_.retry);
                continue;
            }
            if (f->rate != format_.rate || f->channels != format_.channels) {
                format_ = *f;
                formatChanges_.fetch_add(1, std::memory_order_acq_rel);
            }
            connected = true;
        }
        renderer_.Prepare(format_);
        lock.unlock();
        bool started = false;
        try {
            output_->Start(renderer_);
            started = true;
        } catch (const DeviceError&) {
        }
        lock.lock();
        if (started) {
            while (!quit_ && output_->Alive()) {
                const bool ready = renderer_.Ready();
                if (ready)
                    lost_.store(false, std::memory_order_release);
                // A running stream whose output tells of its loss costs no
                // wake-ups; until it runs, and for the others, a look now and then.
                if (told && ready) {
                    wake_.wait(lock, [&] { return quit_ || toldLoss_; });
                    toldLoss_ = false; // Alive says whether it was this stream's
                } else {
                    pause(timing_.watch);
                }
            }
            if (quit_)
                break;
        }
        died();
        lock.unlock();
        output_->Stop();
        lock.lock();
        connected = false;
        pause(timing_.retry);
    }
    lock.unlock();
    output_->Stop();
}

} // namespace audio
