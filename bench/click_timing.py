#!/usr/bin/env python3
"""Click timing of the real program, heard through a private null sink.

Run it through the test rig, which provides the sound server and X server:

    scripts/with-test-env.sh --x11 /usr/bin/python3 bench/click_timing.py [--seconds 60]

For each case (100 and 200 BPM, with and without a busy core) it starts
build/bin/metronome in a folder of its own, restarts the beat from the
keyboard at a known time, records the sink for the given time, and prints
clicks, mean interval, standard deviation and largest deviation of the
intervals, missing or extra clicks, tick-to-sound latency (from the restart
to the first click, less one period), CPU use and peak RSS.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import onsets  # noqa: E402

RATE = 48000
TICKS = os.sysconf("SC_CLK_TCK")


class Recorder(threading.Thread):
    """parec into memory, noting when each chunk arrived, so that a sample
    can be placed on the monotonic clock."""

    def __init__(self, sink):
        super().__init__(daemon=True)
        self.proc = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", "--latency-msec=2"], stdout=subprocess.PIPE, bufsize=0)
        self.data = bytearray()
        self.offset = None  # monotonic time of sample 0, earliest estimate
        self.start()

    def run(self):
        while True:
            chunk = self.proc.stdout.read(512)
            if not chunk:
                return
            now = time.monotonic()
            self.data += chunk
            t0 = now - len(self.data) / 2 / RATE
            self.offset = t0 if self.offset is None else min(self.offset, t0)

    def stop(self):
        time.sleep(0.2)
        self.proc.terminate()
        self.join(5)
        samples = array("h")
        samples.frombytes(bytes(self.data[: len(self.data) // 2 * 2]))
        return samples


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True)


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


class Session:
    """The real program in a folder of its own, recorded from before it
    opens its stream, with its beat restarted at a known time."""

    def __init__(self, binary, tempo):
        self.folder = tempfile.mkdtemp(prefix="metronome-bench-")
        exe = os.path.join(self.folder, "metronome")
        shutil.copy(binary, exe)
        shutil.copy(os.path.join(os.path.dirname(binary), "default.wav"), self.folder)
        self.period = 60000 // tempo
        self.rec = Recorder(os.environ["METRONOME_TEST_SINK"])
        time.sleep(0.3)
        self.prog = subprocess.Popen([exe], stderr=subprocess.DEVNULL)
        win = None
        for _ in range(500):
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Metronome$"],
                               capture_output=True, text=True)
            if r.stdout.split():
                win = r.stdout.split()[0]
                break
            time.sleep(0.02)
        if win is None:
            raise RuntimeError("the window did not appear")
        xdo("windowfocus", "--sync", win)
        if tempo == 200:
            xdo("key", "End")  # the slider has the focus: its maximum

    def restart_beat(self):
        """Stop and start with the button (third in the tab order); the
        first beat is due one period after the start."""
        xdo("key", "Tab", "Tab")
        xdo("key", "space")
        time.sleep(0.3)
        xdo("key", "space")
        self.started = time.monotonic()

    def finish(self):
        samples = self.rec.stop()
        self.prog.terminate()
        self.prog.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)
        found = [x for x in onsets.onsets(samples, RATE) if self.rec.offset + x / RATE > self.started]
        stats = onsets.stats(found, RATE, self.period)
        first = self.rec.offset + found[0] / RATE if found else float("nan")
        stats["tick_to_sound_ms"] = (first - self.started) * 1000 - self.period
        stats["deviations_ms"] = [x - stats["mean_interval_ms"] for x in stats.get("intervals_ms", [])]
        return stats


def run_case(binary, tempo, busy, seconds):
    s = Session(binary, tempo)
    hog = subprocess.Popen([sys.executable, "-c", "while True: pass"]) if busy else None
    try:
        time.sleep(1.0)
        s.restart_beat()
        cpu0, t0 = proc_cpu(s.prog.pid), time.monotonic()
        time.sleep(seconds)
        cpu = (proc_cpu(s.prog.pid) - cpu0) / (time.monotonic() - t0) * 100
        rss = status_kib(s.prog.pid)
    finally:
        if hog:
            hog.kill()
            hog.wait()
    st = s.finish()
    return {
        "tempo": tempo,
        "busy_core": busy,
        "clicks": st["clicks"],
        "expected": int(seconds * 1000 / s.period),
        "mean_interval_ms": st.get("mean_interval_ms"),
        "stdev_ms": st.get("stdev_ms"),
        "max_dev_ms": st.get("max_dev_ms"),
        "missing_or_extra": st.get("missing_or_extra"),
        "tick_to_sound_ms": st["tick_to_sound_ms"],
        "cpu_percent": cpu,
        "peak_rss_mib": rss / 1024,
        "deviations_ms": st["deviations_ms"],
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "bin", "metronome"))
    ap.add_argument("--json", help="write the results here")
    a = ap.parse_args()
    results = [run_case(a.binary, tempo, busy, a.seconds) for tempo in (100, 200) for busy in (False, True)]
    print(f"{'case':<18}{'clicks':>8}{'mean ms':>11}{'sd ms':>9}{'max dev':>9}{'off':>5}"
          f"{'latency':>9}{'CPU %':>7}{'RSS MiB':>9}")
    for r in results:
        case = f"{r['tempo']} bpm{', busy core' if r['busy_core'] else ''}"
        print(f"{case:<18}{r['clicks']:>5}/{r['expected']:<3}{r['mean_interval_ms']:>10.3f}{r['stdev_ms']:>9.4f}"
              f"{r['max_dev_ms']:>9.4f}{r['missing_or_extra']:>5}{r['tick_to_sound_ms']:>8.1f} "
              f"{r['cpu_percent']:>6.2f}{r['peak_rss_mib']:>9.1f}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
