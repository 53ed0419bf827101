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


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_case(binary, tempo, busy, seconds):
    folder = tempfile.mkdtemp(prefix="metronome-bench-")
    try:
        exe = os.path.join(folder, "metronome")
        shutil.copy(binary, exe)
        shutil.copy(os.path.join(os.path.dirname(binary), "default.wav"), folder)
        rec = Recorder(os.environ["METRONOME_TEST_SINK"])
        time.sleep(0.3)
        prog = subprocess.Popen([exe], stderr=subprocess.DEVNULL)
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
        period = 60000 // tempo
        hog = subprocess.Popen([sys.executable, "-c", "while True: pass"]) if busy else None
        time.sleep(1.0)
        # Stop and start with the button (third in the tab order); the first
        # beat is due one period after the start.
        xdo("key", "Tab", "Tab")
        xdo("key", "space")
        time.sleep(0.3)
        xdo("key", "space")
        started = time.monotonic()
        cpu0, t0 = proc_cpu(prog.pid), time.monotonic()
        time.sleep(seconds)
        cpu = (proc_cpu(prog.pid) - cpu0) / (time.monotonic() - t0) * 100
        rss = peak_rss_kib(prog.pid)
        samples = rec.stop()
        prog.terminate()
        prog.wait(10)
        if hog:
            hog.kill()
            hog.wait()
        found = [x for x in onsets.onsets(samples, RATE) if rec.offset + x / RATE > started]
        s = onsets.stats(found, RATE, period)
        first = rec.offset + found[0] / RATE if found else float("nan")
        return {
            "tempo": tempo,
            "busy_core": busy,
            "clicks": s["clicks"],
            "expected": int(seconds * 1000 / period),
            "mean_interval_ms": s.get("mean_interval_ms"),
            "stdev_ms": s.get("stdev_ms"),
            "max_dev_ms": s.get("max_dev_ms"),
            "missing_or_extra": s.get("missing_or_extra"),
            "tick_to_sound_ms": (first - started) * 1000 - period,
            "cpu_percent": cpu,
            "peak_rss_mib": rss / 1024,
            "deviations_ms": [x - s["mean_interval_ms"] for x in s.get("intervals_ms", [])],
        }
    finally:
        shutil.rmtree(folder, ignore_errors=True)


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
