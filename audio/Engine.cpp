#include "Engine.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace audio {

namespace {
// Commands kept for a sound being read; a handful in normal use.
constexpr size_t MaxWaiting = 64;
} // namespace

Connected ConnectOutput([[maybe_unused]] const std::string& appName)
{
#if METRONOME_HAVE_PULSE
    auto server = MakePulseOutput(appName);
    try {
        const Format f = server->Connect();
        return {std::move(server), f};
    } catch (const DeviceError&) {
        server->Stop();
    }
#endif
    return {MakePortAudioOutput(), Format{}, false};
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
    // No callback runs any more: every sound may go, once its reader stopped
    // (one waiting to hand over finds nothing to hand).
    std::vector<std::unique_ptr<LoadedSound>> sounds;
    {
        std::lock_guard<std::mutex> lock(handMutex_);
        retire(std::move(loading_));
        for (auto& s : held_)
            retire(std::move(s));
        held_.clear();
        sounds = std::move(retired_);
    }
    sounds.clear();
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
    firstConnected_ = c.connected;
    connecting_.store(!c.connected, std::memory_order_release);
    renderer_.Prepare(format_);
    worker_ = std::thread(&Engine::run, this);
}

void Engine::load(const std::string& path)
{
    const Format f = StreamFormat();
    auto sound = std::make_unique<LoadedSound>(path, f.rate, f.channels);
    const LoadedSound* s = sound.get();
    // Taken before the reader starts: it hands over under the same lock.
    std::lock_guard<std::mutex> lock(handMutex_);
    try {
        sound->Start([this, s] { handOver(s); });
    } catch (const std::system_error& e) {
        throw DecodeError(DecodeError::NoMemory, path + " (" + e.what() + ")");
    }
    retire(std::move(loading_));
    waiting_.clear();
    length_ = sound->Frames();
    loading_ = std::move(sound);
}

void Engine::handOver(const LoadedSound* sound)
{
    std::lock_guard<std::mutex> lock(handMutex_);
    if (loading_.get() != sound)
        return; // another one was opened since, or the player closed
    offer(std::move(loading_));
    for (Command c : waiting_) {
        c.generation = generation_.load(std::memory_order_relaxed);
        renderer_.Post(c);
    }
    if (!waiting_.empty())
        output_->Wake();
    waiting_.clear();
}

void Engine::offer(std::unique_ptr<LoadedSound> sound)
{
    // Counted only here: every command after it names a sound the callback gets.
    sound->generation = generation_.load(std::memory_order_relaxed) + 1;
    generation_.store(sound->generation, std::memory_order_relaxed);
    const LoadedSound* unseen = renderer_.Offer(sound.get());
    held_.push_back(std::move(sound));
    output_->Wake(); // the old sound stops at once, not after what was written
    if (!unseen)
        return;
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& s) { return s.get() == unseen; });
    if (it != held_.end()) {
        retire(std::move(*it));
        held_.erase(it);
    }
}

void Engine::retire(std::unique_ptr<LoadedSound> sound)
{
    // Freed on the UI thread once its reader has ended, never waited for.
    if (!sound)
        return;
    sound->Cancel();
    retired_.push_back(std::move(sound));
}

void Engine::service()
{
    std::vector<std::unique_ptr<LoadedSound>> done;
    {
        std::lock_guard<std::mutex> lock(handMutex_);
        // Sounds the callback has let go of.
        const uint64_t taken = renderer_.TakenGeneration();
        while (held_.size() > 1 && held_.front()->generation < taken) {
            retire(std::move(held_.front()));
            held_.pop_front();
        }
        for (auto& s : retired_)
            if (s->Finished())
                done.push_back(std::move(s));
        std::erase(retired_, nullptr);
    }
    // A stream made again in another format gets the sound read anew; should
    // the file fail now, the one it has plays on, its channels mapped.
    const uint64_t changes = formatChanges_.load(std::memory_order_acquire);
    if (changes != formatSeen_) {
        formatSeen_ = changes;
        if (open_) {
            try {
                load(path_);
            } catch (const std::exception&) {
            }
        }
    }
}

void Engine::Open(const std::string& path)
{
    service();
    try {
        // The file is judged before the sound server: the first time, at the
        // format a stream most often has.
        if (!output_)
            SoundFile(path, Format{}.rate, Format{}.channels);
        connect();
        formatSeen_ = formatChanges_.load(std::memory_order_acquire);
        load(path);
    } catch (const std::bad_alloc&) {
        throw DecodeError(DecodeError::NoMemory, path);
    }
    path_ = path;
    open_ = true;
}

std::optional<DeviceError> Engine::ConnectFailure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

bool Engine::Loading() const
{
    std::lock_guard<std::mutex> lock(handMutex_);
    return loading_ != nullptr;
}

size_t Engine::SoundsHeld() const
{
    std::lock_guard<std::mutex> lock(handMutex_);
    return held_.size();
}

void Engine::Close()
{
    service();
    open_ = false;
    if (!output_)
        return;
    auto silence = std::make_unique<LoadedSound>();
    std::lock_guard<std::mutex> lock(handMutex_);
    retire(std::move(loading_));
    waiting_.clear();
    length_ = 0;
    offer(std::move(silence));
}

bool Engine::post(Command c)
{
    service();
    if (!output_)
        return false;
    std::lock_guard<std::mutex> lock(handMutex_);
    if (loading_) { // handed on with the sound
        if (waiting_.size() >= MaxWaiting)
            return false;
        waiting_.push_back(c);
        return true;
    }
    c.generation = generation_.load(std::memory_order_relaxed);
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
    std::lock_guard<std::mutex> lock(handMutex_);
    return !loading_ && renderer_.TakenGeneration() == generation_.load(std::memory_order_relaxed)
               ? renderer_.PositionFrames()
               : 0;
}

bool Engine::Playing() const
{
    std::lock_guard<std::mutex> lock(handMutex_);
    if (loading_)
        return std::any_of(waiting_.begin(), waiting_.end(), [](const Command& c) { return c.kind == Command::Play; });
    return renderer_.TakenGeneration() == generation_.load(std::memory_order_relaxed) && renderer_.Playing();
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
    bool connected = firstConnected_; // by the first Open, or by this thread
    bool prepared = true;             // by the first Open: what was posted since stays
    const auto pause = [&](std::chrono::milliseconds d) { wake_.wait_for(lock, d, [&] { return quit_; }); };
    const auto died = [&] {
        if (!lost_.exchange(true, std::memory_order_acq_rel))
            losses_.fetch_add(1, std::memory_order_acq_rel);
    };
    while (!quit_) {
        if (!connected) {
            std::optional<Format> f;
            lock.unlock();
            std::optional<DeviceError> error;
            try {
                f = output_->Connect();
            } catch (const DeviceError& e) {
                error = e;
                output_->Stop();
            }
            lock.lock();
            if (connecting_.load(std::memory_order_relaxed)) {
                failure_ = error;
                connecting_.store(false, std::memory_order_release);
            }
            if (!f) {
                pause(timing_.retry);
                continue;
            }
            if (f->rate != format_.rate || f->channels != format_.channels) {
                format_ = *f;
                formatChanges_.fetch_add(1, std::memory_order_acq_rel);
                prepared = false; // the renderer was made ready for the format guessed
            }
            connected = true;
        }
        if (!prepared)
            renderer_.Prepare(format_);
        prepared = false;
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
