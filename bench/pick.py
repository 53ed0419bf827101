"""A pick's first click: the beat stopped, File → Sound, a 200 ms tone's
path typed, Return through XTEST; from Return to the tone's onset, which
plays once at once (5 picks, two tones in turn)."""
import os
import time

from harness.beat import Beat
from harness.rig import DEADLINE, median, wait_for, write_tone
from harness.xwin import find_window, xdo

NAME = "pick"


def pick(binary, tries=5, ref_exe=None):
    """From Return in the file dialog to the onset of the sound picked, which
    plays once at once; the beat is stopped first so that only the pick sounds."""
    lat = []
    with Beat(binary, 100) as beat:
        beat.start()
        beat.keys.press("space")  # the beat stopped
        tones = []
        for i in range(2):
            tones.append(os.path.join(beat.prog.folder, f"tone{i}.wav"))
            write_tone(tones[-1], 200)
        presses = []
        for i in range(tries):
            time.sleep(0.5)
            xdo("key", "--clearmodifiers", "alt+f")
            time.sleep(0.3)
            xdo("key", "s")
            dialog = find_window("(Open|Ouvrir)", timeout=DEADLINE)
            if not dialog:
                raise AssertionError("no file dialog")
            time.sleep(0.3)
            xdo("key", "ctrl+a")
            xdo("type", "--delay", "5", tones[i % 2])
            presses.append(beat.keys.press("Return"))
            wait_for("the dialog to close", lambda: not find_window("(Open|Ouvrir)", timeout=0.05))
            time.sleep(1.0)
        beat.finish(ref_exe)
    clicks = beat.clicks(since=beat.origin)
    for t in presses:
        after = [c[0] for c in clicks if t < c[0] < t + 1.0]
        lat.append(1000 * (after[0] - t) if after else float("nan"))
    return {"tries": tries, "latency_ms": lat, "median_ms": median(lat), "max_ms": max(lat),
            "calibration": beat.calibration}


def run(ctx, r):
    r["pick"] = pick(ctx.binary, 5, ref_exe=ctx.ref)


def report(r):
    p = r.get("pick")
    if not p:
        return []
    return [f"a pick's first click: Return → onset median {p['median_ms']:.1f} ms, largest "
            f"{p['max_ms']:.1f} ms (" + ", ".join(f"{x:.1f}" for x in p["latency_ms"]) + ")"]


def _pick(r):
    p = r.get("pick")
    return f"median {p['median_ms']:.1f} ms, largest {p['max_ms']:.1f} ms (of {p['tries']})" if p else "–"


ROWS = [("a pick's first click, Return → onset", "≤ 30 ms PulseAudio, ≤ 45 ms PipeWire", _pick)]
