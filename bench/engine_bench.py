#!/usr/bin/env python3
"""The launch, spacing, cost, UI thread and song questions of the benchmark
(bench/benchmark.py, which runs the whole table), under the name and
options this command had before it.

    scripts/with-test-env.sh --x11 /usr/bin/python3 bench/engine_bench.py [--quick] [--json OUT]
    [--only launch|beat|held|song ...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchmark  # noqa: E402

OLD = {"launch": ["launch"], "beat": ["spacing", "cost"], "held": ["ui"], "song": ["song"]}


def main():
    argv, i = [], 1
    while i < len(sys.argv):
        if sys.argv[i] == "--only" and i + 1 < len(sys.argv) and sys.argv[i + 1] in OLD:
            argv += [x for q in OLD[sys.argv[i + 1]] for x in ("--only", q)]
            i += 2
            continue
        argv.append(sys.argv[i])
        i += 1
    benchmark.main(argv, default=["launch", "spacing", "cost", "ui", "song"])


if __name__ == "__main__":
    main()
