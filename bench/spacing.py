"""Spacing: the program launched and beating at 100 and 200 BPM, heard on
the sink's monitor. Click spacing, late, missing and extra clicks; tick to
sound from the start/stop button; the recording's own check against a
reference client's clicks.

The beats are counted from the first beat due, not from the first click
heard. That beat is the first bar the window shows (at 100 BPM one period
after start-up; at 200 BPM one period after End sets the tempo), read from
the X server every 4 ms (harness.xwin.BarWatcher); every later beat is due a
whole period on. Each click is taken for the beat nearest to it on that grid
(harness.counting.from_first_bar), so a first click lost is a beat missing.
Spacing, std and late are those of consecutive clicks, as before; "missing
between" is what the intervals alone show (a gap of k periods, k − 1).
"""
import contextlib
import time

from harness.counting import from_first_bar, spacing
from harness.program import recorded, start_beating
from harness.proc import cpu_over, status_kib
from harness.recording import calibrate, reference
from harness.rig import LATE_MS, Spinners, median
from harness.xwin import xdo

NAME = "spacing"


def beat_case(binary, ref_exe, tempo, seconds, trials, busy=False, gdb_expr=None):
    """Launch, beat for `seconds` from the first beat due; then tick to sound
    from the start/stop button, then the reference clicks."""
    period = 60000 // tempo
    with recorded(binary) as (prog, rec, keys), (Spinners() if busy else contextlib.nullcontext()):
        launch, first, bars = start_beating(prog, keys, tempo)
        pid = launch.proc.pid
        cpu = cpu_over(pid, seconds)
        beat_end = time.monotonic()
        bar, shown = bars.first_bar(after=first, timeout=1.0)
        bars.stop()
        xdo("key", "Tab", "Tab")  # to the start/stop button
        presses = []
        for _ in range(trials):
            keys.press("space")
            time.sleep(0.4)
            presses.append(keys.press("space"))
            time.sleep(period / 1000 + 0.5)
        keys.press("space")
        rss = status_kib(pid)
        time.sleep(0.3)
        ref_times = reference(ref_exe)()
        look_ahead = prog.look_ahead_gdb(gdb_expr) if gdb_expr else None
        launch.end()
        if look_ahead is None:
            look_ahead = prog.look_ahead_ms()
    found = rec.onsets()
    ref_found = [f for f in found if rec.mono(f) > ref_times[0] - 0.1]
    cal = calibrate(rec, ref_found, ref_times)
    st = spacing(rec, [f for f in found if first < rec.mono(f) < beat_end], period)
    st["missing_between"], st["extra_between"] = st.pop("missing", 0), st.pop("extra", 0)
    if bar is None:
        st.update({"expected": int(seconds * 1000 / period), "missing": None, "extra": None, "bars_seen": False})
    else:
        # A beat gone by unseen (a loaded X server) is still due.
        g = from_first_bar(rec, found, bar - (shown - 1) * period / 1000, period, beat_end, bars.resolution)
        st.update({"expected": g["due"], "heard": g["heard"], "missing": g["missing"], "extra": g["extra"],
                   "missing_at": g["missing_at"], "first_heard_beat": g["first_heard_beat"],
                   "first_beat_offset_ms": g["first_beat_offset_ms"], "bar_resolution_ms": g["bar_resolution_ms"],
                   "first_bar_ms": 1000 * (g["first_bar"] - launch.launched), "bars_seen": True})
    st["missing_or_extra"] = (st["missing"] or 0) + (st["extra"] or 0)
    lat = []
    for t in presses:
        after = [rec.mono(f) for f in found if t < rec.mono(f) < t + period / 1000 + 0.3]
        lat.append(1000 * (after[0] - t) - period if after else float("nan"))
    return {"tempo": tempo, "busy": busy, "seconds": seconds, "cpu_percent": cpu, "peak_rss_mib": rss / 1024,
            "tick_to_sound_ms": median(lat), "tick_to_sound_trials_ms": lat, "look_ahead_ms": look_ahead,
            "recording": {"sink_ppm": rec.ppm, "fit_residual_ms": rec.fit_residual_ms, **cal},
            **st}


def run(ctx, r):
    g = ctx.args.look_ahead_gdb
    trials = 3 if ctx.quick else 5
    r["beat"] = [beat_case(ctx.binary, ctx.ref, t, ctx.seconds, trials, gdb_expr=g) for t in (100, 200)]
    if ctx.args.busy:
        r["beat"] += [beat_case(ctx.binary, ctx.ref, t, ctx.seconds, 3, busy=True, gdb_expr=g) for t in (100, 200)]


def counted(c):
    """Late, missing and extra, counted from the first beat due where the
    run has it (older runs counted from the first click heard)."""
    if c.get("bars_seen"):
        text = f"{c['missing']} missing, {c['extra']} extra, {c['late']} late"
        if c["missing"]:
            text += f" (first heard: beat {c['first_heard_beat']})"
        return text
    return f"{c['missing']} missing, {c['extra']} extra, {c['late']} late (from the first click heard)"


def report(r):
    lines = []
    la = r.get("launch")
    for c in r.get("beat", []):
        name = f"{c['tempo']} BPM" + (", all cores busy" if c["busy"] else "")
        rc = c["recording"]
        recorded_cpu = c.get("cpu_percent_recorded")
        lines.append(f"{name}: CPU {c['cpu_percent']:.2f} % of a core"
                     + (f" ({recorded_cpu:.2f} % with the recorder on)" if recorded_cpu is not None else "")
                     + f", peak RSS {c['peak_rss_mib']:.1f} MiB"
                     + (f" (bare window {la['bare_peak_rss_mib']:.1f} MiB, "
                        f"+{c['peak_rss_mib'] - la['bare_peak_rss_mib']:.1f})" if la else ""))
        if "stdev_ms" in c:
            lines.append(f"  clicks {c.get('heard', c['clicks'])} of {c['expected']} due from the first bar, mean "
                         f"{c['mean_interval_ms']:.4f} ms ({c['mean_error_ms']:+.4f}), std {c['stdev_ms']:.4f} ms, "
                         f"largest deviation {c['max_dev_ms']:.4f} ms, late (> {LATE_MS} ms) {c['late']}"
                         + (f", {c['unmeasured']} not measured (recording gaps)" if c["unmeasured"] else ""))
            if c.get("bars_seen"):
                off = c["first_beat_offset_ms"]
                lines.append(f"  from the first beat due ({c['first_bar_ms']:.0f} ms after the launch, seen to "
                             f"{c['bar_resolution_ms']:.1f} ms): missing {c['missing']}, extra {c['extra']}; the "
                             f"first click heard is beat {c['first_heard_beat']}'s"
                             + (f", {off:+.1f} ms from its bar" if off is not None else "")
                             + (f"; beats not heard: {' '.join(map(str, c['missing_at']))}" if c["missing_at"] else "")
                             + f" (between clicks heard: {c['missing_between']} missing, "
                               f"{c['extra_between']} extra)")
            else:
                lines.append("  warning: no bar seen; missing and extra not counted from the first beat due")
        if rc["sd_ms"] > 0.1:
            lines.append(f"  warning: the reference clicks miss the recording's clock by sd {rc['sd_ms']:.2f} ms: "
                         f"this case was disturbed (a loaded machine?); run it again")
        trials = ", ".join(f"{x:.1f}" for x in c["tick_to_sound_trials_ms"])
        la_text = "not read" if c["look_ahead_ms"] is None else f"{c['look_ahead_ms']:.1f} ms"
        lines.append(f"  tick → sound {c['tick_to_sound_ms']:.1f} ms (trials {trials}); the program's look-ahead: "
                     f"{la_text}")
        lines.append(f"  recording: sink clock {rc['sink_ppm']:+.0f} ppm, fit residual {rc['fit_residual_ms']:.3f} "
                     f"ms, path delay {rc['delay_ms']:+.2f} ms (the {rc['clicks']} reference clicks within sd "
                     f"{rc['sd_ms']:.3f} ms, at most {rc['max_off_ms']:.3f} ms of it)")
    return lines


def beat(r, tempo):
    return next((c for c in r.get("beat", []) if c["tempo"] == tempo and not c["busy"]), None)


def _tick(r):
    cs = [c for c in (beat(r, 100), beat(r, 200)) if c]
    if not cs:
        return "–"
    text = " / ".join(f"{c['tick_to_sound_ms']:.1f} ms" for c in cs)
    if any(c.get("look_ahead_ms") is not None for c in cs):
        text += " (look-ahead " + " / ".join(f"{c['look_ahead_ms']:.1f}" for c in cs) + " ms)"
    return text + "; recording delay " + " / ".join(f"{c['recording']['delay_ms']:+.2f}" for c in cs) + " ms"


def _spaced(tempo):
    def cell(r):
        c = beat(r, tempo)
        if not c or "stdev_ms" not in c:
            return "–"
        return f"std {c['stdev_ms']:.3f}, largest {c['max_dev_ms']:.3f}, mean {c['mean_error_ms']:+.3f} ms"
    return cell


def _late(r):
    cs = [c for c in (beat(r, 100), beat(r, 200)) if c and "late" in c]
    return " / ".join(counted(c) for c in cs) or "–"


def _check(r):
    cs = [c["recording"] for c in r.get("beat", []) if "sd_ms" in c["recording"]]
    return " · ".join(f"{c['sd_ms']:.3f} / {c['max_off_ms']:.3f} ms" for c in cs) or "–"


ROWS = [("tick → sound, 100 / 200 BPM", "≤ 30 ms", _tick),
        ("click spacing from launch, 100 BPM", "std ≤ 0.02, largest ≤ 0.10, mean within 0.01 ms", _spaced(100)),
        ("click spacing, 200 BPM", "the same", _spaced(200)),
        ("late or missing clicks from the first beat due, 100 / 200 BPM", "0", _late)]
CHECK_ROWS = [("recording check: reference clicks against the server's clock, sd / max", "–", _check)]
