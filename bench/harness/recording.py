"""The sink's monitor recorded, and its frames put on the system clock; the
reference client (bench/ref_click.c) for the recording path's own delay."""
import bisect
import os
import statistics
import subprocess
import threading
import time
from array import array

from .rig import RATE, onsets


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
        # bench/card_rig.sh: the device plays into a sink of another server, whose monitor is what is heard.
        air = os.environ.get("METRONOME_AIR_SERVER")
        server = [f"--server={air}"] if air else []
        if air:
            sink = os.environ["METRONOME_AIR_SINK"]
        self.proc = subprocess.Popen(["parec", *server, "-d", f"{sink}.monitor", "--format=s16le", f"--rate={RATE}",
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

    def cycle_frames(self, since=0.0):
        """The server's cycle as the recording shows it: the median of the
        frames that came in one burst (reads less than 1 ms apart), from
        monotonic time `since` on. On PipeWire, its quantum."""
        a = self.arrivals
        bursts, start, last_t, last_n = [], None, None, None
        for i in range(0, len(a), 2):
            t, n = a[i], a[i + 1]
            if t < since:
                last_n = n
                continue
            if last_t is None or t - last_t > 1e-3:
                if start is not None:
                    bursts.append(last_n - start)
                start = n if last_n is None else last_n
            last_t, last_n = t, n
        return statistics.median(bursts[1:]) if len(bursts) > 2 else None


def reference(ref_exe, clicks=8, interval_ms=300, sink=None):
    """Starts the reference client (on `sink`, else the default one); returns
    a function that waits for it and gives the monotonic times of its clicks."""
    env = dict(os.environ, PULSE_SINK=sink) if sink else None
    if os.environ.get("METRONOME_AIR_SERVER"):
        # bench/card_rig.sh: straight on the air, so that the delay taken out is the recording's
        # own and a time is what is heard, not what the device's server says of it.
        env = dict(os.environ, PULSE_SERVER=os.environ["METRONOME_AIR_SERVER"],
                   PULSE_SINK=os.environ["METRONOME_AIR_SINK"])
    proc = subprocess.Popen([ref_exe, str(clicks), str(interval_ms)], stdout=subprocess.PIPE, text=True, env=env)

    def result():
        out, _ = proc.communicate(timeout=60)
        if proc.returncode != 0:
            raise RuntimeError("the reference client failed")
        return [float(line.split()[1]) / 1e9 for line in out.splitlines() if line.startswith("onset")]
    return result


def calibrate(rec, found, ref_times, window=0.05):
    """The recording path's delay: each reference click's onset on the
    recording's clock, less the time the server gave for it (within
    `window` s of it: the reference clicks are 300 ms apart)."""
    diffs = []
    for t in ref_times:
        near = [rec.mono(f) - t for f in found if abs(rec.mono(f) - t) < window]
        if near:
            diffs.append(min(near, key=abs))
    if len(diffs) < len(ref_times) // 2 + 1:
        raise RuntimeError(f"only {len(diffs)} of {len(ref_times)} reference clicks found in the recording")
    rec.delay = statistics.median(diffs)
    return {"delay_ms": 1000 * rec.delay, "sd_ms": 1000 * statistics.pstdev(diffs),
            "max_off_ms": 1000 * max(abs(d - rec.delay) for d in diffs), "clicks": len(diffs)}


class LiveRecorder(Recorder):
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
            steps = [i for i in range(len(self.env_n) - 1) if abs(self.env_off[i + 1] - self.env_off[i]) > 1e-3]
            self.gaps = [self.step_frame(i) for i in steps]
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

    def step_frame(self, i):
        """The first frame after the step between envelope points i and
        i + 1, from the arrivals themselves: a half-second window's lowest
        point can lie on either side of the step, and a click between it and
        the step would take the other stretch's line. An arrival never comes
        early, so one nearer the lower level is on that level."""
        old, new = self.env_off[i], self.env_off[i + 1]
        mid = (old + new) / 2
        a = self.arrivals
        ns = a[1::2]
        lo, hi = bisect.bisect_left(ns, self.env_n[i]), bisect.bisect_right(ns, self.env_n[i + 1])
        offs = [(a[2 * k] - ns[k] / RATE, k) for k in range(lo, hi)]
        if new < old:  # the sink stepped ahead: the burst of the first arrival on the new level starts it
            k = next((k for o, k in offs if o < mid), hi - 1)
            while k > lo and a[2 * k] - a[2 * k - 2] < 1e-3:
                k -= 1
            return (ns[k - 1] if k > 0 else ns[0]) + 0.5
        k = max((k for o, k in offs if o < mid), default=lo)  # the last on the old level ends it
        # Half a frame on: the envelope's point at that very arrival stays with its own level.
        return ns[k] + 0.5

    def heard(self):
        end = len(self.data) // 2 * 2
        chunk = array("h")
        chunk.frombytes(bytes(self.data[self.fed:end]))
        self.fed = end
        return len(self.finder.feed(chunk))
