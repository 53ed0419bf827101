"""The real program under Xvfb with the private sound server, used as a
person would: it shows its window, quits from the menu or the close box,
refuses to run without its sound, clicks on the beat, and answers the
keyboard. Every step waits for what it needs to see or hear, with a deadline
that holds on a loaded two-core machine, never for a fixed time."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from array import array

from Xlib import X, display, error, protocol

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import onsets  # noqa: E402

BIN = os.environ["METRONOME_BIN"]
DEFAULT_WAV = os.environ["METRONOME_DEFAULT_WAV"]
SINK = os.environ.get("METRONOME_TEST_SINK")


# Deadlines: long enough for a loaded two-core machine, reached only on a fault.
DEADLINE = 30.0


def wait_for(what, check, timeout=DEADLINE, every=0.02):
    """Polls `check` until it returns something true, and returns that."""
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"waited {timeout:.0f} s for {what}")
        time.sleep(every)


def xdo(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def find_window(name, timeout=DEADLINE):
    """The id of the first mapped window whose name is exactly `name`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return int(ids[0])
        time.sleep(0.02)
    return None


def end_program(test):
    """Kills a test's program if it still runs, shows what it said on stderr,
    and removes its folder."""
    if test.proc and test.proc.poll() is None:
        test.proc.kill()
        test.proc.wait()
    if test.proc:
        test.log.close()
        with open(os.path.join(test.dir, "stderr.txt"), "rb") as f:
            said = f.read().decode(errors="replace").strip()
        if said:
            print("program said:", said, file=sys.stderr)
    shutil.rmtree(test.dir, ignore_errors=True)


class Screen:
    """What the X server knows of the program's windows."""

    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.pid_atom = self.d.intern_atom("_NET_WM_PID")
        self.extents_atom = self.d.intern_atom("_NET_FRAME_EXTENTS")

    def close(self):
        self.d.close()

    def popups(self, pid):
        """The mapped override-redirect windows of a process: its open menus
        and completion lists."""
        found = []
        for w in self.root.query_tree().children:
            try:
                a = w.get_attributes()
                if a.map_state != X.IsViewable or not a.override_redirect:
                    continue
                p = w.get_full_property(self.pid_atom, X.AnyPropertyType)
                if p and p.value[0] == pid:
                    found.append(w.id)
            except error.BadWindow:
                pass  # gone while we looked
        return found

    def focus(self):
        """The id of the window that has the keyboard (0 for none or the root)."""
        f = self.d.get_input_focus().focus
        return 0 if isinstance(f, int) else f.id

    def has_focus(self, window):
        """Whether the keyboard is in `window` (or a window inside it)."""
        f = self.focus()
        while f and f != self.root.id:
            if f == window:
                return True
            f = self.d.create_resource_object("window", f).query_tree().parent.id
        return False

    def frame(self, window):
        """The window manager's frame around `window` (itself without one)."""
        w = self.d.create_resource_object("window", window)
        while True:
            parent = w.query_tree().parent
            if parent.id == self.root.id:
                return w.id
            w = parent

    def rect(self, window):
        """Left, top (on the screen), width and height of a window."""
        w = self.d.create_resource_object("window", window)
        g = w.get_geometry()
        at = w.translate_coords(self.root, 0, 0)
        return (-at.x, -at.y, g.width, g.height)

    def children(self, window):
        """The mapped child windows: id, left and top in the parent, width, height."""
        out = []
        for c in self.d.create_resource_object("window", window).query_tree().children:
            if c.get_attributes().map_state == X.IsViewable:
                g = c.get_geometry()
                out.append((c.id, g.x, g.y, g.width, g.height))
        return out

    def window_manager(self):
        """Whether a window manager runs on this display."""
        return self.root.get_full_property(self.d.intern_atom("_NET_SUPPORTING_WM_CHECK"), X.AnyPropertyType) is not None

    def extents(self, window):
        """_NET_FRAME_EXTENTS: left, right, top, bottom, or None."""
        w = self.d.create_resource_object("window", window)
        p = w.get_full_property(self.extents_atom, X.AnyPropertyType)
        return tuple(p.value) if p else None


def send_close(window):
    """What a window manager sends when the user clicks the close box."""
    d = display.Display()
    w = d.create_resource_object("window", window)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.sync()  # the server has taken it before the connection goes
    d.close()


def stacks(pid):
    """What every thread of `pid` is doing, as far as gdb can tell."""
    if not shutil.which("gdb"):
        return "(no gdb to show the program's threads)"
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 25"],
                       capture_output=True, text=True, timeout=60)
    return "\n".join(l for l in r.stdout.splitlines() if l.startswith(("#", "Thread")))


def screenshot(window):
    """The window as RGB rows (from a PPM), with its width and height."""
    ppm = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    assert m and m.group(3) == b"255", ppm[:20]
    return ppm[m.end():], int(m.group(1)), int(m.group(2))


def colour_count(window, rgb):
    data, w, h = screenshot(window)
    px = bytes(rgb)
    return sum(1 for i in range(0, w * h * 3, 3) if data[i:i + 3] == px)


def columns(window, left, right):
    """The window's pixels from column `left` up to `right`, as the X server
    holds them (four bytes each, blue first); read without a new process, so
    that looking often costs the machine little."""
    d = display.Display()
    try:
        w = d.create_resource_object("window", window)
        g = w.get_geometry()
        return w.get_image(left, 0, right - left, g.height, X.ZPixmap, 0xFFFFFFFF).data
    finally:
        d.close()


def chart_colours(window):
    """Every colour in the chart's columns (left of the button's green check
    mark), as RGB byte triples."""
    data = columns(window, 16, 400)
    # Every fourth pixel of every fourth row: a bar is wider and taller than that.
    width = 400 - 16
    return {bytes((data[i + 2], data[i + 1], data[i]))
            for row in range(0, len(data) // (4 * width), 4)
            for i in range(row * width * 4, (row + 1) * width * 4, 16)}


# The chart's colours for the k-th bar of a measure (k from 1).
BAR_COLOUR = {1: b"\xff\x00\x00", 2: b"\x00\x80\x00", 8: b"\x00\x80\x80", 9: b"\x00\x00\x80",
              10: b"\x80\x00\x00", 11: b"\x00\xff\x00", 16: b"\x00\x00\x00"}


def recordings():
    """The sound server's recording streams."""
    r = subprocess.run(["pactl", "list", "short", "source-outputs"], check=True, capture_output=True, text=True)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


def sink_ahead():
    """How far ahead of its clock the test sink has rendered, in seconds, as
    the server says (a null sink's latency: PulseAudio's stock one renders up
    to 2 s ahead while nothing asks it for less)."""
    out = subprocess.run(["pactl", "list", "sinks"], check=True, capture_output=True, text=True).stdout
    for block in out.split("\n\n"):
        if re.search(rf"^\s*Name: {re.escape(SINK)}$", block, re.M):
            m = re.search(r"^\s*Latency: (\d+) usec", block, re.M)
            return int(m.group(1)) / 1e6 if m else 0.0
    raise AssertionError(f"no sink {SINK}")


def on_pipewire():
    info = subprocess.run(["pactl", "info"], check=True, capture_output=True, text=True).stdout
    return "PipeWire" in info


def far_ahead(at_least=1.5, look=3.0):
    """Waits until the sink is at least `at_least` s ahead, where it renders
    ahead at all (within `look` s it says more than 0.3 s once); what it
    said last."""
    most, end = 0.0, time.monotonic() + look
    while True:
        ahead = sink_ahead()
        most = max(most, ahead)
        if ahead >= at_least or (time.monotonic() > end and most < 0.3):
            return ahead
        if time.monotonic() > end + DEADLINE:
            raise AssertionError(f"the sink was never {at_least} s ahead (at most {most:.3f} s)")
        time.sleep(0.005)


class Recorder:
    """The null sink's monitor, recorded while the test runs. A thread drains
    parec's pipe into memory (and a file), so parec never waits on the test;
    the test reads what has come so far, each sample once."""

    def __init__(self, path, latency_ms=2):
        self.path = path
        self.latency_ms = latency_ms
        self.proc = None
        self.lock = threading.Lock()
        self.pending = bytearray()
        self.data = array("h")
        self.arrivals = []  # (monotonic time, samples so far)
        self.received = 0
        self.finder = onsets.OnsetFinder(48000)

    def __enter__(self):
        before = recordings()
        self.proc = subprocess.Popen(["parec", "-d", f"{SINK}.monitor", "--format=s16le", "--rate=48000",
                                      "--channels=1", f"--latency-msec={self.latency_ms}"], stdout=subprocess.PIPE)
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()
        # Its stream is on the server; an idle null sink sends the first
        # samples only a second or two later.
        wait_for("the recording stream", lambda: recordings() - before)
        return self

    def _drain(self):
        with open(self.path, "wb") as out:
            while True:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return
                out.write(chunk)
                with self.lock:
                    self.pending += chunk
                    self.received += len(chunk)
                    self.arrivals.append((time.monotonic(), self.received // 2))

    def __exit__(self, *exc):
        # What has sounded up to now, and 0.2 s more, is in.
        wanted = len(self.samples()) + 48000 // 5
        wait_for("the recording to catch up", lambda: len(self.samples()) >= wanted)
        self.proc.terminate()
        self.proc.wait(5)
        self.drain.join(5)
        self.proc.stdout.close()
        self.update()

    def update(self):
        with self.lock:
            whole = len(self.pending) // 2 * 2
            new = bytes(self.pending[:whole])
            del self.pending[:whole]
        chunk = array("h")
        chunk.frombytes(new)
        self.data.extend(chunk)
        self.finder.feed(chunk)

    def samples(self):
        self.update()
        return self.data

    def mono(self, sample):
        """About when the sink played a sample, on the monotonic clock: the
        earliest any chunk could have been sent for what came with it (the
        lower envelope of arrival less samples), within 2 s of it."""
        with self.lock:
            near = [t - n / 48000 for t, n in self.arrivals if abs(n - sample) < 2 * 48000]
        return sample / 48000 + min(near)

    def clicks(self):
        self.update()
        return list(self.finder.found)

    def wait_clicks(self, n, what=None):
        """The onsets recorded so far, once there are at least `n`."""
        return wait_for(what or f"{n} clicks", lambda: (lambda f: f if len(f) >= n else None)(self.clicks()),
                        every=0.1)


def write_tone(path, ms, rate=48000):
    """A mono 16-bit 1 kHz tone whose attack is on its first sample."""
    import math
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = array("h", (int(20000 * math.cos(2 * math.pi * 1000 * i / rate)) for i in range(rate * ms // 1000)))
        w.writeframes(frames.tobytes())


def sounding_ms(samples, start, rate=48000):
    """How long the sound beginning at `start` lasts, up to 5 ms of quiet."""
    quiet, i = 0, int(start)
    while i < len(samples) and quiet < rate // 200:
        quiet = quiet + 1 if abs(samples[i]) < 250 else 0
        i += 1
    return (i - quiet - start) * 1000 / rate


def write_song(path, seconds=300, rate=44100):
    """A song-length 16-bit stereo WAV that never falls quiet: a note that
    changes every second."""
    import math
    import wave
    notes = [array("h", (int(8000 * math.sin(2 * math.pi * 220 * 2 ** (k / 12) * (i // 2) / rate))
                         for i in range(2 * rate))).tobytes() for k in range(12)]
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        for k in range(seconds):
            w.writeframes(notes[k % 12])


def wav_header(channels, rate, frames, bits=16):
    import struct
    data = channels * frames * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits) +
            b"data" + struct.pack("<I", data))


def write_wide(path):
    """A real 8-bit WAV of 64 channels at 192 kHz, 300 s: 3.7 GB, all of it
    a hole in the file (no disk taken)."""
    frames = 192000 * 300
    with open(path, "wb") as f:
        f.write(wav_header(64, 192000, frames, bits=8))
        f.truncate(f.tell() + 64 * frames)


def write_bad(kind, path):
    """Files that are refused: not a sound, cut short, a rate no converter takes."""
    if kind == "not a sound":
        data = b"RIFF\x10\0\0\0WAVEjunkjunk"
    elif kind == "cut short":
        data = wav_header(1, 48000, 48000 * 10) + bytes(2 * 48000)
    else:
        data = wav_header(1, 100, 100) + bytes(200)
    with open(path, "wb") as f:
        f.write(data)


class Pings(threading.Thread):
    """_NET_WM_PING to a window every 10 ms, answered by Qt on its UI thread:
    the longest round trip is the longest the UI thread was held."""

    def __init__(self, window):
        super().__init__(daemon=True)
        self.d = display.Display()
        self.root = self.d.screen().root
        self.root.change_attributes(event_mask=X.StructureNotifyMask)
        self.win = self.d.create_resource_object("window", window)
        self.atoms = (self.d.intern_atom("WM_PROTOCOLS"), self.d.intern_atom("_NET_WM_PING"))
        self.sent, self.worst, self.stopping = {}, 0.0, False
        self.start()

    def run(self):
        seq = 0
        while not self.stopping:
            seq += 1
            self.sent[seq] = time.monotonic()
            self.win.send_event(protocol.event.ClientMessage(window=self.win, client_type=self.atoms[0],
                                                             data=(32, [self.atoms[1], seq, self.win.id, 0, 0])),
                                event_mask=X.NoEventMask)
            self.d.flush()
            end = time.monotonic() + 0.01
            while time.monotonic() < end:
                while self.d.pending_events():
                    ev = self.d.next_event()
                    if ev.type == X.ClientMessage and ev.data[1][0] == self.atoms[1]:
                        t = self.sent.pop(ev.data[1][1], None)
                        if t is not None:
                            self.worst = max(self.worst, time.monotonic() - t)
                time.sleep(0.001)

    def finish(self):
        """The longest hold in ms, a ping still unanswered counting to now."""
        if not self.stopping:
            self.stopping = True
            self.join(5)
            now = time.monotonic()
            self.worst = max([self.worst] + [now - t for t in self.sent.values()])
            self.d.close()
        return 1000 * self.worst


def longest_sound_ms(samples, start, rate=48000):
    """The longest stretch from `start` on in which every 10 ms is loud (a
    song, which the onsets of clicks do not find: its notes rise slowly)."""
    step, best, run = rate // 100, 0, 0
    for i in range(int(start), len(samples) - step, step):
        run = run + 1 if max(samples[i:i + step]) >= 2000 else 0
        best = max(best, run)
    return best * 10


class ChartWatcher(threading.Thread):
    """Reads the chart every 2 ms and notes when what `state` sees of it
    changes to something that `noted` keeps."""

    def __init__(self, window):
        super().__init__(daemon=True)
        self.d = display.Display()
        self.w = self.d.create_resource_object("window", window)
        self.shown, self.stopping = [], False
        self.start()

    def run(self):
        was = self.state(b"")
        while not self.stopping:
            try:
                data = self.w.get_image(16, 48, 384, 81, X.ZPixmap, 0xFFFFFFFF).data
            except error.XError:
                break
            now = time.monotonic()
            state = self.state(data)
            note = self.noted(now, state) if state != was else None
            if note is not None:
                self.shown.append(note)
            was = state
            time.sleep(0.002)

    def finish(self):
        if not self.stopping:
            self.stopping = True
            self.join(5)
            self.d.close()
        return self.shown


class FirstBars(ChartWatcher):
    """Watches the chart for the first bar of a measure and notes when it
    appears: the time of the measure's first tick, a paint later."""

    def state(self, data):
        return any(data[i + 2] == 0xff and data[i + 1] == 0 and data[i] == 0 for i in range(0, len(data), 16))

    def noted(self, now, red):
        return now if red else None


class Ticks(ChartWatcher):
    """Counts the window's ticks: each adds a bar to the chart (the first of
    a measure after clearing it), so the number of bars shown changes."""

    COLOURS = [b"\xff\x00\x00", b"\x00\x80\x00", b"\xff\xff\x00", b"\x00\x00\xff"]

    def state(self, data):
        seen = {bytes((data[i + 2], data[i + 1], data[i])) for i in range(0, len(data), 16)}
        return sum(1 for c in self.COLOURS if c in seen)

    def noted(self, now, bars):
        return (now, bars) if bars else None  # (time, bars) at each tick


class ProgramCase(unittest.TestCase):
    """The program in a folder of its own, started and watched as a user would."""

    def setUp(self):
        self.assertTrue(SINK and os.environ.get("DISPLAY"), "run through scripts/with-test-env.sh --x11")
        self.dir = tempfile.mkdtemp(prefix="metronome-prog-")
        self.bin = os.path.join(self.dir, "metronome")
        shutil.copy(BIN, self.bin)
        shutil.copy(DEFAULT_WAV, os.path.join(self.dir, "default.wav"))
        self.proc = None
        self.screen = Screen()

    def tearDown(self):
        self.screen.close()
        end_program(self)

    def start(self, env=None):
        self.launched = time.monotonic()
        if self.proc:
            self.log.close()
        self.log = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.proc = subprocess.Popen([self.bin], stderr=self.log, env=env)

    def main_window(self):
        w = find_window("Metronome")
        self.assertIsNotNone(w, "the window did not appear")
        return w

    def focus(self, window):
        """Gives `window` the keyboard, as a click on it would."""
        xdo("windowfocus", "--sync", str(window))
        wait_for("the window to have the keyboard", lambda: self.screen.has_focus(window))

    def menu(self, letter):
        """Alt+F, then `letter` once the menu is open."""
        xdo("key", "--clearmodifiers", "alt+f")
        wait_for("the File menu", lambda: self.screen.popups(self.proc.pid))
        xdo("key", letter)

    def pick(self, window, path):
        """File → Sound, the path typed into the dialog and taken with Return."""
        self.focus(window)
        self.menu("s")
        dialog = find_window("Ouvrir")  # Qt's own French title
        self.assertIsNotNone(dialog, "no file dialog")
        wait_for("the dialog to have the keyboard", lambda: self.screen.has_focus(dialog))
        xdo("type", "--delay", "5", path)
        xdo("key", "Return")

    def saved(self):
        try:
            with open(os.path.join(self.dir, "kelvra.ini"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def exit_code(self, timeout=DEADLINE):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "."],
                               capture_output=True, text=True)
            names = [xdo("getwindowname", i).strip() for i in r.stdout.split()]
            print(stacks(self.proc.pid), file=sys.stderr)
            self.fail(f"the program did not end; its windows: {names}")

    # The designed client-area places: left, top, width, height.
    LAYOUT = {"Label1": (432, 16, 37, 13), "Label2": (8, 8, 32, 16), "TrackBar1": (40, 0, 353, 49),
              "Chart1": (16, 48, 393, 81), "UpDown1": (408, 8, 17, 33), "BitBtn1": (416, 72, 49, 25),
              "HPCheckBox": (416, 112, 41, 17)}

    def check_layout(self):
        """The outer frame at 229, 130, 483 x 182 within a pixel; the client
        area inside the frame; the controls at their places in it, below the
        menu bar. Each widget is its own X window here, so X knows where."""
        self.start(env=dict(os.environ, QT_USE_NATIVE_WINDOWS="1"))
        w = self.main_window()
        left, right, top, bottom = self.screen.extents(w) or (0, 0, 0, 0)

        def placed():
            frame = self.screen.rect(self.screen.frame(w))
            return frame if all(abs(a - b) <= 1 for a, b in zip(frame, (229, 130, 483, 182))) else None
        try:
            frame = wait_for("the outer frame at 229, 130, 483 x 182", placed, timeout=5)
        except AssertionError:
            self.fail(f"outer frame {self.screen.rect(self.screen.frame(w))}, frame extents {(left, right, top, bottom)}")
        client = self.screen.rect(w)
        self.assertEqual(client, (frame[0] + left, frame[1] + top, frame[2] - left - right, frame[3] - top - bottom))
        parts = self.screen.children(w)
        bar = [p for p in parts if p[1:3] == (0, 0) and p[3] == client[2]]
        self.assertEqual(len(bar), 1, f"no menu bar along the top: {parts}")
        menu_height = bar[0][4]
        area = [p for p in parts if p[1:3] == (0, menu_height)]
        self.assertEqual(len(area), 1, f"no client area below the menu bar: {parts}")
        found = {(x, y, cw, ch) for _, x, y, cw, ch in self.screen.children(area[0][0])}
        for name, place in self.LAYOUT.items():
            self.assertIn(place, found, f"{name} is not at {place}: {sorted(found)}")
        print(f"frame {frame}, extents {(left, right, top, bottom)}, client {client}, menu bar {menu_height} px",
              file=sys.stderr)
        send_close(w)
        self.assertEqual(self.exit_code(), 0)


class ProgramTest(ProgramCase):
    def test_layout_without_a_window_manager(self):
        self.assertFalse(self.screen.window_manager(), "a window manager runs here")
        self.check_layout()

    def test_quit_from_the_menu_with_the_keyboard(self):
        self.start()
        w = self.main_window()
        print(f"window shown {1000 * (time.monotonic() - self.launched):.0f} ms after launch", file=sys.stderr)
        self.focus(w)
        self.menu("q")
        self.assertEqual(self.exit_code(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvra.ini")))

    def test_close_box(self):
        self.start()
        send_close(self.main_window())
        self.assertEqual(self.exit_code(), 0)

    def test_refuses_to_run_without_its_sound(self):
        os.remove(os.path.join(self.dir, "default.wav"))
        self.start()
        box = find_window("Erreur")
        self.assertIsNotNone(box, "no error box")
        self.assertIsNone(find_window("Metronome", timeout=0.5), "the window was shown")
        self.focus(box)
        xdo("key", "Return")
        self.assertEqual(self.exit_code(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvra.ini")))

    def test_sound_that_cannot_be_opened(self):
        with open(os.path.join(self.dir, "default.wav"), "wb") as f:
            f.write(b"RIFF\x10\0\0\0WAVEjunkjunk")
        self.start()
        box = find_window("Erreur")
        self.assertIsNotNone(box, "no error box")
        self.focus(box)
        xdo("key", "Return")
        self.assertEqual(self.exit_code(), 1)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvra.ini")))

    # Typed into the name field and taken with Return, then the menu from the
    # keyboard again: nothing the dialog opened may keep the keyboard. A name
    # ending in a space is kept as it is, in quotes in the settings file.
    def test_sound_picked_by_typing_is_heard_and_kept_for_the_next_start(self):
        for name in ("tone.wav", "tone.wav "):
            with self.subTest(name=name):
                self.pick_heard_and_kept(name)

    def pick_heard_and_kept(self, name):
        tone = os.path.join(self.dir, name)
        write_tone(tone, 200)
        self.start()
        w = self.main_window()
        with Recorder(os.path.join(self.dir, "pick.raw")) as rec:
            self.pick(w, tone)
            ini = os.path.join(self.dir, "kelvra.ini")
            value = tone.encode() if tone == tone.strip() else b'"' + tone.encode() + b'"'
            wait_for("the settings file", lambda: value in self.saved())
            with open(ini, "rb") as f:
                self.assertEqual(f.read(), b"[Metronome]\nwav=" + value + b"\n")
            # Played once at once: the 200 ms tone, not the 30 ms click.
            wait_for("the new sound", lambda: any(abs(sounding_ms(rec.samples(), t) - 200) <= 5
                                                  for t in rec.clicks()[-2:]), every=0.1)
        self.assertEqual(self.screen.popups(self.proc.pid), [], "a window of the dialog stayed open")
        wait_for("the main window to have the keyboard", lambda: self.screen.has_focus(w))
        self.menu("q")
        self.assertEqual(self.exit_code(), 0)

        with Recorder(os.path.join(self.dir, "again.raw")) as rec:
            self.start()
            self.main_window()
            rec.wait_clicks(2)
        samples = rec.samples()
        found = onsets.onsets(samples, 48000)
        self.assertAlmostEqual(sounding_ms(samples, found[0]), 200, delta=5)  # the tone, not the 30 ms click
        send_close(self.main_window())
        self.assertEqual(self.exit_code(), 0)
        os.remove(os.path.join(self.dir, "kelvra.ini"))

    # A 5-minute song picked while beating at 200 BPM: the UI thread is never
    # held for a beat (every bar on time) and the song is heard, playing on
    # through the beats; named at the next start, the window comes at once.
    def test_a_song_as_the_click(self):
        song = os.path.join(self.dir, "song.wav")
        write_song(song)
        self.start()
        w = self.main_window()
        self.focus(w)
        xdo("key", "End")  # the slider: 200 BPM
        with Recorder(os.path.join(self.dir, "song.raw")) as rec:
            picked_at = rec.wait_clicks(2)[-1]
            pings = Pings(w)
            self.addCleanup(pings.finish)
            self.pick(w, song)
            wait_for("the settings file", lambda: song.encode() in self.saved())
            # The song from its start, sounding on through the beats.
            wait_for("the song", lambda: longest_sound_ms(rec.samples(), picked_at) > 3000, every=0.5)
            held = pings.finish()
        self.assertLess(held, 250, "the UI thread was held for most of a beat")
        self.menu("q")
        self.assertEqual(self.exit_code(), 0)

        self.start()
        w = self.main_window()
        shown = time.monotonic() - self.launched
        self.assertLess(shown, 3.0, "the window waited for the song")
        send_close(w)
        self.assertEqual(self.exit_code(), 0)

    # Files the player refuses: a box each, nothing saved, the click goes on.
    # One it can play however large its frames (64 channels at 192 kHz, 300 s
    # of them): saved, the window answering, the memory bounded.
    def test_bad_and_odd_sounds(self):
        self.start()
        w = self.main_window()

        def rss():
            with open(f"/proc/{self.proc.pid}/status", "rb") as f:
                return int(re.search(rb"VmHWM:\s*(\d+)", f.read()).group(1))
        with Recorder(os.path.join(self.dir, "bad.raw")) as rec:
            rec.wait_clicks(2)
            for kind in ("not a sound", "cut short", "a rate the converter refuses"):
                with self.subTest(kind=kind):
                    path = os.path.join(self.dir, kind.replace(" ", "-") + ".wav")
                    write_bad(kind, path)
                    self.pick(w, path)
                    box = find_window("Erreur")
                    self.assertIsNotNone(box, "no error box")
                    self.focus(box)
                    xdo("key", "Return")
                    wait_for("the box to go", lambda: find_window("Erreur", timeout=0) is None)
                    self.assertNotIn(path.encode(), self.saved())
                    heard = len(rec.clicks())
                    rec.wait_clicks(heard + 2, "the click to go on")
            with self.subTest(kind="64 channels at 192 kHz, 300 s"):
                wide = os.path.join(self.dir, "wide.wav")
                write_wide(wide)
                before = rss()
                pings = Pings(w)
                self.addCleanup(pings.finish)
                self.pick(w, wide)
                wait_for("the settings file", lambda: wide.encode() in self.saved())
                time.sleep(2.0)  # memory over a while of streaming, not a wait for correctness
                held = pings.finish()
                self.assertIsNone(find_window("Erreur", timeout=0.5), "an error box")
                self.assertLess(held, 250, "the UI thread was held for most of a beat")
                self.assertLess(rss() - before, 40 * 1024, "the file's frames were kept in memory")
        send_close(w)
        self.assertEqual(self.exit_code(), 0)

    # Keyboard only: the spinner steps with Up and Down, 2 to 16, as its
    # arrows do; the label shows each count and the next measure has that
    # many bars.
    def test_spinner_from_the_keyboard(self):
        self.start()
        w = self.main_window()
        self.focus(w)
        xdo("key", "Tab")  # from the slider to the spinner

        label = lambda: columns(w, 430, 476)  # nothing else there changes
        # The window may be mapped before it is painted: an unpainted one is one colour.
        painted = lambda i: i if len({i[k:k + 4] for k in range(0, len(i), 4)}) > 1 else None
        images = {4: wait_for("the label to be painted", lambda: painted(label()))}
        count = [4]

        def press(*keys, becomes):
            before = label()
            xdo("key", *keys)
            now = wait_for(f"the label to show {becomes}", lambda: (lambda i: i if i != before else None)(label()))
            if becomes in images:
                self.assertEqual(now, images[becomes], f"the label does not read {becomes}")
            images[becomes] = now
            count[0] = becomes

        def measure(n):
            """Waits for the next measure and sees it through: n bars, never n + 1."""
            fresh = lambda c: BAR_COLOUR[1] in c and BAR_COLOUR[2] not in c
            wait_for("a new measure", lambda: fresh(chart_colours(w)), every=0.1)
            full = False
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                time.sleep(0.1)  # a beat is 600 ms
                c = chart_colours(w)
                self.assertNotIn(BAR_COLOUR[n + 1], c, f"a measure set to {n} beats had more bars")
                full = full or BAR_COLOUR[n] in c
                if full and fresh(c):
                    return
            self.fail(f"no whole measure of {n} bars")

        for i in range(6):
            press("Up", becomes=5 + i)
        measure(10)
        press("Down", becomes=9)
        press("Down", becomes=8)
        measure(8)
        for i in range(8):
            press("Up", becomes=9 + i)
        press("Up", "Down", becomes=15)  # Up at 16 stays at 16
        press("Up", becomes=16)
        for i in range(14):
            press("Down", becomes=15 - i)
        press("Down", "Up", becomes=3)  # Down at 2 stays at 2
        self.assertEqual(len(set(images.values())), 15, "two counts look alike")
        send_close(w)
        self.assertEqual(self.exit_code(), 0)

    def test_no_sound_server_at_start(self):
        env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/native")
        self.log = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.bin], stderr=self.log, env=env)
        box = find_window("Erreur")
        self.assertIsNotNone(box, "no error box")
        self.focus(box)
        xdo("key", "Return")
        self.assertEqual(self.exit_code(), 1)
        # The audio libraries' probing (no JACK server, no card) is kept
        # off stderr by their own handlers.
        self.log.flush()
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            said = f.read()
        self.assertNotRegex(said, rb"(?i)jack|ALSA lib", said.decode(errors="replace"))

    def test_clicks_on_the_beat_and_hp_silences_them(self):
        with Recorder(os.path.join(self.dir, "beat.raw")) as rec:
            self.start()
            w = self.main_window()
            found = rec.wait_clicks(7)
            s = onsets.stats(found, 48000, 600)
            self.assertEqual(s["missing_or_extra"], 0, s)
            # The first seconds after a stream starts, on a loaded machine:
            # its clock fit may move by a few ms (PipeWire's callbacks shift
            # under load); the benchmark holds the steady beat to tenths of a ms.
            if not os.environ.get("METRONOME_SANITIZED"):
                self.assertLess(s["max_dev_ms"], 4.0, s)
            print(f"tempo 100: {s['clicks']} clicks, stdev {s['stdev_ms']:.4f} ms, "
                  f"largest deviation {s['max_dev_ms']:.4f} ms", file=sys.stderr)

            # Tab order: slider, spinner, button, "HP"; Space unchecks it.
            self.focus(w)
            xdo("key", "Tab", "Tab", "Tab", "space")
            # Silent: two periods without a click after the last one.
            def silent_since():
                got = rec.clicks()
                return got[-1] if len(rec.samples()) - got[-1] > 2 * 0.6 * 48000 else None
            last = wait_for("the clicks to stop", silent_since, every=0.1)
            # Each shot is taken at a different point of the 4-beat measure.
            shots = []
            for _ in range(8):
                shots.append(tuple(colour_count(w, c) > 0 for c in ((255, 0, 0), (0, 128, 0), (255, 255, 0), (0, 0, 255))))
                time.sleep(0.25)
        after = [t for t in rec.clicks() if t > last]
        self.assertEqual(after, [], "clicks with HP unchecked")
        self.assertGreater(len(rec.samples()) - last, 3 * 48000, "recorded too short a silence")
        self.assertTrue(all(shot[0] for shot in shots), f"no first bar: {shots}")
        self.assertGreater(len(set(shots)), 1, f"the bars stopped: {shots}")
        send_close(w)
        self.assertEqual(self.exit_code(), 0)


    # The first beat is heard with its bar, after launch (while the sound
    # server may still be starting the stream) and after the start/stop
    # button starts the beat again: counted from the bar, the beat due,
    # not from the first click heard.
    def test_first_beat_heard_with_its_bar(self):
        with Recorder(os.path.join(self.dir, "first.raw")) as rec:
            # The sink's monitor sends samples before the program starts.
            wait_for("the recording to flow", lambda: len(rec.samples()) > 4800)
            self.start()
            w = self.main_window()
            bars = FirstBars(w)
            self.addCleanup(bars.finish)
            rec.wait_clicks(2)
            self.focus(w)
            xdo("key", "Tab", "Tab", "space")  # the start/stop button: stopped
            time.sleep(0.3)  # a stop, not a double press
            heard = len(rec.clicks())
            pressed = time.monotonic()
            xdo("key", "space")  # started again
            rec.wait_clicks(heard + 2)
            shown = bars.finish()
        self.assertTrue(shown, "no first bar")
        started = [t for t in shown if t > pressed]
        self.assertTrue(started, "no first bar after the start")
        clicks = [rec.mono(c) for c in rec.clicks()]
        for what, bar in (("launch", shown[0]), ("start", started[0])):
            # The bar is painted a little after its tick; a lost first beat
            # is heard a period later, with the second bar.
            near = [round(1000 * (t - bar), 1) for t in clicks if -0.06 < t - bar < 0.06]
            before = [round(1000 * (t - bar), 1) for t in clicks if -0.5 < t - bar <= -0.06]
            print(f"after the {what}: the first bar's click at {near} ms from it", file=sys.stderr)
            self.assertEqual(len(near), 1, f"after the {what}: clicks {[round(1000 * (t - bar)) for t in clicks]} "
                                           f"ms from the first bar")
            self.assertEqual(before, [], f"after the {what}: a click before the first beat")
        send_close(w)
        self.assertEqual(self.exit_code(), 0)


    # PulseAudio's stock null sink ("Dummy Output" where there is no sound
    # card) renders up to 2 s ahead while nothing asks it for less, and holds
    # a new stream back until its clock catches up with what it rendered. The
    # program launched while it is far ahead, at 100 BPM and with 200 BPM set
    # as the window shows: every beat due is heard, the first one too, each
    # a period after the one before. Recorded with a latency of 2 s, which
    # leaves the sink as it is (a recording that asks for less lowers its
    # latency, and a sink caught up holds nothing back), but puts the
    # recording's own clock off by up to a second: the beats are counted from
    # the window's ticks, and placed by their spacing. PipeWire holds nothing
    # back, while a client asking for 2 s makes its quantum the largest: it
    # is recorded as usual there.
    def test_first_beat_heard_on_a_sink_that_renders_ahead(self):
        # The build without libpulse reaches PulseAudio through ALSA's pulse
        # plugin, whose writes (and so the sink's rewinds) are not the program's.
        if os.environ.get("METRONOME_TEST_OUTPUT") == "portaudio":
            self.skipTest("PortAudio through ALSA's pulse plugin: the sink's hold is not the program's to shorten")
        for tempo in (100, 200):
            with self.subTest(tempo=tempo):
                self.first_beats_heard(tempo)

    def first_beats_heard(self, tempo, beats=5):
        period = 60 / tempo
        latency = 2 if on_pipewire() else 2000
        with Recorder(os.path.join(self.dir, f"ahead{tempo}.raw"), latency_ms=latency) as rec:
            wait_for("the recording to flow", lambda: len(rec.samples()) > 0)
            ahead = far_ahead()
            self.start()
            w = self.main_window()
            ticks = Ticks(w)
            self.addCleanup(ticks.finish)
            self.focus(w)
            if tempo == 200:
                xdo("key", "End")  # the slider has the keyboard at start-up
            wait_for(f"{beats} ticks", lambda: len(ticks.shown) >= beats, every=0.002)
            xdo("key", "Tab", "Tab", "space")  # the start/stop button: stopped, the bars cleared
            wait_for("the bars cleared", lambda: not colour_count(w, (255, 0, 0)))
            shown = ticks.finish()
            # What had sounded by now is in, however late the recording's chunks come.
            wanted = len(rec.samples()) + 48000 * 5 // 2
            wait_for("the recording to catch up", lambda: len(rec.samples()) >= wanted, every=0.1)
        send_close(w)
        self.assertEqual(self.exit_code(), 0)
        clicks = rec.clicks()
        gaps = [round((b - a) / 48 - 1000 * period, 2) for a, b in zip(clicks, clicks[1:])]
        print(f"{tempo} BPM, the sink {1000 * ahead:.0f} ms ahead at launch: {len(shown)} ticks, "
              f"{len(clicks)} clicks, intervals off the period by {gaps} ms", file=sys.stderr)
        self.assertEqual(len(clicks), len(shown), f"{len(shown)} beats due, {len(clicks)} heard")
        self.assertTrue(all(abs(g) < 1.0 for g in gaps), f"intervals off the period by {gaps} ms")


class UnderWindowManager(ProgramCase):
    """Run through scripts/with-test-env.sh --x11 --wm: the window manager
    frames the window after it is first shown."""

    def test_outer_frame_and_layout(self):
        self.assertTrue(self.screen.window_manager(), "no window manager: run with scripts/with-test-env.sh --x11 --wm")
        self.check_layout()


if __name__ == "__main__":
    unittest.main()
