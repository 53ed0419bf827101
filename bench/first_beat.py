"""The first beat after launch: is the first beat due heard with its bar?

The program is launched as a user starts it (a fresh folder, default.wav,
HP on), `launches` times, the sink left idle 2.5 s before each; the sink's
monitor is recorded throughout, with the reference clicks at the end for
the recording's delay. The window's chart is read from the X server every
4 ms: the first bar seen is the first beat due (the program's first tick,
one period after start-up), and each later beat is due a period on. A beat is
heard with its bar when a click lies within 30 ms of the bar, either side
(the bar is seen 0–4 ms after it is painted; tick → sound's target is
30 ms); the first click heard is given by the beat it falls on, so a
silent first beat shows as "first heard: beat 2", not as a late start.
"""
import time

from harness.counting import from_first_bar
from harness.program import Program
from harness.recording import Recorder, calibrate, reference
from harness.xwin import BarWatcher

NAME = "first-beat"
WITH_BAR_MS = 30.0
BARS = 5  # beats watched after each launch: a sink that holds a new stream back may skip a few


def first_beat(binary, ref_exe, launches=10, tempo=100):
    period = 60000 // tempo
    prog = Program(binary)
    rec = Recorder()
    tries = []
    try:
        time.sleep(1.3)  # past the recording's first second, which its clock leaves out
        for _ in range(launches):
            time.sleep(2.5)
            launch = prog.launch()
            bars = BarWatcher(launch.client, upto=BARS)
            bars.join(BARS * period / 1000 + 5.0)
            bars.stop()
            time.sleep(0.45)  # the last bar's beat counted (a quarter second is kept for the end)
            end = time.monotonic()
            launch.end()
            tries.append((launch, list(bars.bars), bars.resolution, end))
        time.sleep(0.3)
        ref_times = reference(ref_exe)()
    except BaseException:
        rec.kill()
        raise
    finally:
        prog.remove()
    rec.stop()
    found = rec.onsets()
    cal = calibrate(rec, [f for f in found if rec.mono(f) > ref_times[0] - 0.1], ref_times)
    out = []
    for launch, seen, resolution, end in tries:
        if not seen:
            out.append({"bars_seen": 0})
            continue
        bar, shown = seen[0]
        bar -= (shown - 1) * period / 1000  # a beat gone by before the chart was read is still due
        mine = [f for f in found if launch.launched < rec.mono(f) < end]
        g = from_first_bar(rec, mine, bar, period, end, resolution)
        off = g["first_beat_offset_ms"]
        out.append({"bars_seen": len(seen), "first_bar_after_window_ms": 1000 * (bar - launch.launched)
                    - 1000 * launch.exposed_s, "window_ms": 1000 * launch.exposed_s,
                    "with_bar": off is not None and abs(off) <= WITH_BAR_MS, "first_beat_offset_ms": off,
                    "first_heard_beat": g["first_heard_beat"], "first_heard_offset_ms": g["first_heard_offset_ms"],
                    "due": g["due"], "heard": g["heard"],
                    "missing_at": g["missing_at"], "extra": g["extra"], "bar_resolution_ms": 1000 * resolution})
    return {"tempo": tempo, "launches": launches, "with_bar": sum(1 for t in out if t.get("with_bar")),
            "tries": out, "recording": {"sink_ppm": rec.ppm, "fit_residual_ms": rec.fit_residual_ms, **cal}}


def run(ctx, r):
    r["first_beat"] = first_beat(ctx.binary, ctx.ref, 3 if ctx.quick else 10)


def _firsts(fb):
    beats = [t.get("first_heard_beat") for t in fb["tries"]]
    counts = {}
    for b in beats:
        counts[b] = counts.get(b, 0) + 1
    order = sorted(counts.items(), key=lambda x: x[0] or 0)
    return ", ".join(f"beat {b}: {n}" if b else f"none: {n}" for b, n in order)


def report(r):
    fb = r.get("first_beat")
    if not fb:
        return []
    lines = [f"the first beat after launch, {fb['tempo']} BPM: heard with its bar {fb['with_bar']} of "
             f"{fb['launches']} launches; the first click heard is ({_firsts(fb)})"]
    for i, t in enumerate(fb["tries"], 1):
        if not t["bars_seen"]:
            lines.append(f"  launch {i}: no bar seen")
            continue
        off = t["first_beat_offset_ms"]
        lines.append(f"  launch {i}: window {t['window_ms']:.0f} ms, first bar {t['first_bar_after_window_ms']:.0f} "
                     f"ms after it; first beat " + ("silent" if off is None else f"{off:+.1f} ms from its bar")
                     + f"; first heard: beat {t['first_heard_beat']}"
                     + ("" if t["first_heard_offset_ms"] is None
                        else f", {t['first_heard_offset_ms']:+.1f} ms from its bar")
                     + f"; {t['heard']} of {t['due']} beats heard"
                     + (f", {t['extra']} extra" if t["extra"] else ""))
    rc = fb["recording"]
    if rc["sd_ms"] > 0.1:
        lines.append(f"  warning: the reference clicks miss the recording's clock by sd {rc['sd_ms']:.2f} ms")
    return lines


def _first(r):
    fb = r.get("first_beat")
    if not fb:
        return "–"
    offs = [t["first_beat_offset_ms"] for t in fb["tries"] if t.get("with_bar")]
    text = f"heard with its bar {fb['with_bar']} of {fb['launches']}; first click heard: {_firsts(fb)}"
    if offs:
        text += f" (with its bar: {min(offs):+.1f} to {max(offs):+.1f} ms)"
    return text


ROWS = [("the first beat after launch, 100 BPM, 10 launches; counted from the first beat due",
         "heard with its bar, 10 of 10", _first)]
