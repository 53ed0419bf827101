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


def onsets(samples, rate, threshold=2000, gap_ms=40.0):
    gap = int(rate * gap_ms / 1000)
    found = []
    quiet = gap  # the recording may begin with a click
    for i, s in enumerate(samples):
        a = abs(s)
        if a >= threshold:
            if quiet >= gap:
                prev = abs(samples[i - 1]) if i > 0 else 0
                frac = (threshold - prev) / (a - prev) if a != prev else 0.0
                found.append(i - 1 + frac if i > 0 else 0.0)
            quiet = 0
        elif a < threshold / 8:
            quiet += 1
        else:
            quiet = 0
    return found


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
