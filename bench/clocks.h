/* The system's clocks, for the benchmark's C and C++ clients alike. */
#ifndef BENCH_CLOCKS_H
#define BENCH_CLOCKS_H

#include <time.h>

static inline double bench_now_ns(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* Realtime (the server's timestamps) to monotonic, sampled tightly. */
static inline double bench_real_to_mono(double realNs)
{
    double best = 1e18, off = 0;
    for (int i = 0; i < 5; ++i) {
        const double a = bench_now_ns(CLOCK_MONOTONIC), r = bench_now_ns(CLOCK_REALTIME),
                     b = bench_now_ns(CLOCK_MONOTONIC);
        if (b - a < best) {
            best = b - a;
            off = (a + b) / 2 - r;
        }
    }
    return realNs + off;
}

#endif
