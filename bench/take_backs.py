"""Take-backs: a beat taken back just before it is due, by a tempo change
(one slider step, Right and Left in turn) or a stop (the start/stop button,
started again after the beat's time), pressed through XTEST. At the edge:
every try at what the server holds + 5 ms before the beat (PipeWire: one
quantum, read from the recording's bursts while the beat runs; PulseAudio:
10 ms, so 15 ms), a press that came in later than that not counted. And
spread from there to 45 ms (PipeWire at a desktop's quantum, 1024 frames).
A click within 15 ms before to 60 ms after the due time of a beat that no
longer comes counts; so does a beat before it, which still comes, not
heard. The program says on stderr how many of the clicks it heard it knew
to be too late ("take-backs too late: N")."""
import re

from harness.beat import Beat
from harness.rig import RATE, force_quantum, on_pipewire, sleep_until
from harness.xwin import xdo

NAME = "take-backs"
# What the server holds before a beat, but PipeWire's quantum (ms), and the
# reach a take-back is given beyond it.
HELD_MS = {"pulse": 10.0}
REACH_MS = 5.0
SPREAD_TO_MS = 45.0
DESKTOP_QUANTUM = 1024
AIM_MS = 0.0  # beyond the millisecond the press is sent early: it lands 0.4–0.7 ms above the edge


def edge_ms(beat):
    """What the server holds + the reach: PipeWire's quantum as the
    recording's bursts show it, from the half second before the beat's start."""
    if not on_pipewire():
        return HELD_MS["pulse"] + REACH_MS, None
    q = beat.recs[0].cycle_frames(since=beat.origin - 0.5)
    if not q:
        raise RuntimeError("the server's quantum could not be read from the recording")
    return 1000 * q / RATE + REACH_MS, q


def take_back(binary, kind, tempo, margins, ref_exe=None, at_edge=False, floor_ms=None):
    """A beat taken back `margin` ms before it is due, once per margin: a
    tempo change (one slider step, Right or Left) or a stop (the start/stop
    button; started again after the beat's time). Counts the clicks heard for
    the beats that no longer come, and the beats that should have been heard.
    `margins` may be a function of the edge (ms) to the margins, and then,
    as with `at_edge`, a try pressed in later than the edge is not counted;
    nor, given `floor_ms`, one pressed in later than that."""
    trials = []
    with Beat(binary, tempo) as beat:
        beat.start()
        edge, quantum = edge_ms(beat) if at_edge or callable(margins) else (None, None)
        if callable(margins):
            margins = margins(edge)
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
    # A press the X server took later than the least margin asked for is not
    # a try: it may land within what the server holds, and click.
    floor = edge if edge is not None else floor_ms
    pressed_late = [t for t in trials if floor is not None and t["margin_ms"] < floor]
    trials = [t for t in trials if t not in pressed_late]
    for t in trials:
        if any(t["due"] - 0.015 < c[0] < t["due"] + 0.06 for c in clicks):
            stale.append(round(t["margin_ms"], 1))
        # The beat before it, which still comes.
        before = t["due"] - t["period"] / 1000
        lost += not any(abs(c[0] - before) < 0.015 for c in clicks)
    return {"kind": kind, "tempo": beat.tempo, "tries": len(trials), "stale": len(stale), "stale_at_ms": stale,
            "beats_before_missing": lost, "too_late": too_late, "edge_ms": edge, "quantum": quantum,
            "at_edge": at_edge, "pressed_late": len(pressed_late),
            "margins_ms": [min((t["margin_ms"] for t in trials), default=float("nan")),
                           max((t["margin_ms"] for t in trials), default=float("nan"))],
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
    text = f"{b['stale']} of {b['tries']} ({lo:.1f}–{hi:.1f} ms)" if b.get("at_edge") else \
        f"{b['stale']} of {b['tries']} ({lo:.0f}–{hi:.0f} ms)"
    if b["stale_at_ms"]:
        text += " at " + ", ".join(f"{m:.0f}" for m in b["stale_at_ms"]) + " ms"
    if b.get("pressed_late"):
        text += f"; {b['pressed_late']} pressed in late, not counted"
    return text


def _edge_tries(n):
    return lambda edge: [edge + AIM_MS] * n


def run(ctx, r):
    pipewire = on_pipewire()
    for kind in ("tempo", "stop"):
        for t in ctx.tempos:
            r.setdefault("take_back_edge", []).append(
                take_back(ctx.binary, kind, t, _edge_tries(ctx.tries), ctx.ref if pipewire else None, at_edge=True))
    # The spread, on PipeWire at a desktop's quantum (the recording a quantum
    # later: the reference clicks take it out).
    try:
        if pipewire:
            force_quantum(DESKTOP_QUANTUM)
        for kind in ("tempo", "stop"):
            for t in ctx.tempos:
                r.setdefault("take_back", []).append(
                    take_back(ctx.binary, kind, t, lambda edge: spread(edge, SPREAD_TO_MS, ctx.tries),
                              ctx.ref if pipewire else None))
    finally:
        if pipewire:
            force_quantum(0)


def _where(b):
    if b.get("quantum"):
        return f"quantum {b['quantum']:.0f}, {b['edge_ms']:.1f} ms"
    return f"{b['edge_ms']:.0f} ms" if b.get("edge_ms") else "as pressed"


def report(r):
    lines = []
    for key, what in (("take_back_edge", "at the edge"), ("take_back", "spread from the edge")):
        for b in r.get(key, []):
            lines.append(f"{b['kind']} before a beat, {what} ({_where(b)}), {b['tempo']} BPM: clicks for beats that "
                         f"no longer come {back_text(b)}; beats before them not heard: {b['beats_before_missing']}; "
                         f"said too late: {b['too_late']}")
    return lines


def _back(kind, key="take_back"):
    def cell(r):
        bs = [b for b in r.get(key, []) if b["kind"] == kind]
        if not bs:
            return "–"
        head = f"({_where(bs[0])}) " if key == "take_back_edge" else ""
        return head + " · ".join(f"{b['tempo']}: {back_text(b)}" for b in bs)
    return cell


EDGE = "one quantum + 5 ms before a beat (PipeWire at the rig's quantum, read; PulseAudio 15 ms), 20 tries"
ROWS = [(f"a tempo change (one slider step) {EDGE}, 100 · 200 BPM", "0 clicks for beats that no longer come",
         _back("tempo", "take_back_edge")),
        (f"a stop {EDGE}, 100 · 200 BPM", "the same", _back("stop", "take_back_edge")),
        ("a tempo change from the edge to 45 ms before a beat (PipeWire at a quantum of 1024 frames), 100 · 200 BPM",
         "the same", _back("tempo")),
        ("a stop from the edge to 45 ms before a beat (PipeWire at a quantum of 1024 frames), 100 · 200 BPM",
         "the same", _back("stop"))]
