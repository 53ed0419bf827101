"""The command-line click player against the test rig's sound server, as a
user runs it: natively, or the Windows build under Wine
(METRONOME_CLICKPLAY names the program, METRONOME_WINE the loader to run it with).
Every beat of 20 at 100 BPM is heard once, on its sample, from the sink's
monitor; a file that is no sound, or no server, ends it with the media
player's own text and exit code 1; a path with non-ASCII letters, in the
settings file beside it or on its command line, is the file it names."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave
from array import array

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import onsets  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
from harness import rig  # noqa: E402

LOADER = os.environ.get("METRONOME_WINE")
WINE = bool(LOADER)
PORTAUDIO = os.environ.get("METRONOME_TEST_OUTPUT") == "portaudio"
COMMAND = ([LOADER] if WINE else []) + [os.environ["METRONOME_CLICKPLAY"]]
SINK = os.environ["METRONOME_TEST_SINK"]
RATE = 48000
# Long enough for a loaded two-core machine (and Wine's first start in a
# fresh prefix), reached only on a fault.
DEADLINE = 60.0
# Wine's ANSI code page, from the locale it is started in: Windows-1252.
ANSI = "cp1252"

NOT_A_SOUND = "Ce fichier n'est pas un son reconnu."
NOT_FOUND = "Le fichier spécifié est introuvable."
NO_DEVICE = "Aucun périphérique audio disponible"


def wait_for(what, check, timeout=DEADLINE, every=0.02):
    return rig.wait_for(what, check, timeout, every)


def recordings():
    r = subprocess.run(["pactl", "list", "short", "source-outputs"], check=True, capture_output=True, text=True)
    return {line.split()[0] for line in r.stdout.splitlines() if line.strip()}


class Recorder:
    """Every run that plays is recorded: a null sink that no one records
    takes its streams' sound in chunks of its largest latency, which the
    engine's clock follows as a stream far off its rate. The sink's monitor, with the monotonic time each chunk arrived: the
    earliest (arrival - frames / rate) ties a monitor frame to the clock, a
    few ms late by the recording's own path."""

    def __init__(self):
        self.data = bytearray()
        self.offset = None
        self.lock = threading.Lock()

    def __enter__(self):
        before = recordings()
        self.proc = subprocess.Popen(["parec", "-d", f"{SINK}.monitor", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", "--latency-msec=2"], stdout=subprocess.PIPE, bufsize=0)
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()
        wait_for("the recording stream", lambda: recordings() - before)
        # An idle null sink sends its first samples a while later.
        wait_for("the first recorded samples", lambda: self.frames() > RATE // 10)
        return self

    def _drain(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                self.data += chunk
                off = now - (len(self.data) // 2) / RATE
                if self.offset is None or off < self.offset:
                    self.offset = off

    def frames(self):
        with self.lock:
            return len(self.data) // 2

    def __exit__(self, *exc):
        wanted = self.frames() + RATE // 5
        wait_for("the recording to catch up", lambda: self.frames() >= wanted)
        self.proc.terminate()
        self.proc.wait(5)
        self.thread.join(5)
        self.proc.stdout.close()

    def samples(self):
        with self.lock:
            s = array("h")
            s.frombytes(bytes(self.data[: len(self.data) // 2 * 2]))
        return s


def write_tone(path, ms=30):
    """A mono 1 kHz tone whose attack is on its first sample."""
    import math
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(array("h", (int(20000 * math.cos(2 * math.pi * 1000 * i / RATE))
                                  for i in range(RATE * ms // 1000))).tobytes())


class ClickPlayTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="clickplay-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.tone = os.path.join(self.dir, "tone.wav")
        write_tone(self.tone)

    def run_player(self, *args, env=None, command=None):
        p = subprocess.Popen((command or COMMAND) + [os.fsencode(a) if isinstance(a, str) else a for a in args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # Its first line says when the first beat is due.
        first = p.stdout.readline()
        cued_at = time.monotonic()
        out, err = p.communicate(timeout=DEADLINE)
        # Text written on Windows ends its lines with CR LF.
        return p.returncode, first + out, err.replace(b"\r\n", b"\n"), cued_at

    def player_beside(self):
        """A copy of the player in a folder of its own, for its settings file."""
        folder = os.path.join(self.dir, "program")
        os.mkdir(folder)
        exe = COMMAND[-1]
        shutil.copy(exe, folder)
        return folder, COMMAND[:-1] + [os.path.join(folder, os.path.basename(exe))]

    def test_every_beat_heard_once_on_its_sample(self):
        with Recorder() as rec:
            rc, out, err, cued_at = self.run_player(self.tone, "100", "20")
            self.assertEqual(rc, 0, err.decode(errors="replace"))
        found = onsets.onsets(rec.samples(), RATE)
        s = onsets.stats(found, RATE, 600)
        # Counted from the first beat due: a lost first click is one short.
        self.assertEqual(s["clicks"], 20, s)
        self.assertEqual(s["missing_or_extra"], 0, s)
        # The build without libpulse on Linux times its buffers by the DAC's
        # times through ALSA's pulse plugin, whose rate its map learns over
        # the first seconds: its intervals there were up to 0.12 ms long.
        std_ms, largest_ms = (0.10, 0.20) if PORTAUDIO and not WINE else (0.05, 0.10)
        self.assertLessEqual(s["stdev_ms"], std_ms, s)
        self.assertLessEqual(s["max_dev_ms"], largest_ms, s)
        # The first beat was due `in` ms after the line was written; heard at
        # the recording's frame, on the same clock (the pipe's and the
        # recording's delays, a few ms, are in it).
        line = out.decode().splitlines()[0]
        due_in = float(line.split("the first in ")[1].split(" ms")[0])
        latency = float(line.split("latency ")[1].split(" ms")[0])
        heard = rec.offset + found[0] / RATE
        late_ms = (heard - cued_at) * 1000 - due_in
        print(f"{'Wine' if WINE else 'native'}: {s['clicks']} of 20 heard at 100 BPM, std {s['stdev_ms']:.4f} ms, "
              f"largest {s['max_dev_ms']:.4f} ms; first beat heard {late_ms:+.1f} ms off its due time "
              f"(engine's latency estimate {latency:.1f} ms); {line}", file=sys.stderr)

    def test_bad_input_refused_with_the_players_text(self):
        text = os.path.join(self.dir, "notes.wav")
        with open(text, "w") as f:
            f.write("not a sound\n")
        empty = os.path.join(self.dir, "empty.wav")
        open(empty, "wb").close()
        missing = os.path.join(self.dir, "missing.wav")
        cases = [
            ("text", [text, "100", "3"], 1, NOT_A_SOUND),
            ("empty", [empty, "100", "3"], 1, NOT_A_SOUND),
            ("a folder", [self.dir, "100", "3"], 1, NOT_A_SOUND),
            ("missing", [missing, "100", "3"], 1, NOT_FOUND),
            ("tempo too slow", [self.tone, "19", "3"], 2, "BPM"),
            ("tempo too fast", [self.tone, "201", "3"], 2, "BPM"),
            ("tempo not a number", [self.tone, "10x", "3"], 2, "BPM"),
            ("no beats", [self.tone, "100", "0"], 2, "COUNT"),
            ("too many arguments", [self.tone, "100", "3", "4"], 2, "usage"),
        ]
        for name, args, code, said in cases:
            with self.subTest(name):
                rc, _, err, _ = self.run_player(*args)
                self.assertEqual(rc, code, err)
                if code == 1:
                    # The player's text first, then the path as given.
                    self.assertTrue(err.decode().startswith(said + "\n"), err.decode(errors="replace"))
                    self.assertIn(args[0], err.decode())
                else:
                    self.assertIn(said, err.decode())

    def test_no_sound_server(self):
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(self.dir, "nothing-here"))
        rc, _, err, _ = self.run_player(self.tone, "100", "3", env=env)
        self.assertEqual(rc, 1, err)
        self.assertTrue(err.decode().startswith(NO_DEVICE), err.decode(errors="replace"))

    def test_non_ascii_path_from_the_settings_file(self):
        # On Windows the file holds the ANSI code page, on Linux the bytes
        # of the file system's names (UTF-8 here).
        name = "clé de sol ß.wav"
        encode = (lambda s: s.encode(ANSI)) if WINE else os.fsencode
        sound = os.path.join(self.dir, name)
        shutil.copy(self.tone, sound)
        folder, command = self.player_beside()
        wanted = sound if not WINE else "Z:" + sound.replace("/", "\\")
        with open(os.path.join(folder, "kelvra.ini"), "wb") as f:
            f.write(b"[Metronome]\r\nwav=" + encode(wanted) + b"\r\n")
        with Recorder() as rec:
            rc, _, err, _ = self.run_player("100", "2", command=command)
            self.assertEqual(rc, 0, err.decode(errors="replace"))
        self.assertEqual(len(onsets.onsets(rec.samples(), RATE)), 2)
        # The same path, its file gone: refused, and shown as it was written.
        os.remove(sound)
        rc, _, err, _ = self.run_player("100", "2", command=command)
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.decode(), f"{NOT_FOUND}\n{wanted}\n")

    def test_non_ascii_path_on_the_command_line(self):
        sound = os.path.join(self.dir, "métronome ß.wav")
        shutil.copy(self.tone, sound)
        with Recorder() as rec:
            rc, _, err, _ = self.run_player(sound, "100", "2")
            self.assertEqual(rc, 0, err.decode(errors="replace"))
        self.assertEqual(len(onsets.onsets(rec.samples(), RATE)), 2)

    def test_default_click_beside_the_program(self):
        folder, command = self.player_beside()
        rc, _, err, _ = self.run_player("100", "2", command=command)
        self.assertEqual(rc, 1, err)
        self.assertTrue(err.decode().startswith(NOT_FOUND), err.decode(errors="replace"))
        self.assertIn("default.wav", err.decode())
        shutil.copy(self.tone, os.path.join(folder, "default.wav"))
        with Recorder() as rec:
            rc, _, err, _ = self.run_player("100", "2", command=command)
            self.assertEqual(rc, 0, err.decode(errors="replace"))
        self.assertEqual(len(onsets.onsets(rec.samples(), RATE)), 2)


if __name__ == "__main__":
    unittest.main()
