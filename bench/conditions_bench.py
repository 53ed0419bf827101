#!/usr/bin/env python3
"""The conditions, moves, take-back, pick and cost questions of the
benchmark (bench/benchmark.py, which runs the whole table), under the name
and options this command had before it.

    scripts/with-test-env.sh --x11 [--pipewire] /usr/bin/python3 bench/conditions_bench.py [--quick] [--json OUT]
    [--only CONDITION|"take back"|pick|cost ...] [--tries N]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchmark  # noqa: E402
import conditions  # noqa: E402

OLD = {"take back": ["take-backs"], "pick": ["pick"], "cost": ["cost"]}


def main():
    argv, i = [], 1
    while i < len(sys.argv):
        if sys.argv[i] == "--only" and i + 1 < len(sys.argv):
            name = sys.argv[i + 1]
            if name in conditions.CONDITIONS:
                argv += ["--only", "moves" if name in conditions.MOVES else "conditions", "--condition", name]
            else:
                argv += [x for q in OLD.get(name, [name]) for x in ("--only", q)]
            i += 2
            continue
        argv.append(sys.argv[i])
        i += 1
    benchmark.main(argv, default=["conditions", "moves", "take-backs", "pick", "cost"])


if __name__ == "__main__":
    main()
