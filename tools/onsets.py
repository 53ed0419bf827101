#!/usr/bin/env python3
"""Finds click onsets in raw mono s16le audio and prints their statistics.

Each onset is the first sample above a threshold after at least `gap` ms of
near silence, refined to a fraction of a sample by interpolating the crossing.
"""
import argparse
import json
import statistics
import sys
from array import array


class OnsetFinder:
    """onsets() over a recording that grows: feed() it each new stretch."""

    def __init__(self, rate, threshold=2000, gap_ms=40.0):
        self.threshold = threshold
        self.gap = int(rate * gap_ms / 1000)
        self.quiet = self.gap  # the recording may begin with a click
        self.prev = 0
        self.count = 0
        self.found = []

    def feed(self, samples):
        threshold, gap, quiet, prev, base = self.threshold, self.gap, self.quiet, self.prev, self.count
        for k, s in enumerate(samples):
            a = abs(s)
            if a >= threshold:
                if quiet >= gap:
                    i = base + k
                    frac = (threshold - prev) / (a - prev) if a != prev else 0.0
                    self.found.append(i - 1 + frac if i > 0 else 0.0)
                quiet = 0
            elif a < threshold / 8:
                quiet += 1
            else:
                quiet = 0
            prev = a
        self.quiet, self.prev, self.count = quiet, prev, base + len(samples)
        return self.found


def onsets(samples, rate, threshold=2000, gap_ms=40.0):
    return OnsetFinder(rate, threshold, gap_ms).feed(samples)


def stats(found, rate, period_ms=None):
    out = {"clicks": len(found)}
    if len(found) < 3:
        return out
    iv = [(b - a) * 1000.0 / rate for a, b in zip(found, found[1:])]
    mean = statistics.fmean(iv)
    ref = mean  # the sink's clock runs a little off: judge spread, not mean
    out.update({
        "mean_interval_ms": mean,
        "stdev_ms": statistics.pstdev(iv),
        "max_dev_ms": max(abs(x - ref) for x in iv),
        "intervals_ms": iv,
    })
    if period_ms:
        out["missing_or_extra"] = sum(1 for x in iv if abs(x - period_ms) > period_ms * 0.25)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("raw")
    ap.add_argument("--rate", type=int, default=48000)
    ap.add_argument("--period-ms", type=float)
    ap.add_argument("--threshold", type=int, default=2000)
    ap.add_argument("--skip-s", type=float, default=0.0, help="ignore clicks before this time")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    data = array("h")
    with open(a.raw, "rb") as f:
        data.frombytes(f.read())
    if sys.byteorder != "little":
        data.byteswap()
    found = [x for x in onsets(data, a.rate, a.threshold) if x >= a.skip_s * a.rate]
    s = stats(found, a.rate, a.period_ms)
    s["onsets"] = found
    if a.json:
        json.dump(s, sys.stdout)
    else:
        for k, v in s.items():
            if k not in ("intervals_ms", "onsets"):
                print(f"{k}: {v}")


if __name__ == "__main__":
    main()
