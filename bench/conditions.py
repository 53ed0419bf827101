"""What a busy desktop's sound server does to the real program, made on the
private rigs of the test command, and what is heard of it: the shared part
of tests/conditions_test.py and bench/conditions_bench.py.

Each beat case starts the beat with the start/stop button (Space, timed
through XTEST once the X server has it), so that the beat's grid on the
system clock is known: the k-th beat is due one press + k periods later.
Each click recorded on a sink's monitor is placed on that grid through the
recording's clock (engine_bench's Recorder); what is reported is beats due
against beats heard, extra clicks, the spacing of the clicks in
system-clock time, and late ones.
"""
import os
import functools
import math
import random
import re
import signal
import statistics
import subprocess
import sys
import time
from array import array

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_bench as eb  # noqa: E402
from engine_bench import onsets  # noqa: E402

RATE = eb.RATE
LATE_MS = eb.LATE_MS
DEADLINE = 30.0  # long enough for a loaded two-core machine, reached only on a fault


def wait_for(what, check, timeout=DEADLINE, every=0.02):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"waited {timeout:.0f} s for {what}")
        time.sleep(every)


def sleep_until(t):
    """Sleeps to within a fraction of a millisecond of monotonic time `t`."""
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return
        time.sleep(left - 0.002 if left > 0.003 else 0)


# ---------------------------------------------------------------- the rig

def server_name():
    """As the benchmark names it: the server, and the null sink's norewinds=1."""
    info = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    name = next((line.split(":", 1)[1].strip() for line in info.splitlines() if line.startswith("Server Name")), "?")
    modules = subprocess.run(["pactl", "list", "short", "modules"], capture_output=True, text=True).stdout
    return name + (", norewinds=1" if "norewinds=1" in modules else "")


def on_pipewire():
    return "PipeWire" in server_name()


def server_pid():
    with open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "pid")) as f:
        return int(f.read().split()[0])


def force_quantum(frames):
    """PipeWire's graph at `frames` per cycle (0: its own choice again)."""
    subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(frames)], check=True,
                   capture_output=True)


def stream_of(pid):
    """The index (a string) of the sink input that process `pid` plays through."""
    out = subprocess.run(["pactl", "list", "sink-inputs"], check=True, capture_output=True, text=True).stdout
    for block in out.split("Sink Input #")[1:]:
        if re.search(rf'application\.process\.id = "{pid}"', block):
            return block.split()[0]
    return None


def context_switches(pid):
    """Voluntary and involuntary context switches of all of a process's threads."""
    total = 0
    task = f"/proc/{pid}/task"
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


class LiveRecorder(eb.Recorder):
    """The benchmark's recorder, with the clicks heard so far while it runs."""

    def __init__(self, sink=None, latency_ms=2, coarse=False):
        super().__init__(sink, latency_ms)
        self.coarse = coarse
        self.since, self.until = 0.0, None  # what is measured, for the coarse fit
        self.finder = onsets.OnsetFinder(RATE)
        self.fed = 0

    def stop(self):
        samples = super().stop()
        if not self.coarse:
            # PipeWire's monitor gains or drops what a quantum change moves
            # (tens of ms): a step either way, no line across it.
            self.gaps = [n for n, o, prev in zip(self.env_n[1:], self.env_off[1:], self.env_off)
                         if abs(o - prev) > 1e-3]
            self.fit_residual_ms = 1000 * max(abs(o - self.offset(n)) for n, o in zip(self.env_n, self.env_off))
        else:
            # Its chunks come a fragment at a time, too coarse for the local
            # fit and its gap test: one line over the whole run (a null sink
            # on PipeWire runs on the system's timers), through the lower half
            # of the envelope, over the beat alone: the server's quantum
            # changes as clients come and go, and the recording steps.
            self.gaps, self.span = [], 1 << 40
            end = self.until or self.env_n[-1] / RATE + self.env_off[-1] - 1.0
            pts = [(n, o) for n, o in zip(self.env_n, self.env_off) if self.since < n / RATE + o < end]
            self.env_n, self.env_off = [p[0] for p in pts], [p[1] for p in pts]
            c0, c1 = self.line(0, whole=True)
            res = [o - c0 - c1 * n for n, o in pts]
            cut = statistics.median(res)
            pts = [p for p, r in zip(pts, res) if r <= cut]
            self.env_n, self.env_off = [p[0] for p in pts], [p[1] for p in pts]
            self.ppm = self.line(0, whole=True)[1] * RATE * 1e6
            self.fit_residual_ms = 1000 * max(abs(o - self.offset(n)) for n, o in zip(self.env_n, self.env_off))
        return samples

    def heard(self):
        end = len(self.data) // 2 * 2
        chunk = array("h")
        chunk.frombytes(bytes(self.data[self.fed:end]))
        self.fed = end
        return len(self.finder.feed(chunk))


# ---------------------------------------------------------------- a beat under a condition

class Beat:
    """The program beating at `tempo`, recorded on each of `sinks`; the
    condition's actions run between start() and finish()."""

    def __init__(self, binary, tempo, sinks=None, before_launch=None, latency_ms=2, coarse=False):
        self.tempo, self.period = tempo, 60000 // tempo
        self.sinks = sinks or [os.environ["METRONOME_TEST_SINK"]]
        self.prog = eb.Program(binary)
        self.recs = [LiveRecorder(s, latency_ms, coarse) for s in self.sinks]
        self.keys = eb.Keys()
        self.events = []  # (what, monotonic time)
        self.extra = []  # other processes of the condition, ended with the case
        if before_launch:
            before_launch(self)

    def start(self):
        """Launches the program, waits until it is heard, and starts its beat
        afresh with the start/stop button: the grid's origin."""
        self.launch = self.prog.launch()
        self.pid = self.launch.proc.pid
        eb.xdo("windowfocus", "--sync", str(self.launch.client))
        if self.tempo == 200:
            self.keys.press("End")  # the slider has the keyboard at start-up
        elif self.tempo != 100:
            raise ValueError("tempo 100 or 200")
        # Once it is heard (a new stream may be held back a second or two);
        # a program that stays silent is measured as it is.
        try:
            wait_for("the program's clicks", lambda: self.recs[0].heard() >= 2, timeout=15, every=0.05)
        except AssertionError:
            pass
        eb.xdo("key", "Tab", "Tab")  # to the start/stop button
        self.keys.press("space")
        time.sleep(0.25)
        self.origin = self.keys.press("space")
        self.events.append(("start", self.origin))
        for r in self.recs:
            r.since = self.origin
        return self

    def due(self, k):
        return self.origin + k * self.period / 1000

    def mark(self, what):
        self.events.append((what, time.monotonic()))

    def finish(self, ref_exe=None):
        """Ends the beat and the program; the reference clicks, if asked, on
        each recorded sink, to take out the recording path's own delay."""
        self.end = time.monotonic()
        for r in self.recs:
            r.until = self.end
        self.launch.end()
        for p in self.extra:
            p.terminate()
            p.wait(5)
        cal = []
        if ref_exe:
            time.sleep(0.3)
            for sink in self.sinks:
                cal.append((sink, eb.reference(ref_exe, sink=sink)()))
        self.keys.close()
        self.prog.remove()
        for r in self.recs:
            r.stop()
        self.calibration = []
        for (sink, times), r in zip(cal, self.recs):
            found = [f for f in r.onsets() if r.mono(f) > times[0] - 0.1]
            self.calibration.append(eb.calibrate(r, found, times))
        return self

    def abort(self):
        for r in self.recs:
            r.kill()
        for p in self.extra:
            p.kill()
        self.keys.close()
        self.prog.remove()

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        if kind:
            self.abort()

    def clicks(self, since=None, until=None):
        """(monotonic time, recorder, frame) of every click heard, in order."""
        since = self.origin if since is None else since
        until = self.end if until is None else until
        out = [(r.mono(f), r, f) for r in self.recs for f in r.onsets()]
        return sorted(c for c in out if since < c[0] < until + self.period / 2000)

    def figures(self):
        return grid_figures(self.clicks(), self.origin, self.end, self.period)


def grid_figures(clicks, origin, end, period_ms):
    """Beats due from `origin` to `end` against the clicks heard, each taken
    for the beat nearest to it; how far each is off the others (late), and
    the intervals between clicks of consecutive beats. tick_to_sound_ms is
    the first beats' offset from the grid."""
    period = period_ms / 1000
    # A beat due in the last quarter second may be cut by the end itself
    # (the program ends, a recording of 200 ms comes that late).
    last = int((end - origin - 0.25) / period)
    due = list(range(1, last + 1))
    matched, extra = {}, []
    for c in clicks:
        k = round((c[0] - origin) / period)
        if k > last:
            continue  # a beat after the end, cut off or not
        # Far off its beat is late (a beat drifting off its bar), not extra.
        if k in matched or k not in due:
            extra.append(c)
        else:
            matched[k] = c
    heard = sorted(matched)
    offsets = {k: 1000 * (matched[k][0] - origin - k * period) for k in heard}
    # Against the first beats, before the condition has done anything.
    base = statistics.median(offsets[k] for k in heard[:5]) if heard else float("nan")
    late = [(k, offsets[k] - base) for k in heard if abs(offsets[k] - base) > LATE_MS]
    iv, sink_iv = [], []
    for a, b in zip(heard, heard[1:]):
        (ta, ra, fa), (tb, rb, fb) = matched[a], matched[b]
        # Not across samples the recording lost (as the benchmark's beat
        # case). A gap shows at the envelope's next point, which is the
        # lowest of its half second: up to a second after it.
        if b == a + 1 and not (ra is rb and any(fa < g <= fb + RATE for g in ra.gaps)):
            iv.append(1000 * (tb - ta))
            # The same interval in the sink's own frames: a null sink runs
            # on the system's clock, and where the recording's chunks come
            # in bursts (another client's 200 ms) the line fitted to their
            # arrivals can be 100 ppm off.
            if ra is rb:
                sink_iv.append(1000 * (fb - fa) / RATE)
    out = {"due": len(due), "heard": len(heard), "missing": len(due) - len(heard), "extra": len(extra),
           "late": len(late), "late_ms": [round(d, 2) for _, d in late[:10]],
           "latest_ms": max((d for _, d in late), key=abs, default=0.0),
           "missing_at": [k for k in due if k not in matched][:20], "late_at": [k for k, _ in late],
           "tick_to_sound_ms": base, "intervals": len(iv)}
    if len(iv) >= 2:
        devs = [x - period_ms for x in iv]
        out.update({"stdev_ms": statistics.pstdev(iv), "max_dev_ms": max(abs(d) for d in devs),
                    "mean_error_ms": statistics.fmean(iv) - period_ms})
    if len(sink_iv) >= 2:
        out.update({"mean_error_sink_ms": statistics.fmean(sink_iv) - period_ms,
                    "stdev_sink_ms": statistics.pstdev(sink_iv),
                    "max_dev_sink_ms": max(abs(x - period_ms) for x in sink_iv),
                    "deviations_ms": [round(x - period_ms, 4) for x in iv],
                    "deviations_sink_ms": [round(x - period_ms, 4) for x in sink_iv]})
    return out


# ---------------------------------------------------------------- the conditions

def _parec_200(beat):
    beat.extra.append(subprocess.Popen(["parec", "-d", f"{beat.sinks[0]}.monitor", "--latency-msec=200"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def quiet(beat, seconds):
    """Nothing more than the beat: the rig as it is."""
    sleep_until(beat.origin + seconds)


def quantum_change(beat, seconds):
    """PipeWire's quantum forced to 4096 frames a third of the way in, lifted two thirds in."""
    sleep_until(beat.origin + seconds / 3)
    force_quantum(4096)
    beat.mark("quantum 4096")
    sleep_until(beat.origin + 2 * seconds / 3)
    force_quantum(0)
    beat.mark("quantum lifted")
    sleep_until(beat.origin + seconds)


def stalls(beat, seconds, count=25, ms=100, long_ms=200):
    """The program stopped `ms` (SIGSTOP, SIGCONT) `count` times, 1.1 to 1.6 s
    apart, then once for `long_ms`; `seconds` is unused (the stops set the length)."""
    rnd = random.Random(22)
    t = beat.origin + 1.0
    for length in [ms] * count + [long_ms]:
        t += rnd.uniform(1.1, 1.6)
        sleep_until(t)
        os.kill(beat.pid, signal.SIGSTOP)
        beat.mark(f"stopped {length} ms")
        time.sleep(length / 1000)
        os.kill(beat.pid, signal.SIGCONT)
    sleep_until(t + 2.0)


def moved(beat, seconds, before_ms=None):
    """The program's stream moved to the second sink halfway through, or
    `before_ms` before the first beat due from halfway on: whether a beat is
    heard on the new device before its first request there depends on where
    the move falls against the beat."""
    stream = wait_for("the program's stream", lambda: stream_of(beat.pid))
    at = beat.origin + seconds / 2
    if before_ms is not None:
        period = beat.period / 1000
        at = beat.origin + math.ceil(seconds / 2 / period) * period - before_ms / 1000
    sleep_until(at)
    subprocess.run(["pactl", "move-sink-input", stream, beat.sinks[1]], check=True, capture_output=True)
    beat.mark("moved")
    sleep_until(beat.origin + seconds)


class Condition:
    def __init__(self, what, act, seconds, pipewire=False, setup=None, teardown=None, latency_ms=2, coarse=False,
                 second_sink=False):
        self.what, self.act, self.seconds, self.pipewire = what, act, seconds, pipewire
        self.setup, self.teardown = setup, teardown
        self.latency_ms, self.coarse, self.second_sink = latency_ms, coarse, second_sink


# The recorder asks for 2 ms, which holds PipeWire's quantum down; where the
# condition is a larger one, it asks for as much as the other client, and its
# clock is fitted coarsely.
CONDITIONS = {
    "second client 200 ms": Condition("PipeWire; another client on the monitor asks for 200 ms (`parec "
                                      "--latency-msec=200`), and so does the recorder", quiet, 20, pipewire=True,
                                      setup=_parec_200, latency_ms=200, coarse=True),
    "quantum change": Condition("PipeWire; the quantum forced to 4096 frames a third of the way in, lifted two "
                                "thirds in", quantum_change, 24, pipewire=True),
    "quantum 8192": Condition("PipeWire; a quantum of 8192 frames from the start", quiet, 20, pipewire=True,
                              setup=lambda b: force_quantum(8192)),
    "stalls": Condition("the program stopped 100 ms, 25 times 1.1–1.6 s apart, then once 200 ms", stalls, 0),
    "moved": Condition("the stream moved to the second null sink halfway through", moved, 16, second_sink=True),
    "moved 60 ms before a beat": Condition("the stream moved to the second null sink 60 ms before a beat",
                                           functools.partial(moved, before_ms=60), 16, second_sink=True),
    "moved 250 ms before a beat": Condition("the stream moved to the second null sink 250 ms before a beat",
                                            functools.partial(moved, before_ms=250), 16, second_sink=True),
}


def run_condition(binary, name, tempo, ref_exe=None, seconds=None, **kw):
    """The beat under one of CONDITIONS; its figures."""
    cond = CONDITIONS[name]
    sinks = [os.environ["METRONOME_TEST_SINK"]]
    if cond.second_sink:
        sinks.append(os.environ["METRONOME_TEST_SINK2"])
    try:
        with Beat(binary, tempo, sinks, before_launch=cond.setup, latency_ms=cond.latency_ms,
                  coarse=cond.coarse) as beat:
            beat.start()
            cond.act(beat, seconds or cond.seconds, **kw)
            if name.startswith("quantum"):
                force_quantum(0)  # the reference clicks at the server's own quantum
            # A coarse recording steps as the other clients go: no reference
            # clicks after them (its own delay is then left in).
            beat.finish(None if cond.coarse else ref_exe)
    finally:
        if name.startswith("quantum"):
            force_quantum(0)
    out = {"condition": name, "what": cond.what, "tempo": tempo, "seconds": beat.end - beat.origin,
           **beat.figures(), "calibration": beat.calibration,
           "recording": [{"sink_ppm": r.ppm, "fit_residual_ms": r.fit_residual_ms, "gaps": len(r.gaps)}
                         for r in beat.recs]}
    if cond.second_sink:
        at = next(t for w, t in beat.events if w == "moved")
        # Settled: from a second after the move on.
        before = grid_figures(beat.clicks(until=at), beat.origin, at, beat.period)
        after = grid_figures(beat.clicks(since=at + 1.0), beat.origin, beat.end, beat.period)
        out["tick_to_sound_before_ms"] = before["tick_to_sound_ms"]
        out["tick_to_sound_after_ms"] = after["tick_to_sound_ms"]
        out["heard_on_second_sink"] = sum(1 for c in beat.clicks() if c[1] is beat.recs[1])
        # The intervals from the last beat before the move on, off the period.
        times = [c[0] for c in beat.clicks()]
        i = max(0, sum(1 for t in times if t < at) - 1)
        out["across_move_ms"] = [round(1000 * (b - a) - beat.period, 3) for a, b in zip(times[i:i + 4], times[i + 1:i + 5])]
    if name == "stalls":
        stops = [(int(w.split()[1]), t) for w, t in beat.events if w.startswith("stopped")]
        out["stops"] = len(stops)
        # Which stop each beat not heard was due in (or just after).
        def by_stop(beats):
            counts = {}
            for k in beats:
                t = beat.due(k)
                at = [ms for ms, s in stops if s - 0.005 < t < s + ms / 1000 + beat.period / 1000]
                key = f"{at[0]} ms" if at else "elsewhere"
                counts[key] = counts.get(key, 0) + 1
            return counts
        out["lost_by_stop"] = by_stop(out["missing_at"])
        out["late_by_stop"] = by_stop(out["late_at"])
    return out


# ---------------------------------------------------------------- beats taken back

def take_back(binary, kind, tempo, margins, ref_exe=None):
    """A beat taken back `margin` ms before it is due, once per margin: a
    tempo change (one slider step, Right or Left) or a stop (the start/stop
    button; started again after the beat's time). Counts the clicks heard for
    the beats that no longer come, and the beats that should have been heard."""
    trials = []
    with Beat(binary, tempo) as beat:
        beat.start()
        if kind == "tempo":
            eb.xdo("key", "shift+Tab", "shift+Tab")  # back to the slider
        origin, period, step = beat.origin, beat.period, ("Right" if tempo < 200 else "Left")
        for margin in margins:
            # The second beat from the last new period, so that the key is pressed well after it.
            due = origin + 2 * period / 1000
            sleep_until(due - margin / 1000 - 0.001)  # the press itself takes most of a millisecond
            pressed = beat.keys.press(step if kind == "tempo" else "space")
            trials.append({"margin_ms": 1000 * (due - pressed), "due": due, "pressed": pressed,
                           "origin": origin, "period": period})
            if kind == "tempo":
                origin = pressed
                tempo += 1 if step == "Right" else -1
                period = 60000 // tempo
                step = "Left" if step == "Right" else "Right"
            else:
                sleep_until(due + 0.15)
                origin = beat.keys.press("space")
        # The last new period's beats heard, then the end.
        sleep_until(origin + 2.5 * period / 1000)
        beat.finish(ref_exe)
    clicks = beat.clicks(since=beat.origin - 1)
    stale, lost = [], 0
    for t in trials:
        if any(t["due"] - 0.015 < c[0] < t["due"] + 0.06 for c in clicks):
            stale.append(round(t["margin_ms"], 1))
        # The beat before it, which still comes.
        before = t["due"] - t["period"] / 1000
        lost += not any(abs(c[0] - before) < 0.015 for c in clicks)
    return {"kind": kind, "tempo": beat.tempo, "tries": len(trials), "stale": len(stale), "stale_at_ms": stale,
            "beats_before_missing": lost,
            "margins_ms": [min(t["margin_ms"] for t in trials), max(t["margin_ms"] for t in trials)],
            "calibration": beat.calibration}


def spread(lo, hi, n):
    return [lo + (hi - lo) * i / (n - 1) for i in range(n)] if n > 1 else [(lo + hi) / 2]


# ---------------------------------------------------------------- a pick's first click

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
            eb.write_tone(tones[-1], 200)
        presses = []
        for i in range(tries):
            time.sleep(0.5)
            eb.xdo("key", "--clearmodifiers", "alt+f")
            time.sleep(0.3)
            eb.xdo("key", "s")
            dialog = eb.find_window("(Open|Ouvrir)", timeout=DEADLINE)
            if not dialog:
                raise AssertionError("no file dialog")
            time.sleep(0.3)
            eb.xdo("key", "ctrl+a")
            eb.xdo("type", "--delay", "5", tones[i % 2])
            presses.append(beat.keys.press("Return"))
            wait_for("the dialog to close", lambda: not eb.find_window("(Open|Ouvrir)", timeout=0.05))
            time.sleep(1.0)
        beat.finish(ref_exe)
    clicks = beat.clicks(since=beat.origin)
    for t in presses:
        after = [c[0] for c in clicks if t < c[0] < t + 1.0]
        lat.append(1000 * (after[0] - t) if after else float("nan"))
    return {"tries": tries, "latency_ms": lat, "median_ms": eb.median(lat), "max_ms": max(lat),
            "calibration": beat.calibration}


# ---------------------------------------------------------------- cost

def cost(binary, seconds=60, tempo=100):
    """CPU and wakeups of the whole program while it beats, nothing recording;
    the server's beside it over the same time."""
    prog = eb.Program(binary)
    keys = eb.Keys()
    try:
        launch, _ = eb.start_beating(prog, keys, tempo)
        pid, server = launch.proc.pid, server_pid()
        time.sleep(3.0)  # past the stream's start
        c0, s0, w0, v0, t0 = (eb.proc_cpu(pid), eb.proc_cpu(server), context_switches(pid),
                              context_switches(server), time.monotonic())
        time.sleep(seconds)
        dt = time.monotonic() - t0
        return {"tempo": tempo, "seconds": dt, "cpu_percent": (eb.proc_cpu(pid) - c0) / dt * 100,
                "wakeups_per_s": (context_switches(pid) - w0) / dt,
                "server_cpu_percent": (eb.proc_cpu(server) - s0) / dt * 100,
                "server_wakeups_per_s": (context_switches(server) - v0) / dt}
    finally:
        keys.close()
        prog.remove()
