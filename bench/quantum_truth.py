"""What a quantum change does to where a pulse stream's frames are played
(PipeWire, null sink), told by the sink's own clock and not by a recording.

Side by side on the default sink: `clock_sources pipewire` (a native stream:
each cycle's `now` and the graph's ticks, the sink's frames) and
`clock_sources pulse` (a plain pulse stream, clicks on a fixed frame grid,
timing replies asked every 20 ms: its read index at the server's
timestamp), the sink's monitor recorded (parec, 2 ms). The quantum is
forced to Q a third in and to THEN (default: lifted) two thirds in. For each stretch:

- sink: now − ticks/rate of each cycle (where the sink's frames are taken);
- read: timestamp − read index/rate of each reply, its lowest and highest
  (the read index moves a whole quantum at each cycle);
- heard: each pulse click's onset on the recording's clock (no path delay
  taken out) less its stream frame/rate;
- chunk: the recording's envelope (arrival − monitor frames/rate);
- native: each native click's onset less its stream frame/rate, and
  now − ticks/rate + delay of each cycle (where PipeWire says the sink's
  frames are heard);
- sink_usec: the pulse replies' sink latency, and read + sink_usec
  (timestamp − read/rate + sink_usec: where they say the read index is heard).

On bench/card_rig.sh (the sink a device with a buffer, recorded on the air)
the same, with the graph's delay to the device no longer 0.

Run inside the rig:
    scripts/with-test-env.sh --pipewire /usr/bin/python3 bench/quantum_truth.py BUILD_DIR [Q] [SECONDS] [THEN]
    scripts/with-test-env.sh --norewinds bench/card_rig.sh /usr/bin/python3 bench/quantum_truth.py BUILD_DIR [Q] ...
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.recording import LiveRecorder  # noqa: E402
from harness.rig import RATE, force_quantum, sleep_until  # noqa: E402

SETTLE_S = 0.4  # a stretch's first cycles after a change are left out


def parse(text):
    out = {}
    for line in text.splitlines():
        f = line.split()
        if f and f[0] in ("grid", "pw", "raw"):
            out.setdefault(f[0], []).append([float(x) for x in f[1:]])
    return out


def stretches(t0, t1, t2, t3):
    return (("before", t0, t1), ("at Q", t1 + SETTLE_S, t2), ("lifted", t2 + SETTLE_S, t3))


def stat(xs):
    if not xs:
        return "–"
    top = sorted(xs)[int(0.9 * (len(xs) - 1))]
    return (f"median {1000 * statistics.median(xs):+9.2f}  low {1000 * min(xs):+9.2f}  "
            f"high {1000 * max(xs):+9.2f}  p90 {1000 * top:+9.2f} ms  ({len(xs)})")


def main():
    build = sys.argv[1]
    q = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    back = int(sys.argv[4]) if len(sys.argv) > 4 else 0  # the quantum taken after Q (0: the rig's own)
    tool = os.path.join(build, "bin", "clock_sources")
    rec = LiveRecorder()
    time.sleep(0.5)
    native = subprocess.Popen([tool, "pipewire", str(seconds), "370", "256"], stdout=subprocess.PIPE, text=True)
    pulse = subprocess.Popen([tool, "pulse", str(seconds), "300", "20"], stdout=subprocess.PIPE, text=True)
    t0 = time.monotonic()
    try:
        sleep_until(t0 + seconds / 3)
        t1 = time.monotonic()
        force_quantum(q)
        sleep_until(t0 + 2 * seconds / 3)
        t2 = time.monotonic()
        force_quantum(back)
        nat, pul = parse(native.communicate(timeout=60)[0]), parse(pulse.communicate(timeout=60)[0])
    finally:
        force_quantum(0)
    t3 = time.monotonic()
    samples = rec.stop()
    parts = stretches(t0 + 3.5, t1, t2, t3)

    if len(nat.get("pw", [])) < seconds * RATE / 4096:
        print("the native stream had (almost) no cycles: this run is void, run it again "
              "(bench/card_rig.sh's device does not always start again through the pulse plugin)")
    print(f"quantum 256 -> {q} at {t1 - t0:.2f} s, -> {back or 'own'} at {t2 - t0:.2f} s; "
          f"difference {1000 * (q - 256) / RATE:.2f} ms")
    sink = [(r[0] / 1e9, r[0] / 1e9 - r[2] / RATE) for r in nat.get("pw", [])]
    read = [(r[0] / 1e9, r[0] / 1e9 - r[4] / RATE) for r in pul.get("raw", [])]
    first, period = pul["grid"][0][0], pul["grid"][0][1]
    rec.delay = 0.0
    found = [rec.mono(f) for f in rec.onsets()]
    heard, spacing, native_heard = [], [], []
    if found:
        def grid_of(g, fine=0.002):
            # A stream's clicks: onsets with a neighbour one of its periods away.
            p = g[1] / RATE
            ours = [t for t in found if any(abs(abs(u - t) - p) < fine for u in found if u is not t)]
            base = ours[0] if ours else 0
            return ours, [(t, t - (g[0] + round((t - base) / p) * g[1]) / RATE) for t in ours]
        ours, heard = grid_of((first, period))
        if nat.get("grid"):
            native_heard = grid_of(nat["grid"][0])[1]
        # Consecutive pulse clicks in the monitor's own frames: what the
        # recording gains or loses at a change.
        frames = sorted(f for f in rec.onsets() if any(abs(rec.mono(f) - t) < 1e-4 for t in ours))
        spacing = [(rec.mono(b), 1000 * (b - a - period) / RATE) for a, b in zip(frames, frames[1:])
                   if abs(b - a - period) > 24 and abs(b - a - period) < period / 2]
    chunk = [(rec.mono(n), o) for n, o in zip(rec.env_n, rec.env_off)]
    delay = [(r[0] / 1e9, r[3] / RATE) for r in nat.get("pw", [])]  # the graph's delay to the device
    sink_delay = [(r[0] / 1e9, r[0] / 1e9 - r[2] / RATE + r[3] / RATE) for r in nat.get("pw", [])]
    buffered = [(r[0] / 1e9, r[5] / RATE) for r in nat.get("pw", [])]
    sink_usec = [(r[0] / 1e9, r[2] / 1e6) for r in pul.get("raw", [])]
    read_usec = [(r[0] / 1e9, r[0] / 1e9 - r[4] / RATE + r[2] / 1e6) for r in pul.get("raw", [])]
    for name, a, b in parts:
        print(f"{name}:")
        print(f"  delay {stat([v for t, v in delay if a <= t < b])}")
        for what, xs in (("sink ", sink), ("sink+delay", sink_delay), ("buffered", buffered), ("read ", read),
                         ("sink_usec", sink_usec), ("read+sink_usec", read_usec), ("heard", heard),
                         ("native heard", native_heard), ("chunk", chunk)):
            print(f"  {what} {stat([v for t, v in xs if a <= t < b])}")
    # The sink's cycles around each change: now and ticks, step by step.
    for label, tc in (("rise", t1), ("lift", t2)):
        near = [r for r in nat.get("pw", []) if tc - 0.03 <= r[0] / 1e9 <= tc + 0.3]
        steps = [(f"{1000 * (b[0] - a[0]) / 1e9:.2f}/{int(b[2] - a[2])}") for a, b in zip(near, near[1:])
                 if int(b[2] - a[2]) != 256 or abs((b[0] - a[0]) / 1e9 - 256 / RATE) > 0.5e-3]
        print(f"  {label}: cycles (ms since the last / ticks) where not 5.33/256: {' '.join(steps[:8])}")
        # When each report took the new quantum, after the command.
        for what, xs in (("delay", delay), ("sink_usec", sink_usec)):
            old = [v for t, v in xs if t < tc]
            new = next(((t, v) for t, v in xs if t >= tc and old and abs(v - old[-1]) > 1e-4), None)
            if new:
                print(f"  {label}: {what} {1000 * old[-1]:.2f} -> {1000 * new[1]:.2f} ms, "
                      f"{1000 * (new[0] - tc):.0f} ms after the command")
    print("  pulse clicks off their spacing in the monitor's frames (at s: ms): "
          + " ".join(f"{t - t0:.2f}: {d:+.2f}" for t, d in spacing))
    print(f"recording: {len(samples) / RATE:.1f} s, {len(rec.gaps)} steps in its envelope")


if __name__ == "__main__":
    main()
