#!/usr/bin/env python3
"""Plots each click interval's deviation from the period (in system-clock time), from the JSON
that benchmark.py --json writes, its spacing question (needs python3-matplotlib).

    python3 bench/plot_deviations.py RESULTS.json docs/deviations.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    results = json.load(open(sys.argv[1]))["beat"]
    fig, ax = plt.subplots(figsize=(8, 3.2), dpi=100)
    for r in results:
        period_s = 60.0 / r["tempo"]
        t = [(i + 1) * period_s for i in range(len(r["deviations_ms"]))]
        label = f"{r['tempo']} bpm" + (", all cores busy" if r["busy"] else "")
        ax.plot(t, [d * 1000 for d in r["deviations_ms"]], marker=".", linewidth=0.6, markersize=3, label=label)
    ax.axhline(100, color="grey", linestyle=":", linewidth=0.8)
    ax.axhline(-100, color="grey", linestyle=":", linewidth=0.8)
    ax.set_xlabel("time since the first click (s)")
    ax.set_ylabel("interval − period (µs)")
    ax.set_title("Click intervals heard on the null sink (dotted: ±0.1 ms)")
    ax.legend(fontsize=7, ncol=4, loc="upper right")
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
