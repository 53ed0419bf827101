#!/usr/bin/env python3
"""A soak: the real program at 200 BPM for 30 minutes on the private null
sink. Every click must be there and on its sample; resident memory must not
grow by more than 1 MiB from minute 1 to the end.

    scripts/with-test-env.sh --x11 /usr/bin/python3 bench/soak.py [--minutes 30]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import click_timing  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--binary", default=os.path.join(click_timing.ROOT, "build", "bin", "metronome"))
    a = ap.parse_args()
    s = click_timing.Session(a.binary, 200)
    time.sleep(1.0)
    s.restart_beat()
    rss = []
    end = time.monotonic() + a.minutes * 60
    while time.monotonic() < end:
        time.sleep(min(60, max(0.0, end - time.monotonic())))
        rss.append(click_timing.status_kib(s.prog.pid, "VmRSS"))
        print(f"minute {len(rss)}: RSS {rss[-1] / 1024:.2f} MiB", flush=True)
    st = s.finish()
    expected = int(a.minutes * 60 * 1000 / s.period)
    growth = (max(rss[1:] or rss) - rss[0]) / 1024 if rss else float("nan")
    print(f"clicks {st['clicks']} of {expected}, missing or extra {st.get('missing_or_extra')}, "
          f"sd {st.get('stdev_ms', 0):.4f} ms, largest deviation {st.get('max_dev_ms', 0):.4f} ms, "
          f"RSS growth from minute 1: {growth:.2f} MiB")
    period = s.period
    for i, iv in enumerate(st.get("intervals_ms", [])):
        if abs(iv - period) > 0.25:
            print(f"  interval {i} (about {i * period / 60000:.1f} min in): {iv:.3f} ms")
    ok = st.get("missing_or_extra") == 0 and abs(st["clicks"] - expected) <= 1 and growth <= 1.0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
