"""The real program under Xvfb with the private sound server, used as a
person would: it shows its window, quits from the menu or the close box,
refuses to run without its sound, and clicks on the beat."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from array import array

from Xlib import X, display, protocol

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import onsets  # noqa: E402

BIN = os.environ["METRONOME_BIN"]
DEFAULT_WAV = os.environ["METRONOME_DEFAULT_WAV"]
SINK = os.environ.get("METRONOME_TEST_SINK")


def xdo(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def find_window(name, timeout=10.0):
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


def send_close(window):
    """What a window manager sends when the user clicks the close box."""
    d = display.Display()
    w = d.create_resource_object("window", window)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.flush()
    d.close()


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


class Recorder:
    def __init__(self, path):
        self.path = path
        self.proc = None

    def __enter__(self):
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(["parec", "-d", f"{SINK}.monitor", "--format=s16le", "--rate=48000",
                                      "--channels=1", "--latency-msec=2"], stdout=self.out)
        time.sleep(0.3)
        return self

    def __exit__(self, *exc):
        time.sleep(0.2)
        self.proc.terminate()
        self.proc.wait(5)
        self.out.close()

    def samples(self):
        data = array("h")
        with open(self.path, "rb") as f:
            data.frombytes(f.read())
        return data

    def clicks(self):
        return onsets.onsets(self.samples(), 48000)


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


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(SINK and os.environ.get("DISPLAY"), "run through scripts/with-test-env.sh --x11")
        self.dir = tempfile.mkdtemp(prefix="metronome-prog-")
        self.bin = os.path.join(self.dir, "metronome")
        shutil.copy(BIN, self.bin)
        shutil.copy(DEFAULT_WAV, os.path.join(self.dir, "default.wav"))
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.log.close()
            with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
                said = f.read().decode(errors="replace").strip()
            if said:
                print("program said:", said, file=sys.stderr)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        self.launched = time.monotonic()
        if self.proc:
            self.log.close()
        self.log = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.proc = subprocess.Popen([self.bin], stderr=self.log)

    def main_window(self):
        w = find_window("Metronome")
        self.assertIsNotNone(w, "the window did not appear")
        return w

    def exit_code(self, timeout=20):
        return self.proc.wait(timeout)

    def test_quit_from_the_menu_with_the_keyboard(self):
        self.start()
        w = self.main_window()
        print(f"window shown {1000 * (time.monotonic() - self.launched):.0f} ms after launch", file=sys.stderr)
        time.sleep(0.5)
        xdo("windowfocus", "--sync", str(w))
        xdo("key", "--clearmodifiers", "alt+f")
        time.sleep(0.3)
        xdo("key", "q")
        self.assertEqual(self.exit_code(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvra.ini")))

    def test_close_box(self):
        self.start()
        w = self.main_window()
        time.sleep(0.3)
        send_close(w)
        self.assertEqual(self.exit_code(), 0)

    def test_refuses_to_run_without_its_sound(self):
        os.remove(os.path.join(self.dir, "default.wav"))
        self.start()
        box = find_window("Erreur")
        self.assertIsNotNone(box, "no error box")
        self.assertIsNone(find_window("Metronome", timeout=0.5), "the window was shown")
        xdo("windowfocus", "--sync", str(box))
        xdo("key", "Return")
        self.assertEqual(self.exit_code(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvra.ini")))

    def test_sound_that_cannot_be_opened(self):
        with open(os.path.join(self.dir, "default.wav"), "wb") as f:
            f.write(b"RIFF\x10\0\0\0WAVEjunkjunk")
        self.start()
        box = find_window("Erreur")
        self.assertIsNotNone(box, "no error box")
        xdo("windowfocus", "--sync", str(box))
        xdo("key", "Return")
        self.assertEqual(self.exit_code(), 1)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvra.ini")))

    def test_chosen_sound_is_kept_for_the_next_start(self):
        tone = os.path.join(self.dir, "tone.wav")
        write_tone(tone, 200)
        self.start()
        w = self.main_window()
        time.sleep(0.3)
        xdo("windowfocus", "--sync", str(w))
        xdo("key", "--clearmodifiers", "alt+f")
        time.sleep(0.3)
        xdo("key", "s")
        time.sleep(1.0)  # the dialog has the focus, in its name field
        xdo("type", "--delay", "5", tone)
        xdo("key", "Return")
        ini = os.path.join(self.dir, "kelvra.ini")
        for _ in range(100):
            if os.path.exists(ini):
                break
            time.sleep(0.05)
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), b"[Metronome]\nwav=" + tone.encode() + b"\n")
        time.sleep(4.0)  # the new sound opens (the server takes a new stream slowly)
        send_close(w)
        self.assertEqual(self.exit_code(), 0)

        with Recorder(os.path.join(self.dir, "again.raw")) as rec:
            self.start()
            self.main_window()
            time.sleep(4.0)  # a null sink may hold a new stream back for two seconds
        samples = rec.samples()
        found = onsets.onsets(samples, 48000)
        self.assertGreaterEqual(len(found), 2)
        self.assertAlmostEqual(sounding_ms(samples, found[0]), 200, delta=5)  # the tone, not the 30 ms click
        send_close(self.main_window())
        self.assertEqual(self.exit_code(), 0)

    def test_no_sound_server_at_start(self):
        env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/native")
        self.log = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.bin], stderr=self.log, env=env)
        box = find_window("Erreur")
        self.assertIsNotNone(box, "no error box")
        xdo("windowfocus", "--sync", str(box))
        xdo("key", "Return")
        self.assertEqual(self.exit_code(), 1)

    def test_clicks_on_the_beat_and_hp_silences_them(self):
        with Recorder(os.path.join(self.dir, "beat.raw")) as rec:
            self.start()
            w = self.main_window()
            time.sleep(6.5)  # a null sink may hold a new stream back for two seconds
        found = rec.clicks()
        s = onsets.stats(found, 48000, 600)
        self.assertGreaterEqual(s["clicks"], 6, s)
        self.assertEqual(s["missing_or_extra"], 0, s)
        # The first seconds after a stream starts, on a loaded machine: its
        # clock fit may move by a few ms (PipeWire's callbacks shift under
        # load); the benchmark holds the steady beat to tenths of a ms.
        if not os.environ.get("METRONOME_SANITIZED"):
            self.assertLess(s["max_dev_ms"], 4.0, s)
        print(f"tempo 100: {s['clicks']} clicks, stdev {s['stdev_ms']:.4f} ms, "
              f"largest deviation {s['max_dev_ms']:.4f} ms", file=sys.stderr)

        # Tab order: slider, spinner, button, "HP"; Space unchecks it.
        xdo("windowfocus", "--sync", str(w))
        xdo("key", "Tab", "Tab", "Tab", "space")
        time.sleep(0.7)
        with Recorder(os.path.join(self.dir, "silent.raw")) as rec:
            # Each shot is taken at a different point of the 4-beat measure.
            shots = []
            for _ in range(8):
                shots.append(tuple(colour_count(w, c) > 0 for c in ((255, 0, 0), (0, 128, 0), (255, 255, 0), (0, 0, 255))))
                time.sleep(0.25)
        self.assertEqual(rec.clicks(), [], "clicks with HP unchecked")
        self.assertTrue(all(shot[0] for shot in shots), f"no first bar: {shots}")
        self.assertGreater(len(set(shots)), 1, f"the bars stopped: {shots}")
        send_close(w)
        self.assertEqual(self.exit_code(), 0)


if __name__ == "__main__":
    unittest.main()
