"""Take-backs: a beat taken back just before it is due, by a tempo change
(one slider step, Right and Left in turn) or a stop (the start/stop button,
started again after the beat's time), pressed through XTEST 15–45 ms before
the beat (30–45 ms on PipeWire). A click within 15 ms before to 60 ms after
the due time of a beat that no longer comes counts; so does a beat before
it, which still comes, not heard. The program says on stderr how many of
the clicks it heard it knew to be too late ("take-backs too late: N")."""
import re

from harness.beat import Beat
from harness.rig import on_pipewire, sleep_until
from harness.xwin import xdo

NAME = "take-backs"
# How long before a beat a take-back must still hold, by server.
MARGINS = {"pulse": (15, 45), "pipewire": (30, 45)}


def take_back(binary, kind, tempo, margins, ref_exe=None):
    """A beat taken back `margin` ms before it is due, once per margin: a
    tempo change (one slider step, Right or Left) or a stop (the start/stop
    button; started again after the beat's time). Counts the clicks heard for
    the beats that no longer come, and the beats that should have been heard."""
    trials = []
    with Beat(binary, tempo) as beat:
        beat.start()
        if kind == "tempo":
            xdo("key", "shift+Tab", "shift+Tab")  # back to the slider
        origin, period, step = beat.origin, beat.period, ("Right" if tempo < 200 else "Left")
        for margin in margins:
            # The second beat from the last new period, so that the key is pressed well after it.
            due = origin + 2 * period / 1000
            sleep_until(due - margin / 1000 - 0.001)  # the press itself takes most of a millisecond
            pressed = beat.keys.press(step if kind == "tempo" else "space")
            trials.append({"margin_ms": 1000 * (due - pressed), "due": due, "pressed": pressed,
                           "origin": origin, "period": period})
            if kind == "tempo":
                origin = pressed
                tempo += 1 if step == "Right" else -1
                period = 60000 // tempo
                step = "Left" if step == "Right" else "Right"
            else:
                sleep_until(due + 0.15)
                origin = beat.keys.press("space")
        # The last new period's beats heard, then the end.
        sleep_until(origin + 2.5 * period / 1000)
        too_late = take_backs_too_late(beat.prog)
        beat.finish(ref_exe)
    clicks = beat.clicks(since=beat.origin - 1)
    stale, lost = [], 0
    for t in trials:
        if any(t["due"] - 0.015 < c[0] < t["due"] + 0.06 for c in clicks):
            stale.append(round(t["margin_ms"], 1))
        # The beat before it, which still comes.
        before = t["due"] - t["period"] / 1000
        lost += not any(abs(c[0] - before) < 0.015 for c in clicks)
    return {"kind": kind, "tempo": beat.tempo, "tries": len(trials), "stale": len(stale), "stale_at_ms": stale,
            "beats_before_missing": lost, "too_late": too_late,
            "margins_ms": [min(t["margin_ms"] for t in trials), max(t["margin_ms"] for t in trials)],
            "calibration": beat.calibration}


def take_backs_too_late(prog):
    """What the program says on stderr of the clicks a change took back but
    that were heard all the same (it came within what the server held)."""
    with open(prog.log, "rb") as f:
        said = re.findall(rb"take-backs too late: (\d+)", f.read())
    return int(said[-1]) if said else 0


def spread(lo, hi, n):
    return [lo + (hi - lo) * i / (n - 1) for i in range(n)] if n > 1 else [(lo + hi) / 2]


def back_text(b):
    if not b:
        return "–"
    lo, hi = b["margins_ms"]
    text = f"{b['stale']} of {b['tries']} ({lo:.0f}–{hi:.0f} ms)"
    if b["stale_at_ms"]:
        text += " at " + ", ".join(f"{m:.0f}" for m in b["stale_at_ms"]) + " ms"
    return text


def run(ctx, r):
    margins = spread(*MARGINS["pipewire" if on_pipewire() else "pulse"], ctx.tries)
    for kind in ("tempo", "stop"):
        for t in ctx.tempos:
            r.setdefault("take_back", []).append(take_back(ctx.binary, kind, t, margins))


def report(r):
    return [f"{b['kind']} before a beat, {b['tempo']} BPM: clicks for beats that no longer come "
            f"{back_text(b)}; beats before them not heard: {b['beats_before_missing']}" for b in r.get("take_back", [])]


def _back(kind):
    def cell(r):
        bs = [b for b in r.get("take_back", []) if b["kind"] == kind]
        return " · ".join(f"{b['tempo']}: {back_text(b)}" for b in bs) or "–"
    return cell


ROWS = [("a tempo change (one slider step) 15–45 ms before a beat (PipeWire 30–45), 100 · 200 BPM",
         "0 clicks for beats that no longer come", _back("tempo")),
        ("a stop 15–45 ms before a beat (PipeWire 30–45), 100 · 200 BPM", "the same", _back("stop"))]
