"""Moves: the program's stream moved to the rig's second null sink while it
beats (`pactl move-sink-input`), halfway through, 60 ms and 250 ms before a
beat. Both monitors are recorded, each with its own clock and reference
clicks; tick → sound before the move and from a second after it, and the
intervals from the last beat before it on."""
import functools
import math
import subprocess

from harness.beat import Condition, run_conditions
from harness.counting import grid_figures
from harness.rig import sleep_until, stream_of, wait_for
from harness.table import condition_cell

NAME = "moves"


def moved(beat, seconds, before_ms=None):
    """The stream moved halfway through, or `before_ms` before the first
    beat due from halfway on: whether a beat is heard on the new device
    before its first request there depends on where the move falls."""
    stream = wait_for("the program's stream", lambda: stream_of(beat.pid))
    at = beat.origin + seconds / 2
    if before_ms is not None:
        period = beat.period / 1000
        at = beat.origin + math.ceil(seconds / 2 / period) * period - before_ms / 1000
    sleep_until(at)
    subprocess.run(["pactl", "move-sink-input", stream, beat.sinks[1]], check=True, capture_output=True)
    beat.mark("moved")
    sleep_until(beat.origin + seconds)


def move_figures(beat, out):
    at = next(t for w, t in beat.events if w == "moved")
    # Settled: from a second after the move on.
    before = grid_figures(beat.clicks(until=at), beat.origin, at, beat.period)
    after = grid_figures(beat.clicks(since=at + 1.0), beat.origin, beat.end, beat.period)
    out["tick_to_sound_before_ms"] = before["tick_to_sound_ms"]
    out["tick_to_sound_after_ms"] = after["tick_to_sound_ms"]
    out["heard_on_second_sink"] = sum(1 for c in beat.clicks() if c[1] is beat.recs[1])
    # The intervals from the last beat before the move on, off the period.
    times = [c[0] for c in beat.clicks()]
    i = max(0, sum(1 for t in times if t < at) - 1)
    out["across_move_ms"] = [round(1000 * (b - a) - beat.period, 3) for a, b in zip(times[i:i + 4], times[i + 1:i + 5])]


MOVES = {
    "moved": Condition("the stream moved to the second null sink halfway through", moved, 16, second_sink=True,
                       figures=move_figures),
    "moved 60 ms before a beat": Condition("the stream moved to the second null sink 60 ms before a beat",
                                           functools.partial(moved, before_ms=60), 16, second_sink=True,
                                           figures=move_figures),
    "moved 250 ms before a beat": Condition("the stream moved to the second null sink 250 ms before a beat",
                                            functools.partial(moved, before_ms=250), 16, second_sink=True,
                                            figures=move_figures),
}


def run(ctx, r):
    run_conditions(ctx, r, MOVES)


def report(r):
    return []  # printed with the conditions, in the order they ran


TARGET = "every beat heard once; std ≤ 0.02, largest ≤ 0.10 ms, tick → sound within 5 ms after the move"
ROWS = [(cond.what + ", 100 · 200 BPM", TARGET, condition_cell(name)) for name, cond in MOVES.items()]
