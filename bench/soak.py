#!/usr/bin/env python3
"""Soak: the real program at 200 BPM for 30 minutes with a spinning
process on every core, heard on the private sink's monitor. Every beat due
must be heard (0 dropped, counted from the first bar the window shows, as
the spacing question counts) and every interval within 1 ms of the period
in system-clock time (0 late); resident memory must not grow from minute 1
to the end.

    scripts/with-test-env.sh --x11 /usr/bin/python3 bench/soak.py [--minutes 30] [--json OUT]

The whole table's entry point runs it too when asked (bench/benchmark.py
--only soak, or --soak MINUTES beside the rest).
"""
import argparse
import contextlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.counting import from_first_bar, spacing  # noqa: E402
from harness.proc import proc_cpu, status_kib  # noqa: E402
from harness.program import recorded, start_beating  # noqa: E402
from harness.rig import LATE_MS, ROOT, Spinners  # noqa: E402

NAME = "soak"


def soak(binary, minutes=30, tempo=200, idle=False, say=print):
    period = 60000 // tempo
    rss = []
    with recorded(binary) as (prog, rec, keys):
        launch, first, bars = start_beating(prog, keys, tempo)
        pid = launch.proc.pid
        with contextlib.nullcontext() if idle else Spinners():
            cpu0, t0 = proc_cpu(pid), time.monotonic()
            end = t0 + minutes * 60
            while time.monotonic() < end:
                time.sleep(min(60, max(0.0, end - time.monotonic())))
                rss.append(status_kib(pid, "VmRSS"))
                say(f"minute {len(rss)}: RSS {rss[-1] / 1024:.2f} MiB")
            cpu = (proc_cpu(pid) - cpu0) / (time.monotonic() - t0) * 100
            last = time.monotonic()
        bar, shown = bars.first_bar(after=first, timeout=1.0)
        bars.stop()
        launch.end()
    found = rec.onsets()
    st = spacing(rec, [f for f in found if first < rec.mono(f) < last], period)
    st["missing_between"], st["extra_between"] = st.pop("missing", None), st.pop("extra", None)
    if bar is not None:
        g = from_first_bar(rec, found, bar - (shown - 1) * period / 1000, period, last)
        st.update({"expected": g["due"], "heard": g["heard"], "missing": g["missing"], "extra": g["extra"],
                   "missing_at": g["missing_at"], "first_heard_beat": g["first_heard_beat"]})
    else:
        st.update({"expected": int((last - first) * 1000 / period), "missing": None, "extra": None})
    st["missing_or_extra"] = None if bar is None else st["missing"] + st["extra"]
    growth = (max(rss) - rss[0]) / 1024 if rss else float("nan")  # rss[0] is minute 1's
    return {**st, "tempo": tempo, "minutes": minutes, "idle": idle, "sink_ppm": rec.ppm,
            "fit_residual_ms": rec.fit_residual_ms, "rss_kib": rss, "rss_growth_mib": growth, "cpu_percent": cpu,
            "cpus": os.cpu_count()}


def lines(s):
    period = 60000 // s["tempo"]
    out = [f"soak, {s['minutes']:g} minutes at {s['tempo']} BPM: clicks {s.get('heard', s['clicks'])} of "
           f"{s['expected']} due from the first bar, dropped {s.get('missing')}, extra {s.get('extra')}, "
           f"late (> {LATE_MS} ms) {s.get('late')}, std {s.get('stdev_ms', 0):.4f} ms, largest deviation "
           f"{s.get('max_dev_ms', 0):.4f} ms, mean {s.get('mean_interval_ms', 0):.4f} ms; "
           f"RSS growth from minute 1: {s['rss_growth_mib']:.2f} MiB; CPU {s['cpu_percent']:.2f} % of a core"
           + ("" if s["idle"] else f" with {s['cpus']} spinners")]
    if s.get("missing") is None:
        out.append("  warning: no bar seen; dropped not counted from the first beat due")
    if s.get("unmeasured"):
        out.append(f"  {s['unmeasured']} intervals not measured (the recording lost samples)")
    out.append(f"  recording: sink clock {s['sink_ppm']:+.0f} ppm, envelope fit residual {s['fit_residual_ms']:.3f} ms")
    devs = s.get("deviations_ms", [])
    off = [(i, d) for i, d in enumerate(devs) if abs(d) > LATE_MS]
    if off:
        per_minute = [0] * (int(len(devs) * period / 60000) + 1)
        for i, _ in off:
            per_minute[int(i * period / 60000)] += 1
        out.append("  late intervals per minute: " + " ".join(str(n) for n in per_minute))
    for i, d in off[:20]:
        out.append(f"  interval {i} (about {i * period / 60000:.1f} min in): {period + d:.3f} ms")
    if len(off) > 20:
        out.append(f"  ... and {len(off) - 20} more")
    return out


def passed(s):
    return s.get("missing_or_extra") == 0 and s.get("late") == 0 and s["rss_growth_mib"] <= 0


def run(ctx, r):
    r["soak"] = soak(ctx.binary, ctx.args.soak or 30, say=lambda t: print(t, file=sys.stderr, flush=True))
    r["soak"].pop("deviations_ms", None)


def report(r):
    return lines(r["soak"]) if r.get("soak") else []


def _soak(r):
    s = r.get("soak")
    if not s:
        return "–"
    rss = s.get("rss_kib") or [0]
    return (f"{s.get('heard', s['clicks'])} of {s['expected']} clicks, {s.get('missing')} dropped, {s.get('extra')} "
            f"extra, {s['late']} late; std {s['stdev_ms']:.4f}, largest {s['max_dev_ms']:.3f} ms, mean "
            f"{s['mean_interval_ms']:.4f} ms; RSS {s['rss_growth_mib']:+.2f} MiB ({rss[0] / 1024:.2f} at minute 1); "
            f"CPU {s['cpu_percent']:.2f} %")


ROWS = [("soak: 30 minutes at 200 BPM, a spinner on every core", "0 dropped, 0 late, RSS flat", _soak)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--tempo", type=int, default=200)
    ap.add_argument("--idle", action="store_true", help="without the spinners")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--json", help="write the figures here")
    a = ap.parse_args()
    s = soak(os.path.join(a.build, "bin", "metronome"), a.minutes, a.tempo, a.idle,
             say=lambda t: print(t, flush=True))
    print("\n".join(lines(s)))
    if a.json:
        s.pop("deviations_ms", None)
        with open(a.json, "w") as f:
            json.dump(s, f, indent=1)
    sys.exit(0 if passed(s) else 1)


if __name__ == "__main__":
    main()
