#pragma once
// What the output's callback does: it takes commands and new sounds from the
// UI thread, plays the beat's grid and single clicks on their samples, and
// reports back through atomics. Render never blocks, allocates, frees or
// locks.
//
// The beat is a grid: clicks heard at first + k x period. Its first beat is
// placed through the frame clock's map; every next one is counted in the
// stream's frames from the one before (the period at the rate the map has
// measured), and pulled towards the map by a quarter of a sample at most
// where it is more than 2 ms off, so that the grid keeps to the system clock
// over the long run while neither the callbacks' rhythm nor a step of the
// server's clock moves a click.
//
// An output that writes far ahead asks, when the plan changes, for the part
// not heard yet again (RewriteFrom, then Render of those frames): the voice
// and the grid are put back as they were at that frame, from a short log of
// what happened since.
#include "FrameClock.h"
#include "LoadedSound.h"
#include "Output.h"
#include "SpscRing.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace audio {

struct Command {
    // Grid: the beat's clicks, heard at atNs + k x periodNs for k >= 0, in
    // place of the grid before. Play: one click heard at atNs, or at once
    // for 0.
    enum Kind : uint8_t { Play, Grid } kind = Play;
    bool autoRewind = true;
    int64_t atNs = 0;
    int64_t periodNs = 0;
    uint64_t generation = 0; // of the sound it was given for
    // The stops and take-backs given before it (ClickRenderer::Stamp): one
    // given after it supersedes it.
    uint64_t stops = 0;
    uint64_t uncues = 0;
};

// The latest of a value, from one writer to one reader: neither waits, and
// the writer is never refused (a triple buffer).
template <class T> class Latest {
public:
    // Writer.
    void Put(const T& v)
    {
        slots_[back_] = v;
        back_ = middle_.exchange(back_ | Fresh, std::memory_order_acq_rel) & Index;
    }
    // Reader: the value put since the last Take, if any.
    bool Take(T& v)
    {
        if (!(middle_.load(std::memory_order_acquire) & Fresh))
            return false;
        front_ = middle_.exchange(front_, std::memory_order_acq_rel) & Index;
        v = slots_[front_];
        return true;
    }

private:
    static constexpr uint8_t Index = 3, Fresh = 4;
    std::array<T, 3> slots_{};
    uint8_t back_ = 0;  // the writer's
    uint8_t front_ = 1; // the reader's
    std::atomic<uint8_t> middle_{2};
};

class ClickRenderer final : public Renderer {
public:
    // Only while no stream calls Render (this thread stands in for the
    // callback's): a new stream starts from frame 0, without the plays left
    // for the last one; the grid stays.
    void Prepare(const Format& format);

    // One thread at a time (the UI thread, or a sound's reader handing it
    // over, under the engine's lock). Commands and sounds reach the callback
    // in the order given. The caller posts a play only while fewer than
    // MaxPlays are outstanding (see PlaysSettled), so the ring never
    // refuses one; a grid, a stop and a take-back are never refused: the
    // last grid is the plan, and a stop or a take-back is a count that
    // supersedes what was given before it.
    void Stamp(Command& cmd) const
    {
        cmd.stops = stops_.load(std::memory_order_relaxed);
        cmd.uncues = uncues_.load(std::memory_order_relaxed);
    }
    bool Post(const Command& cmd)
    {
        if (cmd.kind == Command::Grid) {
            grids_.Put(cmd);
            return true;
        }
        return ring_.Push(cmd);
    }
    // The sounding click ends; the plays and the grid given before are taken back.
    void Stop() { stops_.fetch_add(1, std::memory_order_acq_rel); }
    // The grid given before is taken back.
    void Uncue() { uncues_.fetch_add(1, std::memory_order_acq_rel); }
    // Plays the callback has done with: started, or taken back. The caller
    // counts those it posted; between the two are the outstanding ones.
    uint64_t PlaysSettled() const { return settled_.load(std::memory_order_acquire); }
    static constexpr size_t MaxPlays = 64;
    // Puts a sound in the mailbox (its owner may free it once
    // TakenGeneration() has passed its generation); returns the one it
    // replaces there, which the callback never saw (nullptr if it had taken it).
    const LoadedSound* Offer(const LoadedSound* sound) { return mailbox_.exchange(sound, std::memory_order_acq_rel); }
    // The generation the callback plays; older sounds are free to go.
    uint64_t TakenGeneration() const { return taken_.load(std::memory_order_acquire); }

    void Render(const Buffer& buffer) noexcept override;
    uint64_t RewriteFrom(uint64_t earliest, uint64_t heard) noexcept override;
    uint64_t CutFrom(uint64_t earliest) noexcept override;
    void Moved(bool latencyKept, int64_t atNs) noexcept override;
    bool RewriteWanted() const noexcept override { return regrid_ || placeBack_; }

    uint64_t PositionFrames() const { return position_.load(std::memory_order_acquire); }
    bool Playing() const { return playing_.load(std::memory_order_acquire); }
    // Clicks started, as finally written (a rewrite takes back its own).
    uint64_t Starts() const { return starts_.load(std::memory_order_relaxed); }
    // Clicks started late: their sample had passed when they reached the
    // callback, or was not heard (the stream had run dry), and they started
    // on the first sample heard. Beats that passed in one dry spell start
    // one click.
    uint64_t LateStarts() const { return late_.load(std::memory_order_relaxed); }
    // Beats of the grid due before any frame of the stream could carry them
    // (a sink holding the stream back, frames written before the map had a
    // line, no stream): passed over, not started late (a click then, off
    // the beat, was heard as one too many).
    uint64_t UnheardBeats() const { return unheard_.load(std::memory_order_relaxed); }
    // Frames of a sounding click played as silence: the sound's reader had
    // not brought them in.
    uint64_t MissedFrames() const { return missed_.load(std::memory_order_relaxed); }
    // Clicks heard although a change asked for before them took them back:
    // the change came within what the server held, which no rewrite reaches.
    uint64_t LateTakeBacks() const { return lateTakeBacks_.load(std::memory_order_relaxed); }
    // The stream has called back steadily for a while since Prepare (its
    // frames have times once the map has a line, sooner).
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    int64_t LatencyNs() const { return latencyNs_.load(std::memory_order_relaxed); }

    // A steady stream: its line has run this long, over this many callbacks.
    static constexpr int64_t ReadyAfterNs = 100'000'000;
    static constexpr uint64_t ReadyUpdates = 4;
    // How much of the distance to the map a beat takes, and the most it may
    // move a click: a quarter of a sample (enough for a rate 8 ppm off at
    // 100 BPM; the rate is known far better). Within PullBandNs of the map
    // the grid is only counted: the map's heard time wanders by that much
    // (the latency learnt over the stream's first second, requests that
    // shift by a millisecond or two with another client's), and following
    // it made the intervals of a whole minute a sample short.
    static constexpr double PullGain = 0.02;
    static constexpr double PullLimit = 0.25;
    static constexpr int64_t PullBandNs = 2'000'000;
    // After a move, once the map knows the new device, the grid moves as
    // the map moved if that is more than MovedBandNs (twice the scatter of
    // PipeWire's requests) and no beat has been heard on the new device yet;
    // once one has, only if it is more than HeardJumpNs, as moving the next makes
    // a second interval off. The pull takes it back from nearer.
    static constexpr int64_t MovedBandNs = 100'000;
    static constexpr int64_t HeardJumpNs = 4'000'000;
    // How long commands (and a grid placed afresh) wait for the rewrite an
    // output that rewrites makes when woken, from the first request that
    // finds them, as a share of the latency: a timing reply comes within
    // milliseconds, later on a loaded machine, and one that comes within
    // half the latency still places them sooner than the end of what is
    // written, where they are taken once it has passed.
    static constexpr double RewriteWaitShare = 0.5;

private:
    struct Pending {
        static constexpr uint64_t Unplaced = ~uint64_t(0);
        int64_t atNs = 0; // 0: at once
        bool autoRewind = true;
        uint64_t frame = Unplaced; // where it started before a rewrite
        bool late = false;         // and it started late there
    };
    struct GridPos {
        int64_t index = 0; // of the next beat to start
        double frame = 0;  // its frame, before rounding
        bool placed = false;
        uint64_t seq = 0;     // of the grid it belongs to
        double shifted = 0;   // the grid's moves (regrid) taken into `frame`
        uint64_t unheard = 0; // its beats passed over where it was placed
    };
    // What the voice and the grid were just after an event at `frame` (a
    // click started or ended, a stop, a sound taken): between two of them
    // the voice either sounds throughout or is silent, so the state at any
    // frame follows from the mark before it (and the grid's moves since).
    struct Mark {
        uint64_t frame;
        bool voice;
        uint64_t pos;
        GridPos grid;
        bool started; // a click started here
        bool late;
        bool play; // the start was a play's, given back on a rewrite
        Pending pending;
    };
    void takeSound(uint64_t at);
    void irreversible(uint64_t at);
    void stage();
    void applyStaged(uint64_t at);
    void apply(const Command& cmd, uint64_t at);
    void stop(uint64_t at);
    bool takeBacksDue() const;
    void settle(size_t plays) { settled_.fetch_add(plays, std::memory_order_acq_rel); }
    void insert(const Pending& p);
    bool playDue() const;
    uint64_t placePlay(const Pending& p, uint64_t heardFrom, bool& late) const;
    double mapped(int64_t index) const;
    void placeGrid(uint64_t heardFrom, bool catchUp);
    void retireGrid();
    void advanceGrid();
    void regrid(uint64_t from);
    uint64_t firstHeard(const Buffer& b) const;
    void mark(uint64_t frame, bool started, bool late, const Pending* play);
    void restore(uint64_t frame);
    void countLateTakeBacks(uint64_t heard, uint64_t from);
    void start(bool autoRewind);
    void renderVoice(float* out, uint32_t count, uint64_t at);
    void publish();

    // Plays only: never more than MaxPlays are outstanding, so it is never full.
    SpscRing<Command, 2 * MaxPlays> ring_;
    Latest<Command> grids_;
    std::atomic<uint64_t> stops_{0};
    std::atomic<uint64_t> uncues_{0};
    std::atomic<uint64_t> settled_{0};
    std::atomic<const LoadedSound*> mailbox_{nullptr};

    // Callback thread only (and Prepare, between streams).
    FrameClock clock_;
    int channels_ = 2;
    const LoadedSound* current_ = nullptr;
    uint64_t generation_ = 0;
    // The outstanding plays, and those a rewrite puts back (one a mark at most).
    std::array<Pending, 2 * MaxPlays> pending_{};
    size_t pendingCount_ = 0;
    std::array<Command, 2 * MaxPlays + 1> staged_{}; // and the grid
    size_t stagedCount_ = 0;
    uint64_t stopsDone_ = 0;
    uint64_t uncuesDone_ = 0;
    int64_t waitingSince_ = 0; // the first request that found commands waiting for a rewrite
    uint64_t pos_ = 0;
    bool voice_ = false;
    uint64_t end_ = 0;     // frames rendered so far
    uint64_t floor_ = 0;   // no rewrite reaches before this frame
    bool placing_ = false; // the map has a line: frames have times
    // And what was written before it had none: the grid is placed again
    // from the first frame the output's rewrite can still change.
    bool placeBack_ = false;
    // The grid: its plan, from the UI, and where its next beat falls.
    bool grid_ = false;
    int64_t gridNs_ = 0;
    int64_t periodNs_ = 0;
    bool gridRewind_ = true;
    uint64_t gridSeq_ = 0;
    GridPos next_;
    double gridShift_ = 0;    // frames the grid was moved by after a move of the stream
    bool reanchor_ = false;   // the stream moved: the grid is placed afresh once the map knows where
    bool regrid_ = false;     // and now it does: left to a rewrite, or to the next buffer
    int64_t regridSince_ = 0; // the request that found it
    double movedHeard_ = 0;   // beats from this frame on may be heard on the new device
    double movedOff_ = 0;     // from the grid to the map, in frames, before the move
    uint64_t movedSeq_ = 0;   // the grid then
    int64_t lastArrival_ = 0; // of the last request
    std::array<Mark, 64> marks_{};
    size_t markCount_ = 0;

    uint64_t unheardBefore_ = 0; // beats passed over, of the grids before this one

    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> position_{0};
    std::atomic<bool> playing_{false};
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> late_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> lateTakeBacks_{0};
    std::atomic<uint64_t> unheard_{0};
    std::atomic<bool> ready_{false};
    std::atomic<int64_t> latencyNs_{0};
};

} // namespace audio
