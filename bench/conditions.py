"""Conditions: what a busy desktop's sound server does to the real program,
made on the private rigs of the test command, and what is heard of it;
tests/conditions_test.py runs them shorter.

Each beat is started with the start/stop button (Space, timed through
XTEST once the X server has it), so that the beat's grid on the system
clock is known: the k-th beat is due one press + k periods later
(harness.beat.Beat). Each click recorded on a sink's monitor is placed on
that grid through the recording's clock; what is reported is beats due
against beats heard, extra clicks, the spacing of the clicks in
system-clock time and in the sink's own frames, and late ones.
"""
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.beat import Condition, run_conditions  # noqa: E402
from harness.beat import run_condition as _run  # noqa: E402
from harness.rig import force_quantum, on_pipewire, sleep_until  # noqa: E402,F401  (the test's)
from harness.table import condition_cell, condition_lines  # noqa: E402
from moves import MOVES  # noqa: E402
from take_backs import spread, take_back  # noqa: E402,F401  (the test's)

NAME = "conditions"


def _parec_200(beat):
    beat.extra.append(subprocess.Popen(["parec", "-d", f"{beat.sinks[0]}.monitor", "--latency-msec=200"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def quiet(beat, seconds):
    """Nothing more than the beat: the rig as it is."""
    sleep_until(beat.origin + seconds)


def quantum_change(beat, seconds):
    """PipeWire's quantum forced to 4096 frames a third of the way in, lifted two thirds in."""
    sleep_until(beat.origin + seconds / 3)
    force_quantum(4096)
    beat.mark("quantum 4096")
    sleep_until(beat.origin + 2 * seconds / 3)
    force_quantum(0)
    beat.mark("quantum lifted")
    sleep_until(beat.origin + seconds)


def stalls(beat, seconds, count=25, ms=100, long_ms=200):
    """The program stopped `ms` (SIGSTOP, SIGCONT) `count` times, 1.1 to 1.6 s
    apart, then once for `long_ms`; `seconds` is unused (the stops set the length)."""
    rnd = random.Random(22)
    t = beat.origin + 1.0
    for length in [ms] * count + [long_ms]:
        t += rnd.uniform(1.1, 1.6)
        sleep_until(t)
        os.kill(beat.pid, signal.SIGSTOP)
        beat.mark(f"stopped {length} ms")
        time.sleep(length / 1000)
        os.kill(beat.pid, signal.SIGCONT)
    sleep_until(t + 2.0)


def stall_figures(beat, out):
    stops = [(int(w.split()[1]), t) for w, t in beat.events if w.startswith("stopped")]
    out["stops"] = len(stops)
    # Which stop each beat not heard, or heard late, was due in (or just after).
    def by_stop(beats):
        counts = {}
        for k in beats:
            t = beat.due(k)
            at = [ms for ms, s in stops if s - 0.005 < t < s + ms / 1000 + beat.period / 1000]
            key = f"{at[0]} ms" if at else "elsewhere"
            counts[key] = counts.get(key, 0) + 1
        return counts

    out["lost_by_stop"] = by_stop(out["missing_at"])
    out["late_by_stop"] = by_stop(out.get("late_at", []))


def _any_quantum():
    force_quantum(0)  # the reference clicks at the server's own quantum


# The recorder asks for 2 ms, which holds PipeWire's quantum down; where the
# condition is a larger one, it asks for as much as the other client, and its
# clock is fitted coarsely.
OWN = {
    "second client 200 ms": Condition("PipeWire; another client on the monitor asks for 200 ms (`parec "
                                      "--latency-msec=200`), and so does the recorder", quiet, 20, pipewire=True,
                                      setup=_parec_200, latency_ms=200, coarse=True),
    "quantum change": Condition("PipeWire; the quantum forced to 4096 frames a third of the way in, lifted two "
                                "thirds in", quantum_change, 24, pipewire=True, teardown=_any_quantum),
    "quantum 8192": Condition("PipeWire; a quantum of 8192 frames from the start", quiet, 20, pipewire=True,
                              setup=lambda b: force_quantum(8192), teardown=_any_quantum),
    "stalls": Condition("the program stopped 100 ms, 25 times 1.1–1.6 s apart, then once 200 ms", stalls, 0,
                        figures=stall_figures),
}
CONDITIONS = {**OWN, **MOVES}


def run_condition(binary, name, tempo, ref_exe=None, seconds=None, **kw):
    """The beat under one of CONDITIONS; its figures."""
    return _run(binary, name, CONDITIONS[name], tempo, ref_exe, seconds, **kw)


def run(ctx, r):
    run_conditions(ctx, r, OWN)


def report(r):
    lines = []
    for c in r.get("conditions", []):
        lines += condition_lines(c)
    for s in r.get("skipped", []):
        lines.append(f"{s}: not on this server (PipeWire only)")
    return lines


BEAT = "every beat heard once; std ≤ 0.02, largest ≤ 0.10 ms"
ROWS = [(cond.what + ", 100 · 200 BPM", BEAT, condition_cell(name)) for name, cond in OWN.items()]
