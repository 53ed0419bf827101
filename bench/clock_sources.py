"""Where a frame is heard: each source an output could take it from, set
against the sink's monitor, under the conditions of a busy desktop's server.

`clock_sources` (bench/clock_sources.cpp) plays a click every PERIOD on a
known frame grid and keeps each source's readings (a frame heard at a
monotonic time). The monitor of each sink is recorded (harness.recording:
its frames on the monotonic clock, the recording path's delay taken out with
the reference client). For each click and source:

- tracking: the click's heard time as predicted from the source's last
  reading at least LEAD_MS before it, less the time it was heard;
- grid: the first click placed from the source, every later one counted in
  frames, placed again only where the source itself says something changed
  (libpulse: the stream moved, an underflow; PipeWire: the graph's ticks
  skipping the frames taken, its delay or rate changing); less the time heard.

Run inside the rig:
    scripts/with-test-env.sh --x11 [--pipewire] /usr/bin/python3 bench/clock_sources.py [--json OUT]
        [--mode pulse|pipewire] [--condition NAME...] [--seconds 30] [--cost]
"""
import argparse
import bisect
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.proc import context_switches, proc_cpu  # noqa: E402
from harness.recording import LiveRecorder, calibrate, reference  # noqa: E402
from harness.rig import (ROOT, build_tools, force_quantum, on_pipewire, server_name, server_pid,  # noqa: E402
                         sleep_until, stream_of, wait_for)

RATE = 48000
LEAD_MS = 30.0  # a prediction must be made this long before its click is heard
FOLLOW_MS = 0.5  # a source has followed a change once its error is back within this
STEP_S = 0.5e-3  # PipeWire's cycles keep to their ticks within microseconds
SOURCES = {"pulse": ["interp", "raw", "map"], "pipewire": ["pw"], "portaudio": ["dac"]}
NAMES = {"interp": "libpulse pa_stream_get_time (interpolated)", "raw": "libpulse timing replies (raw)",
         "map": "today's map (request rhythm)", "pw": "PipeWire pw_stream_get_time_n",
         "dac": "PortAudio outputBufferDacTime"}


# ---------------------------------------------------------------- the conditions

def quiet(run):
    pass


def other_client(run):
    run.extra.append(subprocess.Popen(["parec", "-d", f"{run.sinks[0]}.monitor", "--latency-msec=200"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def quantum_change(run):
    sleep_until(run.t0 + run.seconds / 3)
    force_quantum(4096)
    run.mark("quantum 4096")
    sleep_until(run.t0 + 2 * run.seconds / 3)
    force_quantum(0)
    run.mark("quantum lifted")


def tool_stream(pid):
    """The sink input of the tool's stream: PipeWire's own streams show no process id there."""
    found = stream_of(pid)
    if found:
        return found
    out = subprocess.run(["pactl", "list", "sink-inputs"], check=True, capture_output=True, text=True).stdout
    for block in out.split("Sink Input #")[1:]:
        if 'node.name = "clock sources"' in block or 'media.name = "clock sources"' in block:
            return block.split()[0]
    return None


def moves(run):
    stream = wait_for("the tool's stream", lambda: tool_stream(run.proc.pid))
    for i, at in enumerate(range(5, run.seconds - 2, 5)):
        sleep_until(run.t0 + at)
        subprocess.run(["pactl", "move-sink-input", stream, run.sinks[(i + 1) % 2]], check=True, capture_output=True)
        run.mark("moved")


def stalls(run, ms=(100,) * 8 + (200,) * 8):
    rnd = random.Random(33)
    t = run.t0 + 3.0
    for length in ms:
        t += rnd.uniform(1.1, 1.6)
        sleep_until(t)
        os.kill(run.proc.pid, signal.SIGSTOP)
        run.mark(f"stopped {length} ms")
        time.sleep(length / 1000)
        os.kill(run.proc.pid, signal.SIGCONT)


# name: (act, during the run; set up before the tool starts; PipeWire only; the recording coarse)
CONDITIONS = {
    "quiet": (quiet, None, False, False),
    "other client 200 ms": (quiet, other_client, False, True),
    "quantum change": (quantum_change, None, True, False),
    "quantum 8192": (quiet, lambda run: force_quantum(8192), True, False),
    "moves": (moves, None, False, False),
    "stalls": (stalls, None, False, False),
}


class Run:
    def __init__(self, exe, mode, name, seconds, period_ms, build):
        act, setup, _, coarse = CONDITIONS[name]
        self.mode, self.name, self.seconds, self.period_ms = mode, name, seconds, period_ms
        self.sinks = [os.environ["METRONOME_TEST_SINK"]]
        if name == "moves":
            self.sinks.append(os.environ["METRONOME_TEST_SINK2"])
        # PipeWire's quantum follows the least latency asked: only a
        # recorder that asks as much leaves the other client's 200 ms.
        coarse = self.coarse = coarse and on_pipewire()
        self.extra, self.events = [], []
        latency = 200 if coarse else 2
        # The live recorder's fit takes PipeWire's monitor gaining or losing
        # a quantum at a quantum change as a step, either way.
        self.recs = [LiveRecorder(s, latency, coarse=coarse) for s in self.sinks]
        try:
            if setup:
                setup(self)
            self.proc = subprocess.Popen([exe, mode, str(seconds), str(period_ms)], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
            out = []
            reader = threading.Thread(target=lambda: out.append(self.proc.stdout.read()), daemon=True)
            reader.start()
            said = [""]
            while "ready" not in said[-1]:
                said.append(self.proc.stderr.readline())  # past the audio libraries' chatter
                if not said[-1]:
                    raise RuntimeError("clock_sources did not start: " + "".join(said))
            self.t0 = time.monotonic()
            for r in self.recs:
                r.since = self.t0
            act(self)
            self.proc.wait(seconds + 60)
            reader.join(30)
            self.end = time.monotonic()
            for r in self.recs:
                r.until = self.end
            self.output = out[0]
        finally:
            force_quantum(0) if on_pipewire() else None
            for p in self.extra:
                p.terminate()
                p.wait(5)
        self.calibration = []
        cal = []
        if not coarse:
            time.sleep(0.3)
            ref = build_tools(build)[1]
            cal = [reference(ref, sink=s)() for s in self.sinks]
        for r in self.recs:
            r.stop()
        for times, r in zip(cal, self.recs):
            found = [f for f in r.onsets() if r.mono(f) > times[0] - 0.1]
            self.calibration.append(calibrate(r, found, times))

    def mark(self, what):
        self.events.append((what, time.monotonic()))


# ---------------------------------------------------------------- the figures

def parse(text):
    grid, readings, events = None, {}, []
    for line in text.splitlines():
        w = line.split()
        if not w or w[0] == "#":
            continue
        if w[0] == "grid":
            grid = (int(w[1]), int(w[2]))
        elif w[0] == "event":
            events.append((int(w[1]) / 1e9, w[2]))
        else:
            readings.setdefault(w[0], []).append([int(w[1]) / 1e9] + [float(x) for x in w[2:]])
    return grid, readings, events


def predict(rd, kind, frame):
    """When `frame` is heard, from one reading."""
    t, f = rd[0], rd[1]
    s_per_frame = rd[2] / 1e9 if kind == "map" else 1 / RATE
    return t + (frame - f) * s_per_frame


def predictions(rs, kind, frame, lead):
    """The prediction of the source's last reading made `lead` before it."""
    ts = [r[0] for r in rs]
    i = len(ts)
    for _ in range(3):
        if i == 0:
            return None
        p = predict(rs[i - 1], kind, frame)
        j = bisect.bisect_right(ts, p - lead)
        if j == i:
            break
        i = j
    return predict(rs[i - 1], kind, frame) if i > 0 else None


def discontinuities(kind, rs, events):
    """Where the source itself says what is heard moved: times."""
    if kind in ("interp", "raw", "map", "dac"):
        return [t for t, w in events if w in ("moved", "underflow")]
    out = []
    for a, b in zip(rs, rs[1:]):
        # The graph's clock (ticks at `now`) stepped against the monotonic
        # clock, ticks that skip more than the frames taken (the stream
        # missed cycles), a new delay or rate.
        stepped = abs((b[0] - a[0]) - (b[2] - a[2]) / RATE) > STEP_S
        if stepped or abs((b[2] - a[2]) - a[7]) > 1 or b[3] != a[3] or b[6] != a[6]:
            out.append(b[0])
    return out


def stats(xs, ts):
    if len(xs) < 2:
        return {"n": len(xs)}
    med = statistics.median(xs)
    mt, mx = statistics.fmean(ts), statistics.fmean(xs)
    sxx = sum((t - mt) ** 2 for t in ts)
    slope = sum((t - mt) * (x - mx) for t, x in zip(ts, xs)) / sxx if sxx else 0.0
    return {"n": len(xs), "median_ms": 1000 * med, "sd_ms": 1000 * statistics.pstdev(xs),
            "largest_ms": 1000 * max(abs(x - med) for x in xs), "drift_30s_ms": 1000 * slope * 30}


def figures(run):
    (first, period), readings, events = parse(run.output)
    ref = {"pulse": "map", "pipewire": "pw", "portaudio": "dac"}[run.mode]
    if run.coarse:
        # No reference clicks on a coarse recording: its delay is the
        # reference source's median, so that only spread and drift tell.
        for r in run.recs:
            ons = sorted(r.mono(f) for f in r.onsets())
            diffs = []
            for k in range(len(ons)):
                p = predictions(readings[ref], ref, first + k * period, LEAD_MS / 1000)
                if p is not None and ons:
                    j = min(range(len(ons)), key=lambda i: abs(ons[i] - p))
                    diffs.append(ons[j] - p)
            r.delay += statistics.median(diffs) if diffs else 0.0
    heard = sorted((r.mono(f), i, f) for i, r in enumerate(run.recs) for f in r.onsets()
                   if run.t0 - 1 < r.mono(f) < run.end + 1)
    heard_t = [h[0] for h in heard]
    sink_frame = {h[0]: (h[1], h[2]) for h in heard}
    kinds = [k for k in SOURCES[run.mode] if readings.get(k)]
    last = max(r[0] for rs in readings.values() for r in rs)
    # Each click due, from the reference source, then matched to what was
    # heard near it: the reference's offset from the sound, a running median
    # over a few clicks, takes out whatever it says wrong for long (a
    # constant, a sawtooth in whole quanta, a step it does not follow).
    due = []
    for k in range(100000):
        frame = first + k * period
        p = predictions(readings[ref], ref, frame, LEAD_MS / 1000)
        if p is not None and p > last - 0.2:
            break
        if p is not None:
            due.append((k, frame, p))
    half = period / RATE / 2

    def nearest(p, width, taken=()):
        i = bisect.bisect_left(heard_t, p - width)
        best = None
        while i < len(heard_t) and heard_t[i] < p + width:
            if i not in taken and (best is None or abs(heard_t[i] - p) < abs(heard_t[best] - p)):
                best = i
            i += 1
        return best

    offs = []
    for k, frame, p in due:
        i = nearest(p, half)
        offs.append(heard_t[i] - p if i is not None else None)
    clicks, used = [], set()
    for n, (k, frame, p) in enumerate(due):
        near = [o for o in offs[max(0, n - 3):n + 4] if o is not None]
        got = nearest(p + statistics.median(near), half / 2, used) if near else None
        if got is not None:
            used.add(got)
        clicks.append((k, frame, heard_t[got] if got is not None else None))
    lost = sum(1 for c in clicks if c[2] is None)
    extra = sum(1 for i, h in enumerate(heard_t) if i not in used and run.t0 + 3 < h < run.end - 0.5)
    marks = run.events
    out = {"condition": run.name, "mode": run.mode, "server": server_name(), "seconds": run.seconds,
           "period_ms": run.period_ms, "clicks_due": len(clicks), "lost": lost, "extra": extra,
           "lost_at_s": [round(p - run.t0, 2) for (k, f, h), (_, _, p) in zip(clicks, due) if h is None],
           "calibration": run.calibration, "coarse": run.coarse, "marks": [(w, round(t - run.t0, 3)) for w, t in marks],
           "recording": [{"sink_ppm": r.ppm, "fit_residual_ms": r.fit_residual_ms} for r in run.recs], "sources": {}}
    heard_clicks = [c for c in clicks if c[2] is not None]
    # The sound itself against the frames: how far each change moved it.
    sound = [(c[2], c[2] - c[1] / RATE) for c in heard_clicks]
    for kind in kinds:
        rs = readings[kind]
        err, ts = [], []
        for k, frame, h in heard_clicks:
            p = predictions(rs, kind, frame, LEAD_MS / 1000)
            if p is not None:
                err.append(p - h)
                ts.append(h)
        src = {"name": NAMES[kind], "readings_per_s": len(rs) / (rs[-1][0] - rs[0][0]) if len(rs) > 1 else 0,
               "tracking": stats(err, ts)}
        # The grid placed from the source, moved at its own discontinuities only.
        jumps = discontinuities(kind, rs, events)
        src["discontinuities_at_s"] = [round(t - run.t0, 3) for t in jumps][:40]
        gerr, gts, anchor, placed = [], [], None, 0
        for k, frame, h in heard_clicks:
            p = predictions(rs, kind, frame, LEAD_MS / 1000)
            if p is None:
                continue
            made = h - LEAD_MS / 1000
            if anchor is None or any(anchor[2] < j <= made for j in jumps):
                anchor = (p, frame, made)
                placed += 1
            g = anchor[0] + (frame - anchor[1]) / RATE
            gerr.append(g - h)
            gts.append(h)
        src["grid"] = stats(gerr, gts)
        src["grid"]["placed"] = placed
        # Each change made: how far the sound moved, how much of it the
        # source followed, how soon, and whether it said so.
        changes = []
        for w, at in marks:
            if w.startswith(("moved", "quantum", "stopped")):
                nxt = min([t for _, t in marks if t > at] + [run.end])
                since = max([t for _, t in marks if t < at] + [at - 3])
                # A stall's effect is heard as soon as it ends; the others' settle.
                settle = 0.3 if w.startswith("stopped") else 1.0
                before = [e for e, t in zip(err, ts) if since < t < at]
                after = [(e, t) for e, t in zip(err, ts) if at < t < nxt]
                s_before = [s for t, s in sound if since + settle < t < at]
                s_after = [s for t, s in sound if at + settle < t < nxt]
                if not before or not after:
                    continue
                b = statistics.median(before)
                settled = [e for e, t in after if t > at + settle]
                off = [t for e, t in after if abs(e - b) > FOLLOW_MS / 1000]
                # In the sink's own frames (the monitor's), from the last click
                # before to the first after, on one sink: what it played of the stream.
                pre = [c for c in heard_clicks if c[2] < at]
                post = [c for c in heard_clicks if c[2] > at + 0.05]
                in_frames = None
                if pre and post and sink_frame[pre[-1][2]][0] == sink_frame[post[0][2]][0]:
                    in_frames = round(1000 * ((sink_frame[post[0][2]][1] - sink_frame[pre[-1][2]][1])
                                              - (post[0][1] - pre[-1][1])) / RATE, 3)
                changes.append({
                    "what": w, "at_s": round(at - run.t0, 3), "in_sink_frames_ms": in_frames,
                    "sound_moved_ms": round(1000 * (statistics.median(s_after) - statistics.median(s_before)), 3)
                    if s_after and s_before else None,
                    "not_followed_ms": round(1000 * (statistics.median(settled) - b), 3) if settled else None,
                    "worst_after_ms": round(1000 * max((e - b for e, _ in after), key=abs), 3),
                    "followed_by_s": round(max(off) - at, 3) if off else 0.0,
                    "said_within_ms": next((round(1000 * (j - at), 1) for j in jumps if at - 0.05 < j < at + 2), None)})
        if changes:
            src["changes"] = changes
        out["sources"][kind] = src
    return out


def line(r):
    s = [f"{r['server']}, {r['mode']} stream, {r['condition']}: {r['clicks_due']} due, {r['lost']} lost, "
         f"{r['extra']} extra"]
    for kind, src in r["sources"].items():
        t, g = src["tracking"], src["grid"]
        if t.get("n", 0) < 2:
            s.append(f"  {kind}: no predictions")
            continue
        s.append(f"  {kind:7} tracking median {t['median_ms']:+.3f} sd {t['sd_ms']:.3f} largest {t['largest_ms']:.3f} "
                 f"drift {t['drift_30s_ms']:+.3f} ms | grid sd {g.get('sd_ms', 0):.3f} largest "
                 f"{g.get('largest_ms', 0):.3f} drift {g.get('drift_30s_ms', 0):+.3f} ms, placed {g['placed']}x "
                 f"| {src['readings_per_s']:.1f} readings/s, {len(src['discontinuities_at_s'])} discontinuities")
        stops = [c for c in src.get("changes", []) if c["what"].startswith("stopped")]
        for ms in sorted({c["what"] for c in stops}):
            cs = [c for c in stops if c["what"] == ms]
            worst = max((abs(c["worst_after_ms"]) for c in cs), default=0)
            moved = max((abs(c["sound_moved_ms"] or 0) for c in cs), default=0)
            said = sum(1 for c in cs if c["said_within_ms"] is not None)
            s.append(f"      {ms} x{len(cs)}: sound moved up to {moved:.3f} ms, the source's worst after {worst:.3f} ms; "
                     f"said {said} of {len(cs)}")
        for c in src.get("changes", []):
            if c in stops:
                continue
            s.append(f"      {c['what']} at {c['at_s']} s: sound moved {c['sound_moved_ms']} ms "
                     f"(in the sink's frames {c['in_sink_frames_ms']}), not followed "
                     f"{c['not_followed_ms']} ms (worst {c['worst_after_ms']}), within {c['followed_by_s']} s; "
                     f"said: {c['said_within_ms']} ms")
    return "\n".join(s)


def _span(xs, fmt):
    xs = [x for x in xs if x is not None]
    if not xs:
        return "–"
    lo, hi = min(xs), max(xs)
    return fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else fmt.format(lo) + "…" + fmt.format(hi)


def markdown(results):
    """One row per server, stream and source; one column per condition:
    tracking median / sd / largest, drift over 30 s (ms), over the runs."""
    conds = [c for c in CONDITIONS if any(r["condition"] == c for r in results)]
    rows = {}
    for r in results:
        for kind, src in r["sources"].items():
            rows.setdefault((r["server"], r["mode"], kind), {}).setdefault(r["condition"], []).append(src["tracking"])
    out = ["| server, stream: source | " + " | ".join(conds) + " |", "|---" * (len(conds) + 1) + "|"]
    for (server, mode, kind), by in rows.items():
        cells = []
        for c in conds:
            ts = [t for t in by.get(c, []) if t.get("n", 0) >= 2]
            cells.append("–" if not ts else
                         f"{_span([t['median_ms'] for t in ts], '{:+.2f}')} / {_span([t['sd_ms'] for t in ts], '{:.3f}')}"
                         f" / {_span([t['largest_ms'] for t in ts], '{:.3f}')}, "
                         f"{_span([t['drift_30s_ms'] for t in ts], '{:+.2f}')}")
        out.append(f"| {server}, {mode}: {NAMES[kind]} | " + " | ".join(cells) + " |")
    return "\n".join(out)


# ---------------------------------------------------------------- cost

def cost(exe, mode, seconds=30, quantum=1024):
    """CPU and wakeups of the tool beating, nothing recording, from 3 s on."""
    pipewire = on_pipewire()
    if pipewire:
        force_quantum(quantum)
    proc = subprocess.Popen([exe, mode, str(seconds + 5), "600", "0" if mode == "pulse" else str(quantum)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        while "ready" not in proc.stderr.readline():
            if proc.poll() is not None:
                raise RuntimeError("clock_sources did not start")
        time.sleep(3)
        srv = server_pid()
        c0, s0, w0, v0, t0 = (proc_cpu(proc.pid), proc_cpu(srv), context_switches(proc.pid),
                              context_switches(srv), time.monotonic())
        time.sleep(seconds)
        dt = time.monotonic() - t0
        out = {"mode": mode, "server": server_name(), "quantum": quantum if pipewire else None, "seconds": dt,
               "cpu_percent": (proc_cpu(proc.pid) - c0) / dt * 100,
               "wakeups_per_s": (context_switches(proc.pid) - w0) / dt,
               "server_cpu_percent": (proc_cpu(srv) - s0) / dt * 100,
               "server_wakeups_per_s": (context_switches(srv) - v0) / dt}
    finally:
        proc.kill()
        proc.wait()
        if pipewire:
            force_quantum(0)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--mode", action="append", choices=["pulse", "pipewire", "portaudio"])
    ap.add_argument("--condition", action="append", choices=list(CONDITIONS))
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--period-ms", type=int, default=300)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cost", action="store_true", help="the streams' CPU and wakeups only")
    ap.add_argument("--json")
    ap.add_argument("--keep", help="a folder for each run's readings, as the tool printed them")
    ap.add_argument("--markdown", nargs="+", metavar="JSON", help="saved runs as one table")
    args = ap.parse_args()
    if args.markdown:
        results = []
        for path in args.markdown:
            with open(path) as f:
                results += [r for r in json.load(f) if "sources" in r]
        print(markdown(results))
        return
    exe = next((p for p in (os.path.join(args.build, "bin", "clock_sources"),
                            os.path.join(args.build, "bench", "clock_sources")) if os.path.exists(p)), None)
    if not exe:
        sys.exit("clock_sources is not built: configure with -DMETRONOME_BENCH=ON")
    pipewire = on_pipewire()
    modes = args.mode or (["pulse", "pipewire"] if pipewire else ["pulse"])
    results = []
    if args.cost:
        for mode in modes:
            results.append(cost(exe, mode))
            print(json.dumps(results[-1]), flush=True)
    else:
        for name in args.condition or list(CONDITIONS):
            if CONDITIONS[name][2] and not pipewire:
                continue
            for mode in modes:
                for _ in range(args.runs):
                    run = Run(exe, mode, name, args.seconds, args.period_ms, args.build)
                    r = figures(run)
                    if args.keep:
                        os.makedirs(args.keep, exist_ok=True)
                        path = os.path.join(args.keep, f"{mode}-{name.replace(' ', '-')}-{len(results)}.txt")
                        with open(path, "w") as f:
                            f.write(f"# t0 {run.t0:.6f} marks {run.events}\n" + run.output)
                    results.append(r)
                    print(line(r), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
