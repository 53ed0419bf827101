"""The test rig: its sound server and sinks, the X display, the helpers
built beside the program, and waiting without fixed sleeps."""
import math
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import wave
from array import array

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import onsets  # noqa: E402,F401  (re-exported for the questions)

RATE = 48000
LATE_MS = 1.0  # an interval further than this from the period is a late click
DEADLINE = 30.0  # long enough for a loaded two-core machine, reached only on a fault


def require(*names):
    for var in ("PULSE_SERVER", "METRONOME_TEST_SINK", "DISPLAY", *names):
        if not os.environ.get(var):
            sys.exit(f"{var} is not set: run through scripts/with-test-env.sh --x11")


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


def median(xs):
    xs = [x for x in xs if x is not None and not math.isnan(x)]
    return statistics.median(xs) if xs else float("nan")


def build_tools(build):
    """The bare window and the reference client, built beside the program
    with the build's compilers; kept out of the program's own build."""
    out = os.path.join(build, "bench")
    os.makedirs(out, exist_ok=True)
    cxx, cc = "c++", "cc"
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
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


# ---------------------------------------------------------------- the sound server

def server_name():
    """The server, and the null sink's norewinds=1."""
    info = subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
    name = next((line.split(":", 1)[1].strip() for line in info.splitlines() if line.startswith("Server Name")), "?")
    modules = subprocess.run(["pactl", "list", "short", "modules"], capture_output=True, text=True).stdout
    return name + (", norewinds=1" if "norewinds=1" in modules else "")


def null_sink_args():
    modules = subprocess.run(["pactl", "list", "short", "modules"], capture_output=True, text=True).stdout
    sink = [line.split("\t")[2] for line in modules.splitlines() if "module-null-sink" in line and "\t" in line]
    return sink[0] if sink else ""


def sink_ahead(sink=None):
    """How far ahead of its clock a null sink has rendered, in seconds, as
    the server says (its latency): PulseAudio's stock one up to 2 s while
    nothing asks it for less."""
    sink = sink or os.environ["METRONOME_TEST_SINK"]
    out = subprocess.run(["pactl", "list", "sinks"], capture_output=True, text=True).stdout
    for block in out.split("\n\n"):
        if re.search(rf"^\s*Name: {re.escape(sink)}$", block, re.M):
            m = re.search(r"^\s*Latency: (\d+) usec", block, re.M)
            return int(m.group(1)) / 1e6 if m else 0.0
    return 0.0


def on_pipewire():
    return "PipeWire" in server_name()


def server_pid():
    with open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "pid")) as f:
        return int(f.read().split()[0])


def kill_server():
    stop = os.environ.get("METRONOME_TEST_PULSE_STOP")
    if stop:
        subprocess.run([stop], check=True)
        return
    pid = server_pid()
    os.kill(pid, signal.SIGKILL)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)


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


# ---------------------------------------------------------------- sounds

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
