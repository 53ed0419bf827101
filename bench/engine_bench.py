#!/usr/bin/env python3
"""The program's benchmark: the whole table in one run, on whatever sound
server the test rig started (it uses only PULSE_SERVER, METRONOME_TEST_SINK
and DISPLAY, and $METRONOME_TEST_PULSE_START to bring a killed server back).

    scripts/with-test-env.sh --x11 /usr/bin/python3 bench/engine_bench.py [--quick] [--json OUT]

Figures: launch to window on screen against a bare Qt window that it builds
itself; CPU and peak RSS while beating at 100 and 200 BPM; tick to sound,
checked against a reference client's clicks played at known times; click
spacing and late or missing clicks in system-clock time; the UI thread's
worst hold through start-up, a sound pick and a server return, probed from
outside with _NET_WM_PING. The README's Benchmark section gives the methods.
"""
import argparse
import bisect
import contextlib
import json
import math
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave
from array import array

from Xlib import X, XK, display, error, protocol
from Xlib.ext import xtest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import onsets  # noqa: E402

RATE = 48000
TICKS = os.sysconf("SC_CLK_TCK")
LATE_MS = 1.0  # an interval further than this from the period is a late click


# ---------------------------------------------------------------- helpers

def build_tools(build):
    """The bare window and the reference client, built beside the program
    with the build's compilers; kept out of the program's own build."""
    out = os.path.join(build, "bench")
    os.makedirs(out, exist_ok=True)
    cxx, cc = "c++", "cc"
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache):
            if line.startswith("CMAKE_CXX_COMPILER:"):
                cxx = line.split("=", 1)[1].strip()

    def pkg(*names):
        return subprocess.run(["pkg-config", "--cflags", "--libs", *names], check=True, capture_output=True,
                              text=True).stdout.split()

    jobs = [("bare_window", "bare_window.cpp", [cxx, "-std=c++20", "-O2", "-fPIC"], pkg("Qt6Widgets")),
            ("ref_click", "ref_click.c", [cc, "-std=c11", "-O2"], pkg("libpulse") + ["-lm"])]
    for name, src, compiler, libs in jobs:
        exe, src = os.path.join(out, name), os.path.join(HERE, src)
        if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
            subprocess.run([*compiler, "-Wall", "-Wextra", src, "-o", exe, *libs], check=True)
    return os.path.join(out, "bare_window"), os.path.join(out, "ref_click")


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, field="VmHWM"):
    """A memory figure of /proc/PID/status in KiB (VmHWM: peak RSS)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True)


def find_window(name, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                           capture_output=True, text=True)
        if r.stdout.split():
            return int(r.stdout.split()[0])
        time.sleep(0.02)
    return None


def write_tone(path, ms=30):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(array("h", (int(20000 * math.cos(2 * math.pi * 1000 * i / RATE))
                                  for i in range(RATE * ms // 1000))).tobytes())


def write_song(path, seconds=300, rate=44100):
    """A song-length 16-bit stereo WAV: a chord whose notes change each second."""
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        notes = [array("h", (int(8000 * math.sin(2 * math.pi * 220 * 2 ** (k / 12) * (i // 2) / rate))
                             for i in range(2 * rate))).tobytes() for k in range(12)]
        for k in range(seconds):
            w.writeframes(notes[k % 12])


def median(xs):
    xs = [x for x in xs if x is not None and not math.isnan(x)]
    return statistics.median(xs) if xs else float("nan")


class Spinners:
    """A spinning process on every core, for as long as the block runs."""

    def __enter__(self):
        # A TERM to the benchmark must still end them: unwind through here.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


# ---------------------------------------------------------------- X: launch and ping

class Launch:
    """Starts a program and watches the X server for its top-level window:
    the time it is mapped and first exposed, from the launch. Under a window
    manager the first Expose may be of the frame or of the window inside."""

    def __init__(self, argv, stderr=subprocess.DEVNULL, timeout=15.0):
        d = display.Display()
        root = d.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.sync()
        self.window = None
        self.mapped_s = self.exposed_s = None
        self.expose_missed = False
        selected = set()
        self.launched = time.monotonic()
        self.proc = subprocess.Popen(argv, stderr=stderr)
        end = self.launched + timeout
        try:
            while self.exposed_s is None and time.monotonic() < end:
                if not d.pending_events():
                    select.select([d.fileno()], [], [], 0.05)
                    if not d.pending_events():
                        continue
                ev = d.next_event()
                now = time.monotonic() - self.launched
                if ev.type == X.CreateNotify and not ev.override:
                    try:
                        ev.window.change_attributes(event_mask=X.ExposureMask)
                        selected.add(ev.window.id)
                        d.sync()
                    except error.XError:
                        pass
                elif ev.type == X.MapNotify and self.mapped_s is None and not ev.override:
                    # The program's window, or a window manager's frame around it.
                    self.window, self.mapped_s = ev.window.id, now
                    # Mapped before our selection took: its first Expose went by.
                    if ev.window.id not in selected:
                        self.expose_missed, self.exposed_s = True, now
                elif ev.type == X.Expose and self.mapped_s is not None and ev.window.id in selected:
                    self.window, self.exposed_s = ev.window.id, now
        finally:
            d.close()
        if self.exposed_s is None:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"{argv[0]}: no window within {timeout} s")
        # Under a window manager the window mapped on the root is its frame;
        # pings, focus and keys go to the program's own window inside it.
        self.client = self.window
        for _ in range(50):
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               capture_output=True, text=True)
            if r.stdout.split():
                self.client = int(r.stdout.split()[0])
                break
            time.sleep(0.02)

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Pinger(threading.Thread):
    """_NET_WM_PING to a window every ~5 ms; Qt answers on its UI thread by
    sending the ping back to the root window (to StructureNotify and
    SubstructureRedirect listeners there). The round trips, by phase."""

    def __init__(self, window, phase, interval=0.005):
        super().__init__(daemon=True)
        self.d = display.Display()
        self.root = self.d.screen().root
        self.root.change_attributes(event_mask=X.StructureNotifyMask)
        self.win = self.d.create_resource_object("window", window)
        self.protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.ping = self.d.intern_atom("_NET_WM_PING")
        self.interval = interval
        self.phase = phase
        self.sent = {}  # seq -> (time, phase)
        self.rtts = {}  # phase -> round trips in s
        self.lock = threading.Lock()
        self.stopping = False
        self.start()

    def mark(self, phase):
        with self.lock:
            self.phase = phase

    def run(self):
        seq, next_send = 0, time.monotonic()
        while not self.stopping:
            now = time.monotonic()
            if now >= next_send:
                seq += 1
                with self.lock:
                    self.sent[seq] = (now, self.phase)
                ev = protocol.event.ClientMessage(window=self.win, client_type=self.protocols,
                                                  data=(32, [self.ping, seq, self.win.id, 0, 0]))
                try:
                    self.win.send_event(ev, event_mask=X.NoEventMask)
                    self.d.flush()
                except error.XError:
                    break
                next_send = max(next_send + self.interval, now)
            select.select([self.d.fileno()], [], [], max(0.0, next_send - time.monotonic()))
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type == X.ClientMessage and ev.data[1][0] == self.ping:
                    t = time.monotonic()
                    with self.lock:
                        sent = self.sent.pop(ev.data[1][1], None)
                    if sent:
                        self.rtts.setdefault(sent[1], []).append(t - sent[0])

    def finish(self):
        self.stopping = True
        self.join(5)
        # A ping never answered counts as held until now.
        now = time.monotonic()
        for t, phase in self.sent.values():
            self.rtts.setdefault(phase, []).append(now - t)
        self.d.close()
        return {p: {"pings": len(r), "max_ms": 1000 * max(r), "median_ms": 1000 * statistics.median(r)}
                for p, r in self.rtts.items()}


class Keys:
    """Key presses through XTEST, timed when the X server has taken them."""

    def __init__(self):
        self.d = display.Display()

    def press(self, keysym_name):
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        xtest.fake_input(self.d, X.KeyPress, code)
        self.d.sync()
        t = time.monotonic()
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()
        return t

    def close(self):
        self.d.close()


# ---------------------------------------------------------------- sound: recording and reference

class Recorder(threading.Thread):
    """parec of the sink's monitor into memory, with each chunk's arrival
    time. The monitor's sample clock is tied to the monotonic clock by the
    lower envelope of arrival time against frames counted (a null sink's
    clock runs some 100 ppm off the system clock, not always the same), and a
    constant found with the reference client takes out the recording path's
    own delay."""

    def __init__(self, sink=None, latency_ms=2):
        super().__init__(daemon=True)
        sink = sink or os.environ["METRONOME_TEST_SINK"]
        self.proc = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", f"--latency-msec={latency_ms}"], stdout=subprocess.PIPE,
                                     bufsize=0)
        self.data = bytearray()
        self.arrivals = array("d")  # (time, frames) pairs, flat
        self.start()

    def run(self):
        while True:
            chunk = self.proc.stdout.read(960)
            if not chunk:
                return
            now = time.monotonic()
            self.data += chunk
            self.arrivals.extend((now, len(self.data) // 2))

    def kill(self):
        """On the way out after a failure."""
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        time.sleep(0.3)
        self.proc.terminate()
        self.proc.wait(5)
        self.join(5)
        self.samples = array("h")
        self.samples.frombytes(bytes(self.data[: len(self.data) // 2 * 2]))
        self.fit()
        return self.samples

    def fit(self, window_s=0.5, skip_s=1.0, span_s=3.0):
        """The lowest (arrival − frames/rate) of each half second, the
        envelope; a frame's time comes from a straight line fitted to the
        envelope within `span_s` either side of it (the null sink's rate
        against the system clock changes with the streams it mixes)."""
        a = self.arrivals
        t0 = a[0]
        pts, cur = [], None
        for i in range(0, len(a), 2):
            t, n = a[i], a[i + 1]
            if t < t0 + skip_s:
                continue
            k, off = int((t - t0) / window_s), t - n / RATE
            if cur is None or cur[0] != k:
                cur = [k, n, off]
                pts.append(cur)
            elif off < cur[2]:
                cur[1], cur[2] = n, off
        self.env_n, self.env_off = [p[1] for p in pts], [p[2] for p in pts]
        # Samples the recording lost show as a step up of the envelope; no
        # line is fitted across one, nor an interval measured.
        self.gaps = [n for n, o, prev in zip(self.env_n[1:], self.env_off[1:], self.env_off) if o - prev > 1e-3]
        self.span = int(span_s * RATE)
        self.delay = 0.0
        c0, c1 = self.line(self.env_n[len(self.env_n) // 2], whole=True)
        self.ppm = c1 * RATE * 1e6
        self.fit_residual_ms = 1000 * max(abs(o - self.offset(n)) for n, o in zip(self.env_n, self.env_off))

    def line(self, frame, whole=False):
        lo = 0 if whole else bisect.bisect_left(self.env_n, frame - self.span)
        hi = len(self.env_n) if whole else bisect.bisect_right(self.env_n, frame + self.span)
        if not whole:
            g = bisect.bisect_right(self.gaps, frame)
            if g > 0:
                lo = max(lo, bisect.bisect_left(self.env_n, self.gaps[g - 1]))
            if g < len(self.gaps):
                hi = min(hi, bisect.bisect_left(self.env_n, self.gaps[g]))
        xs, ys = self.env_n[lo:hi], self.env_off[lo:hi]
        if len(xs) < 2:
            return (ys[0] if ys else 0.0), 0.0
        mx, my = statistics.fmean(xs), statistics.fmean(ys)
        sxx = sum((x - mx) ** 2 for x in xs)
        c1 = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
        return my - c1 * mx, c1

    def offset(self, frame):
        c0, c1 = self.line(frame)
        return c0 + c1 * frame

    def mono(self, frame):
        """The monotonic time at which the sink plays this monitor frame."""
        return frame / RATE + self.offset(frame) - self.delay

    def onsets(self):
        return onsets.onsets(self.samples, RATE)


def reference(ref_exe, clicks=8, interval_ms=300, sink=None):
    """Starts the reference client (on `sink`, else the default one); returns
    a function that waits for it and gives the monotonic times of its clicks."""
    env = dict(os.environ, PULSE_SINK=sink) if sink else None
    proc = subprocess.Popen([ref_exe, str(clicks), str(interval_ms)], stdout=subprocess.PIPE, text=True, env=env)

    def result():
        out, _ = proc.communicate(60)
        if proc.returncode != 0:
            raise RuntimeError("the reference client failed")
        return [float(line.split()[1]) / 1e9 for line in out.splitlines() if line.startswith("onset")]
    return result


def calibrate(rec, found, ref_times):
    """The recording path's delay: each reference click's onset on the
    recording's clock, less the time the server gave for it."""
    diffs = []
    for t in ref_times:
        near = [rec.mono(f) - t for f in found if abs(rec.mono(f) - t) < 0.05]
        if near:
            diffs.append(min(near, key=abs))
    if len(diffs) < len(ref_times) // 2 + 1:
        raise RuntimeError(f"only {len(diffs)} of {len(ref_times)} reference clicks found in the recording")
    rec.delay = statistics.median(diffs)
    return {"delay_ms": 1000 * rec.delay, "sd_ms": 1000 * statistics.pstdev(diffs),
            "max_off_ms": 1000 * max(abs(d - rec.delay) for d in diffs), "clicks": len(diffs)}


# ---------------------------------------------------------------- the program

class Program:
    """The real program in a folder of its own."""

    def __init__(self, binary):
        self.folder = tempfile.mkdtemp(prefix="metronome-bench-")
        self.exe = os.path.join(self.folder, "metronome")
        shutil.copy(binary, self.exe)
        shutil.copy(os.path.join(os.path.dirname(binary), "default.wav"), self.folder)

    def launch(self):
        self.log = os.path.join(self.folder, "stderr.txt")
        with open(self.log, "wb") as err:
            self.running = Launch([self.exe], stderr=err)
        return self.running

    def look_ahead_ms(self):
        """The program's own look-ahead, where it says it on stderr
        ("look-ahead: 12.5 ms")."""
        try:
            m = re.findall(rb"look-ahead[:=]\s*([0-9.]+)\s*ms", open(self.log, "rb").read())
        except OSError:
            return None
        return float(m[-1]) if m else None

    def look_ahead_gdb(self, expr):
        """The look-ahead read with gdb from the running program: `expr`,
        evaluated in main()'s frame, gives nanoseconds. It stops the program
        for a second or two, so it is read last."""
        r = subprocess.run(["gdb", "-p", str(self.running.proc.pid), "-batch", "-nx", "-ex", "thread 1",
                            "-ex", "frame function main", "-ex", f"print {expr}"], capture_output=True, text=True)
        m = re.search(r"^\$1 = (-?[0-9.]+)", r.stdout, re.M)
        return float(m.group(1)) / 1e6 if m else None

    def remove(self):
        if getattr(self, "running", None):
            self.running.end()
        shutil.rmtree(self.folder, ignore_errors=True)


@contextlib.contextmanager
def recorded(binary):
    """The program in a folder of its own, with the sink's monitor recorded:
    yields (program, recorder, keys). The recording is stopped and fitted
    once the block is done; the folder goes either way."""
    prog = Program(binary)
    rec = Recorder()
    keys = Keys()
    time.sleep(0.3)
    try:
        yield prog, rec, keys
    except BaseException:
        rec.kill()
        raise
    finally:
        keys.close()
        prog.remove()
    rec.stop()


def intervals(rec, found):
    """(end time, interval in ms) of each pair of onsets in system-clock
    time, but for those across a gap in the recording."""
    times = [rec.mono(f) for f in found]
    window = RATE  # a gap shows at the envelope's next point, up to a second on
    return [(tb, (tb - ta) * 1000) for a, b, ta, tb in zip(found, found[1:], times, times[1:])
            if not any(a < g <= b + window for g in rec.gaps)]


def spacing(rec, found, period_ms):
    """Intervals in system-clock time; missing or extra clicks, late ones."""
    iv = [x for _, x in intervals(rec, found)]
    unmeasured = len(found) - 1 - len(iv)
    if len(iv) < 2:
        return {"clicks": len(found)}
    mean = statistics.fmean(iv)
    # A gap of k periods is k − 1 missing clicks; a click between beats is an extra one.
    missing = sum(round(x / period_ms) - 1 for x in iv if x > period_ms * 1.25)
    extra = sum(1 for x in iv if x < period_ms * 0.75)
    late = [i for i, x in enumerate(iv) if LATE_MS < abs(x - period_ms) <= period_ms * 0.25]
    return {"clicks": len(found), "mean_interval_ms": mean, "mean_error_ms": mean - period_ms,
            "stdev_ms": statistics.pstdev(iv), "max_dev_ms": max(abs(x - period_ms) for x in iv),
            "missing": missing, "extra": extra, "missing_or_extra": missing + extra,
            "late": len(late), "late_at": late[:10],
            "unmeasured": unmeasured,
            "deviations_ms": [x - period_ms for x in iv]}


def start_beating(prog, keys, tempo):
    """Launches the program and sets its tempo; returns the launch and when
    the tempo was set (the launch's own time at the default tempo)."""
    launch = prog.launch()
    xdo("windowfocus", "--sync", str(launch.client))
    if tempo == 200:
        return launch, keys.press("End")  # the slider has the focus; its maximum, before the first beat
    return launch, launch.launched


def cpu_over(pid, seconds):
    """The process's CPU over the next `seconds`, in % of a core."""
    cpu0, t0 = proc_cpu(pid), time.monotonic()
    time.sleep(seconds)
    return (proc_cpu(pid) - cpu0) / (time.monotonic() - t0) * 100


def beat_case(binary, ref_exe, tempo, seconds, trials, busy=False, gdb_expr=None):
    """Launch, beat for `seconds` from the first click; then tick to sound
    from the start/stop button, then the reference clicks."""
    period = 60000 // tempo
    with recorded(binary) as (prog, rec, keys), (Spinners() if busy else contextlib.nullcontext()):
        launch, first = start_beating(prog, keys, tempo)
        pid = launch.proc.pid
        cpu = cpu_over(pid, seconds)
        beat_end = time.monotonic()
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
        ref = reference(ref_exe)
        ref_times = ref()
        look_ahead = prog.look_ahead_gdb(gdb_expr) if gdb_expr else None
        launch.end()
        if look_ahead is None:
            look_ahead = prog.look_ahead_ms()
    found = rec.onsets()
    ref_found = [f for f in found if rec.mono(f) > ref_times[0] - 0.1]
    cal = calibrate(rec, ref_found, ref_times)
    beat = [f for f in found if first < rec.mono(f) < beat_end]
    st = spacing(rec, beat, period)
    st["expected"] = int(seconds * 1000 / period)
    lat = []
    for t in presses:
        after = [rec.mono(f) for f in found if t < rec.mono(f) < t + period / 1000 + 0.3]
        lat.append(1000 * (after[0] - t) - period if after else float("nan"))
    return {"tempo": tempo, "busy": busy, "seconds": seconds, "cpu_percent": cpu, "peak_rss_mib": rss / 1024,
            "tick_to_sound_ms": median(lat), "tick_to_sound_trials_ms": lat, "look_ahead_ms": look_ahead,
            "recording": {"sink_ppm": rec.ppm, "fit_residual_ms": rec.fit_residual_ms, **cal},
            **st}


def cpu_case(binary, tempo, seconds, busy=False):
    """CPU while beating with nothing recording the sink. The beat case's
    recorder asks for 2 ms fragments, which makes the server run its sink in
    smaller blocks and ask the program for sound half as often again; no
    desktop runs with that, so CPU is measured here, in a launch of its own."""
    prog = Program(binary)
    keys = Keys()
    spin = Spinners() if busy else None
    if spin:
        spin.__enter__()
    try:
        launch, _ = start_beating(prog, keys, tempo)
        return cpu_over(launch.proc.pid, seconds)
    finally:
        if spin:
            spin.__exit__()
        keys.close()
        prog.remove()


def launch_case(binary, bare, runs):
    prog = Program(binary)
    times = {"program": [], "bare": []}
    missed = 0
    rss = []
    try:
        for _ in range(runs):
            for name, argv in (("program", [prog.exe]), ("bare", [bare])):
                if name == "program":
                    time.sleep(2.5)  # the sink idle again, as a user finds it: a null sink then runs 2 s ahead
                launch = Launch(argv)
                try:
                    times[name].append(1000 * launch.exposed_s)
                    missed += launch.expose_missed
                    if name == "bare":
                        time.sleep(1.0)
                        rss.append(status_kib(launch.proc.pid))
                finally:
                    launch.end()
                time.sleep(0.3)
    finally:
        prog.remove()
    return {"program_ms": times["program"], "bare_ms": times["bare"], "program_median_ms": median(times["program"]),
            "bare_median_ms": median(times["bare"]), "expose_missed": missed,
            "bare_peak_rss_mib": max(rss) / 1024}


def kill_server():
    stop = os.environ.get("METRONOME_TEST_PULSE_STOP")
    if stop:
        subprocess.run([stop], check=True)
        return
    with open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "pid")) as f:
        pid = int(f.read().split()[0])
    os.kill(pid, signal.SIGKILL)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)


def held_case(binary, bare):
    """The UI thread's worst hold, by phase, probed with _NET_WM_PING."""
    out = {}
    # The probe itself, on an idle bare window.
    launch = Launch([bare])
    try:
        time.sleep(0.5)
        p = Pinger(launch.client, "probe: an idle bare window")
        time.sleep(2.0)
        out.update(p.finish())
    finally:
        launch.end()

    prog = Program(binary)
    tone = os.path.join(prog.folder, "tone.wav")
    write_tone(tone)
    try:
        launch = prog.launch()
        p = Pinger(launch.client, "start-up")
        time.sleep(3.0)
        picked = pick_sound(prog, p, tone, "sound pick")
        p.mark("server loss")
        kill_server()
        time.sleep(1.5)
        p.mark("server return")
        subprocess.run([os.environ["METRONOME_TEST_PULSE_START"]], check=True, capture_output=True)
        time.sleep(6.0)
        out.update(p.finish())
        out["server loss box"] = find_window("Erreur", timeout=1.0) is not None
        out["sound picked"] = picked
    finally:
        prog.remove()
    return out


def pick_sound(prog, pinger, path, phase):
    """File → Sound, a path typed, Return, until the settings file has it and
    2 s more; the pings meanwhile go to `phase`. Whether it was saved."""
    xdo("windowfocus", "--sync", str(prog.running.client))
    pinger.mark(phase)
    xdo("key", "--clearmodifiers", "alt+f")
    time.sleep(0.3)
    xdo("key", "s")
    # The dialog, its name field focused ("sound picked" below says if this went wrong).
    time.sleep(0.3 if find_window("(Open|Ouvrir)", timeout=10.0) else 1.0)
    xdo("type", "--delay", "5", path)
    xdo("key", "Return")
    ini = os.path.join(prog.folder, "kelvra.ini")
    end = time.monotonic() + 5.0
    while not (os.path.exists(ini) and path.encode() in open(ini, "rb").read()) and time.monotonic() < end:
        time.sleep(0.02)
    time.sleep(2.0)
    return os.path.exists(ini) and path.encode() in open(ini, "rb").read()


def song_case(binary, bare, runs):
    """A 5-minute song as the click: launch → window with it named in the
    settings file against the bare window, peak RSS with it against the
    default click's, and the UI thread's worst hold through its pick."""
    song_dir = tempfile.mkdtemp(prefix="metronome-song-")
    song = os.path.join(song_dir, "song.wav")
    write_song(song)
    out = {"program_ms": [], "bare_ms": []}
    prog = Program(binary)
    ini = os.path.join(prog.folder, "kelvra.ini")
    try:
        with open(ini, "wb") as f:
            f.write(b"[Metronome]\nwav=" + song.encode() + b"\n")
        for _ in range(runs):
            for name, argv in (("program", [prog.exe]), ("bare", [bare])):
                if name == "program":
                    time.sleep(2.5)
                launch = Launch(argv)
                try:
                    out[name + "_ms"].append(1000 * launch.exposed_s)
                finally:
                    launch.end()
                time.sleep(0.3)
        # Peak RSS after 5 s of beating, with the song and with the default click.
        for name in ("song", "click"):
            if name == "click":
                os.remove(ini)
            launch = prog.launch()
            try:
                time.sleep(5.0)
                out[f"peak_rss_{name}_mib"] = status_kib(launch.proc.pid) / 1024
            finally:
                launch.end()
        # Its pick, from the default click.
        launch = prog.launch()
        p = Pinger(launch.client, "start-up")
        time.sleep(3.0)
        out["picked"] = pick_sound(prog, p, song, "song pick")
        held = p.finish()
        out["held_pick_ms"] = held.get("song pick", {}).get("max_ms", float("nan"))
        launch.end()
    finally:
        prog.remove()
        shutil.rmtree(song_dir, ignore_errors=True)
    out["program_median_ms"], out["bare_median_ms"] = median(out["program_ms"]), median(out["bare_ms"])
    return out


# ---------------------------------------------------------------- report

def report(r):
    lines = []
    la = r.get("launch")
    if la:
        ratio = la["program_median_ms"] / la["bare_median_ms"]
        lines.append(f"launch → window on screen, median of {len(la['program_ms'])}: program "
                     f"{la['program_median_ms']:.0f} ms ({min(la['program_ms']):.0f}–{max(la['program_ms']):.0f}), "
                     f"bare window {la['bare_median_ms']:.0f} ms "
                     f"({min(la['bare_ms']):.0f}–{max(la['bare_ms']):.0f}), "
                     f"× {ratio:.1f}" + (f"  [{la['expose_missed']} exposes missed: map time used]"
                                          if la["expose_missed"] else ""))
    for c in r.get("beat", []):
        name = f"{c['tempo']} BPM" + (", all cores busy" if c["busy"] else "")
        rc = c["recording"]
        recorded = c.get("cpu_percent_recorded")
        lines.append(f"{name}: CPU {c['cpu_percent']:.2f} % of a core"
                     + (f" ({recorded:.2f} % with the recorder on)" if recorded is not None else "")
                     + f", peak RSS {c['peak_rss_mib']:.1f} MiB"
                     + (f" (bare window {la['bare_peak_rss_mib']:.1f} MiB, "
                        f"+{c['peak_rss_mib'] - la['bare_peak_rss_mib']:.1f})" if la else ""))
        if "stdev_ms" in c:
            lines.append(f"  clicks {c['clicks']} of {c['expected']}, mean {c['mean_interval_ms']:.4f} ms "
                         f"({c['mean_error_ms']:+.4f}), std {c['stdev_ms']:.4f} ms, largest deviation "
                         f"{c['max_dev_ms']:.4f} ms, missing {c['missing']}, extra {c['extra']}, "
                         f"late (> {LATE_MS} ms) {c['late']}"
                         + (f", {c['unmeasured']} not measured (recording gaps)" if c["unmeasured"] else ""))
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
    sg = r.get("song")
    if sg:
        lines.append(f"a 5-minute song as the click: launch → window {sg['program_median_ms']:.0f} ms against the bare "
                     f"window's {sg['bare_median_ms']:.0f} ms (× {sg['program_median_ms'] / sg['bare_median_ms']:.1f}), "
                     f"peak RSS {sg['peak_rss_song_mib']:.1f} MiB (with the default click "
                     f"{sg['peak_rss_click_mib']:.1f}, +{sg['peak_rss_song_mib'] - sg['peak_rss_click_mib']:.1f}), "
                     f"UI thread held through its pick {sg['held_pick_ms']:.1f} ms"
                     + ("" if sg["picked"] else "  [warning: the pick did not reach the settings file]"))
    h = r.get("held")
    probe = (h or {}).get("probe: an idle bare window")
    if probe and probe["median_ms"] > 3:
        lines.append(f"warning: the ping probe takes {probe['median_ms']:.1f} ms on an idle window; "
                     f"its figures below are not to be trusted")
    if h and not h.get("sound picked", True):
        lines.append("warning: the sound pick did not reach the settings file; "
                     "its figure is of the menu and the dialog alone")
    if h:
        for phase, v in h.items():
            if isinstance(v, dict):
                lines.append(f"UI thread held, {phase}: worst {v['max_ms']:.1f} ms, median round trip "
                             f"{v['median_ms']:.2f} ms over {v['pings']} pings")
    return "\n".join(lines)


def markdown(runs):
    """A Markdown table of one or more runs' JSON, side by side."""
    def beat(r, tempo):
        return next((c for c in r.get("beat", []) if c["tempo"] == tempo and not c["busy"]), None)

    def held(r, phase):
        v = r.get("held", {}).get(phase)
        return f"{v['max_ms']:.1f} ms" if isinstance(v, dict) else "–"

    def check(r):
        cs = [c["recording"] for c in r.get("beat", []) if "sd_ms" in c["recording"]]
        return " · ".join(f"{c['sd_ms']:.3f} / {c['max_off_ms']:.3f} ms" for c in cs) or "–"

    def probe(r):
        v = r.get("held", {}).get("probe: an idle bare window")
        return f"{v['median_ms']:.2f} ms, {v['max_ms']:.1f} ms" if v else "–"

    def launch(r):
        la = r.get("launch")
        if not la:
            return "–"
        return (f"{la['program_median_ms']:.0f} ms against {la['bare_median_ms']:.0f} ms "
                f"(× {la['program_median_ms'] / la['bare_median_ms']:.1f}; of {len(la['program_ms'])})")

    def cpu(r):
        cs = [c for c in (beat(r, 100), beat(r, 200)) if c]
        if not cs:
            return "–"
        text = " / ".join(f"{c['cpu_percent']:.2f} %" for c in cs) + f" ({cs[0].get('seconds', 60):.0f} s"
        if all("cpu_percent_recorded" in c for c in cs):
            text += "; with the recorder on " + " / ".join(f"{c['cpu_percent_recorded']:.2f} %" for c in cs)
        return text + ")"

    def rss(r):
        c, la = beat(r, 100), r.get("launch")
        if not c:
            return "–"
        return f"{c['peak_rss_mib']:.1f} MiB" + (f" (bare {la['bare_peak_rss_mib']:.1f}, "
                                                 f"+{c['peak_rss_mib'] - la['bare_peak_rss_mib']:.1f})" if la else "")

    def tick(r):
        cs = [c for c in (beat(r, 100), beat(r, 200)) if c]
        if not cs:
            return "–"
        text = " / ".join(f"{c['tick_to_sound_ms']:.1f} ms" for c in cs)
        if any(c.get("look_ahead_ms") is not None for c in cs):
            text += " (look-ahead " + " / ".join(f"{c['look_ahead_ms']:.1f}" for c in cs) + " ms)"
        return text + "; recording delay " + " / ".join(f"{c['recording']['delay_ms']:+.2f}" for c in cs) + " ms"

    def spaced(tempo):
        def cell(r):
            c = beat(r, tempo)
            if not c or "stdev_ms" not in c:
                return "–"
            return (f"std {c['stdev_ms']:.3f}, largest {c['max_dev_ms']:.3f}, mean "
                    f"{c['mean_error_ms']:+.3f} ms")
        return cell

    def late(r):
        cs = [c for c in (beat(r, 100), beat(r, 200)) if c and "late" in c]
        return " / ".join(f"{c['missing']} missing, {c['extra']} extra, {c['late']} late" for c in cs) or "–"

    def song(r, what):
        sg = r.get("song")
        if not sg:
            return "–"
        if what == "launch":
            return (f"{sg['program_median_ms']:.0f} ms against {sg['bare_median_ms']:.0f} ms "
                    f"(× {sg['program_median_ms'] / sg['bare_median_ms']:.1f})")
        if what == "rss":
            return (f"{sg['peak_rss_song_mib']:.1f} MiB (default click {sg['peak_rss_click_mib']:.1f}, "
                    f"+{sg['peak_rss_song_mib'] - sg['peak_rss_click_mib']:.1f})")
        return f"{sg['held_pick_ms']:.1f} ms"

    rows = [("launch → window on screen, median", "≤ 1.5 × the bare window, ≤ 100 ms", launch),
            ("CPU while beating, 100 / 200 BPM", "≤ 1.0 % of a core", cpu),
            ("peak RSS", "≤ the bare window's + 6 MiB", rss),
            ("tick → sound, 100 / 200 BPM", "≤ 30 ms", tick),
            ("click spacing from launch, 100 BPM", "std ≤ 0.02, largest ≤ 0.10, mean within 0.01 ms", spaced(100)),
            ("click spacing, 200 BPM", "the same", spaced(200)),
            ("late or missing clicks, 100 / 200 BPM", "0", late),
            ("UI thread held: start-up", "≤ 20 ms", lambda r: held(r, "start-up")),
            ("UI thread held: a sound pick", "≤ 20 ms", lambda r: held(r, "sound pick")),
            ("UI thread held: server loss", "≤ 20 ms", lambda r: held(r, "server loss")),
            ("UI thread held: server return", "≤ 20 ms", lambda r: held(r, "server return")),
            ("a 5-minute song as the click: launch → window", "≤ 1.5 × the bare window", lambda r: song(r, "launch")),
            ("a 5-minute song: peak RSS", "≤ the default click's + 40 MiB", lambda r: song(r, "rss")),
            ("UI thread held: a 5-minute song's pick", "≤ 20 ms", lambda r: song(r, "held")),
            ("the probe on an idle bare window: median, worst", "~1 ms", probe),
            ("recording check: reference clicks against the server's clock, sd / max", "–", check)]
    out = ["| figure | target | " + " | ".join(r.get("server", "?") for r in runs) + " |",
           "|---|---|" + "---|" * len(runs)]
    out += [f"| {name} | {target} | " + " | ".join(f(r) for r in runs) + " |" for name, target, f in rows]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="3 launches, 15 s per tempo")
    ap.add_argument("--seconds", type=float, help="beating time per tempo (default 60)")
    ap.add_argument("--busy", action="store_true", help="the beat cases again with every core busy")
    ap.add_argument("--only", choices=["launch", "beat", "held", "song"], action="append")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--look-ahead-gdb", metavar="EXPR",
                    help="read the program's look-ahead with gdb: EXPR, in main()'s frame, in nanoseconds")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--markdown", nargs="+", metavar="JSON", help="print earlier runs side by side, and end")
    a = ap.parse_args()
    if a.markdown:
        print(markdown([json.load(open(p)) for p in a.markdown]))
        return
    for var in ("PULSE_SERVER", "METRONOME_TEST_SINK", "DISPLAY"):
        if not os.environ.get(var):
            sys.exit(f"{var} is not set: run through scripts/with-test-env.sh --x11")
    binary = os.path.join(a.build, "bin", "metronome")
    bare, ref_exe = build_tools(a.build)
    seconds = a.seconds or (15 if a.quick else 60)
    only = a.only or ["launch", "beat", "held", "song"]
    server = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    r = {"server": next((line.split(":", 1)[1].strip() for line in server.splitlines()
                         if line.startswith("Server Name")), "?"), "cpus": os.cpu_count()}
    modules = subprocess.run(["pactl", "list", "short", "modules"], capture_output=True, text=True).stdout
    sink = [line.split("\t")[2] for line in modules.splitlines() if "module-null-sink" in line and "\t" in line]
    if sink and "norewinds=1" in sink[0]:
        r["server"] += ", norewinds=1"
    r["sink"] = sink[0] if sink else ""
    r["load_before"] = os.getloadavg()[0]
    if "launch" in only:
        r["launch"] = launch_case(binary, bare, 3 if a.quick else 10)
    if "beat" in only:
        g = a.look_ahead_gdb
        r["beat"] = [beat_case(binary, ref_exe, t, seconds, 3 if a.quick else 5, gdb_expr=g) for t in (100, 200)]
        if a.busy:
            r["beat"] += [beat_case(binary, ref_exe, t, seconds, 3, busy=True, gdb_expr=g) for t in (100, 200)]
        for c in r["beat"]:
            c["cpu_percent_recorded"] = c["cpu_percent"]
            c["cpu_percent"] = cpu_case(binary, c["tempo"], seconds, busy=c["busy"])
    if "held" in only:
        r["held"] = held_case(binary, bare)
    if "song" in only:
        r["song"] = song_case(binary, bare, 3 if a.quick else 10)
    print(f"server: {r['server']}, {r['cpus']} cores, load average {r['load_before']:.1f} at the start")
    print(report(r))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(r, f, indent=1)


if __name__ == "__main__":
    main()
