#!/usr/bin/env python3
"""The program's benchmark: the whole table in one run, on whatever sound
server the test rig started (it uses only PULSE_SERVER, METRONOME_TEST_SINK,
METRONOME_TEST_SINK2 and DISPLAY, and $METRONOME_TEST_PULSE_START to bring a
killed server back). One module per question, over the shared harness in
bench/harness/:

    first_beat   the first beat after launch, heard with its bar?
    launch       launch → window on screen, and memory against a bare window
    spacing      click spacing, late and missing clicks, tick → sound
    cost         CPU and wakeups, nothing recording; the server's beside them
    ui_thread    the UI thread's worst hold: start-up, a pick, the server lost
    song         a 5-minute song as the click
    conditions   a busy desktop's server: another client, quanta, stalls
    moves        the stream moved to another sink
    move_series  50 moves between the two sinks, each counted
    quantum_changes  20 quantum changes (PipeWire), each counted
    take_backs   a tempo change or a stop just before a beat
    pick         a pick's first click
    soak         30 minutes at 200 BPM under load (only when asked)

    scripts/with-test-env.sh --x11 [--pipewire | --norewinds] /usr/bin/python3 bench/benchmark.py \\
        [--quick] [--only QUESTION ...] [--json OUT]
    /usr/bin/python3 bench/benchmark.py --markdown pulse.json pipewire.json
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conditions  # noqa: E402
import cost  # noqa: E402
import first_beat  # noqa: E402
import launch  # noqa: E402
import move_series  # noqa: E402
import moves  # noqa: E402
import pick  # noqa: E402
import quantum_changes  # noqa: E402
import soak  # noqa: E402
import song  # noqa: E402
import spacing  # noqa: E402
import take_backs  # noqa: E402
import ui_thread  # noqa: E402
from harness import rig, table  # noqa: E402

# In the order they run; the soak only when asked.
QUESTIONS = [first_beat, launch, spacing, cost, ui_thread, song, conditions, moves, move_series, quantum_changes,
             take_backs, pick, soak]
DEFAULT = [q.NAME for q in QUESTIONS if q is not soak]
ROWS = (first_beat.ROWS + launch.ROWS[:1] + cost.ROWS[:1] + launch.ROWS[1:] + spacing.ROWS + ui_thread.ROWS
        + song.ROWS + ui_thread.PROBE_ROWS + spacing.CHECK_ROWS + conditions.ROWS + moves.ROWS + move_series.ROWS
        + quantum_changes.ROWS + take_backs.ROWS
        + pick.ROWS + cost.ROWS[1:] + soak.ROWS)


class Context:
    """What every question is run with."""

    def __init__(self, a):
        self.args = a
        self.quick = a.quick
        self.binary = os.path.join(a.build, "bin", "metronome")
        self.bare, self.ref = rig.build_tools(a.build)
        self.seconds = a.seconds or (15 if a.quick else 60)
        self.tempos = (100,) if a.quick else (100, 200)
        self.tries = a.tries or (8 if a.quick else 20)


def parser(default=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    names = [q.NAME for q in QUESTIONS]
    ap.add_argument("--quick", action="store_true",
                    help="3 launches, 15 s of beating per tempo, 20 s of cost, the conditions at 100 BPM, 8 tries")
    ap.add_argument("--only", choices=names, action="append", help="this question (again for more)")
    ap.add_argument("--condition", choices=list(conditions.CONDITIONS), action="append",
                    help="of the conditions and moves, only this one (again for more)")
    ap.add_argument("--seconds", type=float, help="beating time per tempo in the spacing question (default 60)")
    ap.add_argument("--tries", type=int, help="take-backs per kind and tempo (default 20)")
    ap.add_argument("--busy", action="store_true", help="the spacing and CPU cases again with every core busy")
    ap.add_argument("--soak", type=float, metavar="MINUTES", help="the soak as well, this long")
    ap.add_argument("--build", default=os.path.join(rig.ROOT, "build"))
    ap.add_argument("--look-ahead-gdb", metavar="EXPR",
                    help="read the program's look-ahead with gdb: EXPR, in main()'s frame, in nanoseconds")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--markdown", nargs="+", metavar="JSON",
                    help="print earlier runs side by side, one column each (a+b: two files as one column), and end")
    ap.set_defaults(default_only=default or DEFAULT)
    return ap


def report(r):
    lines = [f"server: {r['server']}, {r['cpus']} cores, load average {r['load_before']:.1f} at the start"]
    for q in QUESTIONS:
        lines += q.report(r)
    return "\n".join(lines)


def main(argv=None, default=None):
    a = parser(default).parse_args(argv)
    if a.markdown:
        print(table.markdown([table.load(p) for p in a.markdown], ROWS))
        return
    rig.require("METRONOME_TEST_SINK2")
    only = a.only or a.default_only + (["soak"] if a.soak else [])
    ctx = Context(a)
    server = rig.server_name()
    # A build without libpulse plays through PortAudio: its own column.
    linked = subprocess.run(["ldd", ctx.binary], capture_output=True, text=True).stdout
    if "libpulse" not in linked:
        server = "PortAudio, " + server
    r = {"server": server, "cpus": os.cpu_count(), "sink": rig.null_sink_args(),
         "load_before": os.getloadavg()[0]}
    for q in QUESTIONS:
        if q.NAME in only:
            print(f"{q.NAME} ...", file=sys.stderr, flush=True)
            t0 = time.monotonic()
            q.run(ctx, r)
            r.setdefault("question_seconds", {})[q.NAME] = round(time.monotonic() - t0)
            print(f"{q.NAME}: {time.monotonic() - t0:.0f} s", file=sys.stderr, flush=True)
    print(report(r))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(r, f, indent=1)


if __name__ == "__main__":
    main()
