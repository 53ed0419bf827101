/*
 * Decodes a sound on a reader thread while a callback copies frames out through Read, which takes
 * no lock. Start launches run, which fills the head, calls `ready`, then loops in stream to refill
 * a ring for sounds too long to keep whole. The two sides meet in atomics: the reader publishes
 * how far the head is filled, which frames the ring holds and the sound's length, and Read
 * publishes where it last ended, which steers the reader's refills and restarts. The mutex and
 * condition variable serve only to stop the reader or cut its idle wait short.
 */
#include "LoadedSound.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace audio {

namespace {
// Frames the reader takes from the file at a time.
constexpr uint64_t Step = 4096;
// Between looks at the callback's place, once the ring is as full as it may be.
constexpr int IdleMs = 20;
} // namespace

FrameBuffer::FrameBuffer(size_t samples) : bytes_(samples * sizeof(float))
{
    // A sound without a ring asks for 0 samples; mmap refuses a zero length, so the buffer then
    // stays null and the destructor has nothing to release.
    if (bytes_ == 0)
        return;
#ifdef _WIN32
    void* p = ::VirtualAlloc(nullptr, bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p)
        throw std::bad_alloc();
#else
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null.
    if (p == MAP_FAILED)
        throw std::bad_alloc();
#endif
    data_ = static_cast<float*>(p);
}

FrameBuffer::~FrameBuffer()
{
    if (!data_)
        return;
#ifdef _WIN32
    ::VirtualFree(data_, 0, MEM_RELEASE);
#else
    ::munmap(data_, bytes_);
#endif
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept
{
    // Swapped, not freed: the pages held before go to `other` and are released when it is
    // destroyed. Pointer and size move together because munmap needs the length that was mapped.
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
}

LoadedSound::LoadedSound(const std::string& path, int rate, int channels) : channels_(std::max(1, channels))
{
    try {
        file_ = std::make_unique<SoundFile>(path, rate, channels_);
        const uint64_t total = file_->Frames();
        const auto seconds = [&](double s) { return static_cast<uint64_t>(s * rate); };
        // At 48000 Hz the bound is 7 s, 336000 frames. Anything longer gets a head of 144000
        // frames, a ring of 192000 and a reach behind of 60000; up to the bound ringFrames_ stays
        // 0, which is how the other methods know there is no ring.
        if (total <= seconds(HeadSeconds + RingSeconds)) {
            headFrames_ = total;
        } else {
            headFrames_ = seconds(HeadSeconds);
            ringFrames_ = seconds(RingSeconds);
            behind_ = seconds(BehindSeconds);
        }
        const auto ch = static_cast<size_t>(channels_);
        head_ = FrameBuffer(headFrames_ * ch);
        ring_ = FrameBuffer(ringFrames_ * ch);
        if (ringFrames_)
            scratch_.resize(Step * ch);
        frames_.store(total, std::memory_order_release);
    } catch (const std::bad_alloc&) {
        throw DecodeError(DecodeError::NoMemory, path);
    }
}

LoadedSound::~LoadedSound()
{
    // Stopped and joined before the members go, since the reader uses the file and the buffers
    // until run returns.
    Cancel();
    if (reader_.joinable())
        reader_.join();
}

void LoadedSound::Start(std::function<void()> ready)
{
    // Cleared before the thread exists, so that it cannot overwrite the true that run stores at
    // its end.
    finished_.store(false, std::memory_order_relaxed);
    reader_ = std::thread([this, ready = std::move(ready)] { run(ready); });
}

void LoadedSound::Cancel()
{
    {
        // Set under the mutex so that a reader about to sleep in waitFor cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

bool LoadedSound::waitFor(int ms)
{
    // Returns true to go on and false once cancelled. With 0 ms it only looks at the flag, which
    // is how the decoding loops check between steps.
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0)
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_; });
    return !stop_;
}

void LoadedSound::run(const std::function<void()>& ready)
{
    try {
        if (fillHead()) {
            ready();
            if (ringFrames_)
                stream();
        }
    } catch (...) {
        // Nothing of this thread's may end the program; the sound ends here.
        frames_.store(std::min(frames_.load(), headReady_.load()), std::memory_order_release);
    }
    finished_.store(true, std::memory_order_release);
}

bool LoadedSound::fillHead()
{
    const auto ch = static_cast<size_t>(channels_);
    for (uint64_t done = 0; done < headFrames_;) {
        if (!waitFor(0))
            return false;
        const auto want = static_cast<size_t>(std::min(Step, headFrames_ - done));
        const size_t got = file_->Read(head_.data() + done * ch, want);
        done += got;
        // Published after each step, so Read can serve the part of the head already decoded.
        headReady_.store(done, std::memory_order_release);
        if (got < want) { // the file ends before its header said
            frames_.store(done, std::memory_order_release);
            return true;
        }
    }
    // An empty range placed at the head's end: stream appends from there.
    ringBegin_.store(headFrames_, std::memory_order_release);
    ringEnd_.store(headFrames_, std::memory_order_release);
    return true;
}

bool LoadedSound::restart(uint64_t at)
{
    // Empty first: a read meanwhile finds nothing rather than frames of the
    // pass before.
    ringEnd_.store(0, std::memory_order_release);
    ringBegin_.store(at, std::memory_order_release);
    ringEnd_.store(at, std::memory_order_release);
    if (!file_->Rewind())
        return false;
    // Decodes from the file's start and throws away everything before `at`, checking for a cancel
    // at each step. If the file ends first, the ring stays empty and stream returns.
    for (uint64_t skipped = 0; skipped < at;) {
        if (!waitFor(0))
            return false;
        const auto want = static_cast<size_t>(std::min(Step, at - skipped));
        const size_t got = file_->Read(scratch_.data(), want);
        skipped += got;
        if (got < want)
            return false;
    }
    return true;
}

// Writes n frames at their slots in the ring. The oldest frames are withdrawn before their slots
// are overwritten and the new ones announced after: with a ring of 192000, writing 4096 frames at
// 336000 first raises the beginning to 148096. The inner min keeps the subtraction from wrapping
// below zero early in a sound. The caller must not let n cross the ring's end.
bool LoadedSound::readInto(uint64_t frame, size_t n)
{
    const auto ch = static_cast<size_t>(channels_);
    // The frames these slots held are further behind the last read than any
    // read may reach.
    ringBegin_.store(std::max(ringBegin_.load(std::memory_order_relaxed), frame + n - std::min(frame + n, ringFrames_)),
                     std::memory_order_release);
    const size_t got = file_->Read(ring_.data() + (frame % ringFrames_) * ch, n);
    ringEnd_.store(frame + got, std::memory_order_release);
    if (got < n) {
        frames_.store(frame + got, std::memory_order_release);
        return false;
    }
    return true;
}

void LoadedSound::stream()
{
    bool busy = true;
    while (waitFor(busy ? 0 : IdleMs)) {
        busy = false;
        // Only Read moves this, so the reader learns of a rewind or a jump from the position
        // alone.
        const uint64_t last = last_.load(std::memory_order_acquire);
        const uint64_t begin = ringBegin_.load(std::memory_order_relaxed);
        const uint64_t end = ringEnd_.load(std::memory_order_relaxed);
        if (last < headFrames_ && begin != headFrames_) {
            // Rewound: once the new pass is further into the head than a
            // rewrite reaches back, the pass before is no longer read, and
            // the ring starts again where the head ends.
            if (last >= behind_) {
                if (!restart(headFrames_))
                    return;
                busy = true;
            }
            continue;
        }
        if (last >= headFrames_ && (last + behind_ < begin || last > end + ringFrames_)) {
            // Far from what the ring holds (its reader fell behind), with
            // what a rewrite may read again.
            if (!restart(std::max(headFrames_, last - std::min(last, behind_))))
                return;
            busy = true;
            continue;
        }
        // Keeps behind_ frames before the last read and fills the rest ahead. With the last read
        // ending at 300000 at 48000 Hz, it keeps from 240000 and fills up to 432000, 2.75 s ahead.
        const uint64_t keepFrom = std::max(begin, last > behind_ ? last - behind_ : 0);
        const uint64_t until = std::min(keepFrom + ringFrames_, frames_.load(std::memory_order_relaxed));
        if (end >= until)
            continue;
        // Cut at the ring's end so that readInto writes one contiguous piece; the next pass goes
        // on from slot 0.
        const uint64_t n = std::min({Step, until - end, ringFrames_ - end % ringFrames_});
        // A short read lowers frames_, so `until` no longer lies past the end and the loop idles,
        // still ready for a rewind.
        readInto(end, static_cast<size_t>(n));
        busy = true;
    }
}

size_t LoadedSound::Read(uint64_t pos, float* out, size_t n) const noexcept
{
    const uint64_t len = frames_.load(std::memory_order_acquire);
    if (pos >= len) {
        last_.store(pos, std::memory_order_release);
        return 0;
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, len - pos));
    // Told first: the reader keeps what this read and the ones after it reach.
    last_.store(pos + n, std::memory_order_release);
    const auto ch = static_cast<size_t>(channels_);
    size_t got = 0;
    if (pos < headFrames_) {
        // Bounded by what has been decoded so far, as the head may still be filling.
        const uint64_t upto = std::min({pos + n, headReady_.load(std::memory_order_acquire), headFrames_});
        if (upto > pos) {
            got = static_cast<size_t>(upto - pos);
            std::memcpy(out, head_.data() + pos * ch, got * ch * sizeof(float));
        }
        // Either the request is met or the head is not decoded that far; going on to the ring
        // would leave a gap in `out`.
        if (pos + got < headFrames_)
            return got;
    }
    while (got < n && ringFrames_) {
        const uint64_t p = pos + got;
        const uint64_t begin = ringBegin_.load(std::memory_order_acquire);
        const uint64_t end = ringEnd_.load(std::memory_order_acquire);
        if (p < begin || p >= end)
            break;
        // One contiguous piece at a time: 256 frames from 191900 in a ring of 192000 are copied as
        // 100, then 156 from slot 0.
        const auto k = static_cast<size_t>(std::min({uint64_t(n - got), end - p, ringFrames_ - p % ringFrames_}));
        std::memcpy(out + got * ch, ring_.data() + (p % ringFrames_) * ch, k * ch * sizeof(float));
        got += k;
    }
    return got;
}

} // namespace audio
