"""Moves, one after another: the program's stream moved between the rig's
two null sinks (`pactl move-sink-input`) several times a run, at spread
places before a beat (halfway, 60 ms, 250 ms and others), 50 moves in all.
Counted from the first beat due (the start/stop button's press): each
move's beats, from the first due after it to the next move, against the
grid, off the first beats' offset (before any move). A move whose beats are
all heard once, each within 2 ms of that offset, kept its beat."""
import os
import subprocess
import sys
import time

from harness.beat import Beat
from harness.counting import after_each, events_summary, grid_figures
from harness.rig import sleep_until, stream_of, wait_for

NAME = "move-series"
OFF_MS = 2.0
RUNS = (100, 200, 100, 200, 100)  # tempos; 10 moves each
QUICK_RUNS = (100, 200)


def places(period_ms):
    """How far before a beat each move of a run comes, in ms."""
    return [period_ms / 2, 60, 250, 5, 15, 30, 100, 150, 200, period_ms - 20]


def run_moves(binary, tempo, ref_exe, sinks):
    gap = 3 if tempo == 100 else 5
    with Beat(binary, tempo, sinks) as beat:
        beat.start()
        stream = wait_for("the program's stream", lambda: stream_of(beat.pid))
        period = beat.period / 1000
        moves, k = [], 3  # after the first beats, for the grid's offset
        for i, before in enumerate(places(beat.period)):
            k += gap
            sleep_until(beat.due(k) - before / 1000)
            at = time.monotonic()
            subprocess.run(["pactl", "move-sink-input", stream, sinks[(i + 1) % 2]], check=True,
                           capture_output=True)
            beat.mark("moved")
            moves.append(at)
        sleep_until(beat.due(k + gap) + period / 2)
        beat.finish(ref_exe)
    first = grid_figures(beat.clicks(until=moves[0]), beat.origin, moves[0], beat.period)
    each = after_each(beat.clicks(), beat.origin, beat.period, moves, beat.end, first["tick_to_sound_ms"], OFF_MS)
    return {"tempo": tempo, "tick_to_sound_ms": first["tick_to_sound_ms"], "before_moves": first["heard"],
            "before_moves_due": first["due"], "moves": each, "calibration": beat.calibration,
            "heard_on_second_sink": sum(1 for c in beat.clicks() if c[1] is beat.recs[1])}


def run(ctx, r):
    sinks = [os.environ["METRONOME_TEST_SINK"], os.environ["METRONOME_TEST_SINK2"]]
    runs = []
    for tempo in QUICK_RUNS if ctx.quick else RUNS:
        runs.append(run_moves(ctx.binary, tempo, ctx.ref, sinks))
        s = events_summary(runs[-1]["moves"], OFF_MS)
        print(f"moves at {tempo} BPM: {s['off']} of {s['events']} off, largest {s['largest_ms']:+.2f} ms",
              file=sys.stderr, flush=True)
    every = [m for x in runs for m in x["moves"]]
    r["move_series"] = {"runs": runs, **events_summary(every, OFF_MS)}


def text(s):
    t = (f"{s['within']} of {s['events']} within {s['off_ms']:.0f} ms, largest {s['largest_ms']:+.2f} ms; "
         f"beat off after {s['off']}")
    if s["missing"] or s["extra"]:
        t += f" ({s['missing']} beats missing, {s['extra']} doubled"
        t += f", {s['extra_on_two']} of them on both sinks)" if "extra_on_two" in s else ")"
    if s["off_at_before_ms"]:
        t += "; those moves " + ", ".join(f"{b:.0f}" for b in s["off_at_before_ms"]) + " ms before a beat"
    return t


def report(r):
    s = r.get("move_series")
    if not s:
        return []
    lines = [f"{s['events']} moves between the two sinks, 100 and 200 BPM: tick → sound after each move {text(s)}"]
    for x in s["runs"]:
        lines.append(f"  {x['tempo']} BPM: tick → sound before the moves {x['tick_to_sound_ms']:.1f} ms "
                     f"({x['before_moves']} of {x['before_moves_due']} heard); after each, off that: "
                     + " ".join(f"{m['largest_ms']:+.2f}" + ("!" if m["off"] else "") for m in x["moves"]))
    return lines


def _cell(r):
    s = r.get("move_series")
    return text(s) if s else "–"


ROWS = [("50 moves between the two null sinks, 100 and 200 BPM, at spread places before a beat (halfway, 5–250 ms)",
         "tick → sound within 2 ms after each move", _cell)]
