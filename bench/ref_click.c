/* The benchmark's reference client: plays clicks through the sound server and
 * prints, for each, the monotonic time at which the server's own clock says
 * its first sample is played (its timing replies: sink latency and read index
 * at the server's timestamp), so that a recording of the sink's monitor can be
 * checked against known times.
 *   ref_click CLICKS INTERVAL_MS    (one line per click: "onset NS spread_NS")
 * Built by the benchmark (bench/harness/rig.py) with the build's compiler and pkg-config libpulse. */
#include <pulse/pulseaudio.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "clocks.h"

enum { Rate = 48000, MaxClicks = 64, MaxReadings = 512, ClickFrames = 480 };
static const double Pi = 3.14159265358979323846;

static pa_threaded_mainloop* loop;
static pa_stream* stream;
static int clicks, intervalFrames;
static int64_t firstClick; /* frame of the first click */
static int64_t written;    /* frames written so far */
static double readings[MaxClicks][MaxReadings];
static int nreadings[MaxClicks];
static int failed;

static void timingDone(pa_stream* s, int ok, void* user)
{
    (void)user;
    const pa_timing_info* ti = ok ? pa_stream_get_timing_info(s) : NULL;
    if (!ti || ti->read_index_corrupt || !ti->playing)
        return;
    const double serverNs = bench_real_to_mono(ti->timestamp.tv_sec * 1e9 + ti->timestamp.tv_usec * 1e3);
    const double readFrame = (double)ti->read_index / 2.0; /* s16 mono */
    for (int k = 0; k < clicks; ++k) {
        const double frame = (double)(firstClick + (int64_t)k * intervalFrames);
        /* Only readings near the click: the sink's rate is not exactly nominal. */
        if (fabs(frame - readFrame) > Rate || nreadings[k] >= MaxReadings)
            continue;
        readings[k][nreadings[k]++] = serverNs + ti->sink_usec * 1e3 + (frame - readFrame) * 1e9 / Rate;
    }
}

static void writable(pa_stream* s, size_t bytes, void* user)
{
    (void)user;
    int16_t buf[4096];
    size_t frames = bytes / 2;
    while (frames > 0) {
        const size_t n = frames < 4096 ? frames : 4096;
        for (size_t i = 0; i < n; ++i) {
            const int64_t f = written + (int64_t)i - firstClick;
            int16_t v = 0;
            if (f >= 0 && f / intervalFrames < clicks && f % intervalFrames < ClickFrames)
                v = (int16_t)(20000 * cos(2 * Pi * 1000.0 * (double)(f % intervalFrames) / Rate));
            buf[i] = v;
        }
        pa_stream_write(s, buf, n * 2, NULL, 0, PA_SEEK_RELATIVE);
        written += (int64_t)n;
        frames -= n;
    }
    pa_operation* op = pa_stream_update_timing_info(s, timingDone, NULL);
    if (op)
        pa_operation_unref(op);
    pa_threaded_mainloop_signal(loop, 0);
}

static void streamState(pa_stream* s, void* user)
{
    (void)user;
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
        failed = 1;
    pa_threaded_mainloop_signal(loop, 0);
}

static void contextState(pa_context* c, void* user)
{
    (void)user;
    const pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) {
        const pa_sample_spec sampleSpec = {PA_SAMPLE_S16LE, Rate, 1};
        stream = pa_stream_new(c, "reference click", &sampleSpec, NULL);
        pa_stream_set_state_callback(stream, streamState, NULL);
        pa_stream_set_write_callback(stream, writable, NULL);
        const pa_buffer_attr attr = {(uint32_t)-1, Rate / 50 * 2, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1};
        pa_stream_connect_playback(stream, NULL, &attr, PA_STREAM_ADJUST_LATENCY, NULL, NULL);
    } else if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
        failed = 1;
        pa_threaded_mainloop_signal(loop, 0);
    }
}

static int cmp(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: ref_click CLICKS INTERVAL_MS\n");
        return 2;
    }
    clicks = atoi(argv[1]);
    intervalFrames = atoi(argv[2]) * Rate / 1000;
    if (clicks < 1 || clicks > MaxClicks || intervalFrames < ClickFrames * 2) {
        fprintf(stderr, "ref_click: 1 to %d clicks, at least 20 ms apart\n", MaxClicks);
        return 2;
    }
    /* A new stream on a null sink may wait up to 2 s before it is played. */
    firstClick = 3 * Rate;
    loop = pa_threaded_mainloop_new();
    pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "metronome benchmark reference");
    pa_context_set_state_callback(ctx, contextState, NULL);
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    if (pa_context_connect(ctx, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0)
        failed = 1;
    const int64_t end = firstClick + (int64_t)clicks * intervalFrames + Rate;
    while (!failed && written < end)
        pa_threaded_mainloop_wait(loop); /* woken by state changes; writes go on in the loop's thread */
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    if (failed) {
        fprintf(stderr, "ref_click: %s\n", pa_strerror(pa_context_errno(ctx)));
        return 1;
    }
    for (int k = 0; k < clicks; ++k) {
        if (nreadings[k] == 0) {
            printf("onset nan nan\n");
            continue;
        }
        qsort(readings[k], (size_t)nreadings[k], sizeof(double), cmp);
        const double med = readings[k][nreadings[k] / 2];
        printf("onset %.0f %.0f\n", med, readings[k][nreadings[k] - 1] - readings[k][0]);
    }
    if (stream)
        pa_stream_unref(stream);
    pa_context_unref(ctx);
    pa_threaded_mainloop_free(loop);
    return 0;
}
