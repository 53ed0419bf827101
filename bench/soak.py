#!/usr/bin/env python3
"""A soak: the real program at 200 BPM for 30 minutes with a spinning
process on every core, heard on the private sink's monitor. Every click
must be there (0 dropped) and within 1 ms of the period in system-clock time
(0 late); resident memory must not grow from minute 1 to the end.

    scripts/with-test-env.sh --x11 /usr/bin/python3 bench/soak.py [--minutes 30] [--json OUT]
"""
import argparse
import contextlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_bench as eb  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--tempo", type=int, default=200)
    ap.add_argument("--idle", action="store_true", help="without the spinners")
    ap.add_argument("--build", default=os.path.join(eb.ROOT, "build"))
    ap.add_argument("--json", help="write the figures here")
    a = ap.parse_args()
    period = 60000 // a.tempo
    rss = []
    with eb.recorded(os.path.join(a.build, "bin", "metronome")) as (prog, rec, keys):
        launch = prog.launch()
        pid = launch.proc.pid
        eb.xdo("windowfocus", "--sync", str(launch.client))
        first = keys.press("End") if a.tempo == 200 else launch.launched
        with contextlib.nullcontext() if a.idle else eb.Spinners():
            cpu0, t0 = eb.proc_cpu(pid), time.monotonic()
            end = t0 + a.minutes * 60
            while time.monotonic() < end:
                time.sleep(min(60, max(0.0, end - time.monotonic())))
                rss.append(eb.status_kib(pid, "VmRSS"))
                print(f"minute {len(rss)}: RSS {rss[-1] / 1024:.2f} MiB", flush=True)
            cpu = (eb.proc_cpu(pid) - cpu0) / (time.monotonic() - t0) * 100
            last = time.monotonic()
        launch.end()
    found = [f for f in rec.onsets() if first < rec.mono(f) < last]
    st = eb.spacing(rec, found, period)
    expected = int((last - first) * 1000 / period)
    growth = (max(rss) - rss[0]) / 1024 if rss else float("nan")  # rss[0] is minute 1's
    print(f"clicks {st['clicks']} of about {expected}, dropped {st.get('missing')}, extra {st.get('extra')}, "
          f"late (> {eb.LATE_MS} ms) {st.get('late')}, std {st.get('stdev_ms', 0):.4f} ms, largest deviation "
          f"{st.get('max_dev_ms', 0):.4f} ms, mean {st.get('mean_interval_ms', 0):.4f} ms; "
          f"RSS growth from minute 1: {growth:.2f} MiB; CPU {cpu:.2f} % of a core"
          + ("" if a.idle else f" with {os.cpu_count()} spinners"))
    if st.get("unmeasured"):
        print(f"  {st['unmeasured']} intervals not measured (the recording lost samples)")
    print(f"  recording: sink clock {rec.ppm:+.0f} ppm, envelope fit residual {rec.fit_residual_ms:.3f} ms")
    off = [(i, d) for i, d in enumerate(st.get("deviations_ms", [])) if abs(d) > eb.LATE_MS]
    if off:
        per_minute = [0] * (int(len(st.get("deviations_ms", [])) * period / 60000) + 1)
        for i, _ in off:
            per_minute[int(i * period / 60000)] += 1
        print("  late intervals per minute: " + " ".join(str(n) for n in per_minute))
    for i, d in off[:20]:
        print(f"  interval {i} (about {i * period / 60000:.1f} min in): {period + d:.3f} ms")
    if len(off) > 20:
        print(f"  ... and {len(off) - 20} more")
    if a.json:
        st.pop("deviations_ms", None)
        with open(a.json, "w") as f:
            json.dump({**st, "sink_ppm": rec.ppm, "fit_residual_ms": rec.fit_residual_ms, "rss_kib": rss,
                       "rss_growth_mib": growth, "cpu_percent": cpu}, f, indent=1)
    ok = st.get("missing_or_extra") == 0 and st.get("late") == 0 and growth <= 0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
