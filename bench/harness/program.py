"""The real program in a folder of its own (a copy with default.wav, as a
user unpacks it), launched and watched on the X server."""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import time

from .recording import Recorder
from .rig import sink_ahead, wait_for
from .xwin import BarWatcher, Keys, Launch, find_window, xdo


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
    # The recording lowered the sink's latency without a rewind: until its
    # clock has caught up with what it rendered ahead (PulseAudio's stock
    # null sink, up to 2 s), it would hold the program's new stream back,
    # as no sink a user has does.
    wait_for("the sink to catch up", lambda: sink_ahead() < 0.1, timeout=5.0)
    try:
        yield prog, rec, keys
    except BaseException:
        rec.kill()
        raise
    finally:
        keys.close()
        prog.remove()
    rec.stop()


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


def start_beating(prog, keys, tempo, bars=True):
    """Launches the program and sets its tempo (End on the slider, which has
    the keyboard, before the first beat). Returns the launch, when the tempo
    was set (the launch at the default tempo), and the bars' watcher, whose
    first bar after that is the first beat due."""
    launch = prog.launch()
    watcher = BarWatcher(launch.client) if bars else None
    xdo("windowfocus", "--sync", str(launch.client))
    if tempo == 200:
        return launch, keys.press("End"), watcher
    if tempo != 100:
        raise ValueError("tempo 100 or 200")
    return launch, launch.launched, watcher
