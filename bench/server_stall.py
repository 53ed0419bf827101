#!/usr/bin/env python3
"""The sound server held up while the program beats: the server's process
is stopped for a moment (as a loaded machine or a slow disk does to it), and
the clicks after it are heard on the private sink's monitor. A server that
falls behind moves the stream later when it goes on; the clicks should be
evenly spaced again from the first beat after that, not drift back over
seconds.

    scripts/with-test-env.sh --x11 [--pipewire] /usr/bin/python3 bench/server_stall.py [--ms 20] [--build DIR]
"""
import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.counting import intervals  # noqa: E402
from harness.program import recorded  # noqa: E402
from harness.rig import ROOT, server_pid  # noqa: E402
from harness.xwin import xdo  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ms", type=float, default=20, help="how long the server is stopped")
    ap.add_argument("--before", type=float, default=8, help="seconds of beating before it")
    ap.add_argument("--after", type=float, default=20, help="seconds of beating after it")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    a = ap.parse_args()
    period = 300
    server = server_pid()
    with recorded(os.path.join(a.build, "bin", "metronome")) as (prog, rec, keys):
        launch = prog.launch()
        xdo("windowfocus", "--sync", str(launch.client))
        first = keys.press("End")
        time.sleep(a.before)
        stalled = time.monotonic()
        os.kill(server, signal.SIGSTOP)
        time.sleep(a.ms / 1000)
        os.kill(server, signal.SIGCONT)
        time.sleep(a.after)
        last = time.monotonic()
        launch.end()
    found = [f for f in rec.onsets() if first < rec.mono(f) < last]
    # The recording's own clock may step at the stall: intervals across a
    # gap in it are not measured, as in the beat cases.
    iv = [(t, x - period) for t, x in intervals(rec, found)]
    missing = sum(round(d / period) for _, d in iv if d > period * 0.25)
    print(f"server stopped {a.ms:.0f} ms, {a.before:.0f} s in; clicks {len(found)}, missing {missing}, "
          f"{len(found) - 1 - len(iv)} intervals not measured")
    at = next((i for i, (t, _) in enumerate(iv) if t > stalled), len(iv))
    print("  intervals around it (ms off the period): " + " ".join(f"{d:+.3f}" for _, d in iv[max(0, at - 2):at + 6]))
    # The interval that ends in the stall, and the one after, take the move.
    for name, part in (("before", iv[:at]), ("from the third interval after it on", iv[at + 2:])):
        devs = [d for _, d in part]
        if devs:
            worst = max(range(len(devs)), key=lambda i: abs(devs[i]))
            print(f"  {name}: largest deviation {abs(devs[worst]):.3f} ms ({part[worst][0] - stalled:+.1f} s), "
                  f"mean {sum(devs) / len(devs):+.4f} ms over {len(devs)} intervals")


if __name__ == "__main__":
    main()
