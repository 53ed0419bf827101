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

Then the same on a sink left as it is (`held_back`): a recording that asks
for a low latency makes PulseAudio's stock null sink stop rendering ahead,
and with it the hold of a new stream that users of its "Dummy Output" meet.
"""
import os
import time

from harness.counting import from_first_bar
from harness.program import Program
from harness.recording import Recorder, calibrate, reference
from harness.rig import on_pipewire, sink_ahead, wait_for
from harness.xwin import BarWatcher, Keys, xdo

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


def held_back(binary, launches=10, tempo=100, beats=5, at_least=1.5):
    """The first beats after launch on a sink left as it is: PulseAudio's
    stock null sink renders up to 2 s ahead while nothing asks it for less,
    and holds a new stream back until its clock catches up. Recorded with a
    latency of 2 s, which leaves it so, but whose chunks put the recording's
    clock off by up to a second or two: each launch waits until the sink is
    `at_least` s ahead (where it renders ahead at all), and is counted from
    its ticks: `beats` bars seen, then the beat stopped; every beat due is
    to be heard, each a period after the one before. The launches are
    counted apart by what the recording had brought in when each began."""
    sink = os.environ["METRONOME_TEST_SINK"]
    period_ms = 60000 / tempo
    prog = Program(binary)
    # PipeWire holds nothing back, while a client asking for 2 s makes its
    # quantum the largest (the last beat before the stop went unheard in 4
    # launches of 10): recorded as usual there.
    rec = Recorder(latency_ms=2 if on_pipewire() else 2000)
    keys = Keys()
    tries = []
    try:
        wait_for("the recording to flow", lambda: len(rec.data) > 0, timeout=10)
        for _ in range(launches):
            time.sleep(3.0)  # what the last launch played is in by now
            most, end = 0.0, time.monotonic() + 3.0
            while True:
                ahead = sink_ahead(sink)
                most = max(most, ahead)
                if ahead >= at_least or (time.monotonic() > end and most < 0.3):
                    break
                time.sleep(0.005)
            received = len(rec.data) // 2
            launch = prog.launch()
            bars = BarWatcher(launch.client, upto=beats)
            xdo("windowfocus", "--sync", str(launch.client))
            if tempo == 200:
                keys.press("End")  # the slider has the keyboard at start-up
            bars.join(beats * period_ms / 1000 + 5.0)
            for k in ("Tab", "Tab", "space"):  # the start/stop button: stopped
                keys.press(k)
            bars.stop()
            time.sleep(0.5)
            launch.end()
            tries.append({"ahead_ms": 1000 * ahead, "due": len(bars.bars), "from_frame": received})
        time.sleep(3.0)
    finally:
        keys.close()
        prog.remove()
    rec.stop()
    found = rec.onsets()
    bounds = [t["from_frame"] for t in tries[1:]] + [len(rec.samples)]
    for t, upto in zip(tries, bounds):
        mine = [f for f in found if t["from_frame"] <= f < upto]
        t["heard"] = len(mine)
        t["intervals_off_ms"] = [round((b - a) / 48 - period_ms, 3) for a, b in zip(mine, mine[1:])]
        t["all_heard"] = t["heard"] == t["due"] and all(abs(x) < 1.0 for x in t["intervals_off_ms"])
    return {"tempo": tempo, "launches": launches, "all_heard": sum(1 for t in tries if t["all_heard"]),
            "tries": tries}


def run(ctx, r):
    r["first_beat"] = first_beat(ctx.binary, ctx.ref, 3 if ctx.quick else 10)
    r["first_beat_held_back"] = [held_back(ctx.binary, 3 if ctx.quick else 10, t) for t in ctx.tempos]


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
    for hb in r.get("first_beat_held_back", []):
        lines.append(f"the first beats after launch on a sink left as it is, {hb['tempo']} BPM: every beat due heard, "
                     f"a period apart, {hb['all_heard']} of {hb['launches']} launches")
        for i, t in enumerate(hb["tries"], 1):
            lines.append(f"  launch {i}: the sink {t['ahead_ms']:.0f} ms ahead; {t['heard']} of {t['due']} beats heard"
                         + (f", intervals off the period by {' '.join(f'{x:+.2f}' for x in t['intervals_off_ms'])} ms"
                            if t["intervals_off_ms"] else ""))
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


def _held(r):
    hb = r.get("first_beat_held_back")
    if not hb:
        return "–"
    return " / ".join(f"{h['all_heard']} of {h['launches']}" for h in hb)


ROWS = [("the first beat after launch, 100 BPM, 10 launches; counted from the first beat due",
         "heard with its bar, 10 of 10", _first),
        ("the first beats after launch on a sink left as it is (PulseAudio's stock null sink far ahead), 100 / 200 "
         "BPM, 10 launches each; counted from the ticks", "every beat heard, a period apart, 10 of 10", _held)]
