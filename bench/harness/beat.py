"""The program beating from a press of its start/stop button, so that its
grid on the system clock is known: the k-th beat is due one press + k
periods later. Each click recorded on a sink's monitor is placed on that
grid through the recording's clock; a condition's actions run between
start() and finish()."""
import os
import sys
import time

from .counting import grid_figures
from .program import Program
from .recording import LiveRecorder, calibrate, reference
from .rig import force_quantum, on_pipewire, wait_for
from .table import beat_text
from .xwin import Keys, xdo


class Beat:
    """The program beating at `tempo`, recorded on each of `sinks`; the
    condition's actions run between start() and finish()."""

    def __init__(self, binary, tempo, sinks=None, before_launch=None, latency_ms=2, coarse=False):
        self.tempo, self.period = tempo, 60000 // tempo
        self.sinks = sinks or [os.environ["METRONOME_TEST_SINK"]]
        self.prog = Program(binary)
        self.recs = [LiveRecorder(s, latency_ms, coarse) for s in self.sinks]
        self.keys = Keys()
        self.events = []  # (what, monotonic time)
        self.extra = []  # other processes of the condition, ended with the case
        if before_launch:
            before_launch(self)

    def start(self):
        """Launches the program, waits until it is heard, and starts its beat
        afresh with the start/stop button: the grid's origin."""
        self.launch = self.prog.launch()
        self.pid = self.launch.proc.pid
        xdo("windowfocus", "--sync", str(self.launch.client))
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
        xdo("key", "Tab", "Tab")  # to the start/stop button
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

    def finish(self, ref_exe=None, quanta=()):
        """Ends the beat and the program; the reference clicks, if asked, on
        each recorded sink, to take out the recording path's own delay.
        With `quanta` (PipeWire), the first sink's reference clicks as well
        at each of those quanta, before those at the server's own, into
        calibration_by_quantum: the recording comes a quantum later."""
        self.end = time.monotonic()
        for r in self.recs:
            r.until = self.end
        self.launch.end()
        for p in self.extra:
            p.terminate()
            p.wait(5)
        cal, by_quantum = [], []
        if ref_exe:
            time.sleep(0.3)
            for q in quanta:
                force_quantum(q)
                time.sleep(0.3)  # the graph at its new quantum
                by_quantum.append((q, reference(ref_exe, sink=self.sinks[0])()))
            if quanta:
                force_quantum(0)
                time.sleep(0.3)
            for sink in self.sinks:
                cal.append((sink, reference(ref_exe, sink=sink)()))
        self.keys.close()
        self.prog.remove()
        for r in self.recs:
            r.stop()
        self.calibration_by_quantum = {}
        rec = self.recs[0]
        for q, times in by_quantum:
            # A wide window: at another quantum the recording's clock is a
            # quantum's difference off (80 ms at 4096 frames).
            found = [f for f in rec.onsets() if times[0] - 0.2 < rec.mono(f) < times[-1] + 0.2]
            self.calibration_by_quantum[q] = calibrate(rec, found, times, window=0.14)
            rec.delay = 0.0
        self.calibration = []
        for (sink, times), r in zip(cal, self.recs):
            found = [f for f in r.onsets() if r.mono(f) > times[0] - 0.1]
            self.calibration.append(calibrate(r, found, times))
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


class Condition:
    """What a condition does (`act(beat, seconds, **kw)` between start and
    finish), how it is recorded, what undoes it (`teardown()`, before the
    reference clicks and on the way out), and its own figures
    (`figures(beat, out)`, beside the grid's)."""

    def __init__(self, what, act, seconds, pipewire=False, setup=None, teardown=None, latency_ms=2, coarse=False,
                 second_sink=False, figures=None):
        self.what, self.act, self.seconds, self.pipewire = what, act, seconds, pipewire
        self.setup, self.teardown, self.figures = setup, teardown, figures
        self.latency_ms, self.coarse, self.second_sink = latency_ms, coarse, second_sink


def run_condition(binary, name, cond, tempo, ref_exe=None, seconds=None, **kw):
    """The beat under `cond`; its figures."""
    sinks = [os.environ["METRONOME_TEST_SINK"]]
    if cond.second_sink:
        sinks.append(os.environ["METRONOME_TEST_SINK2"])
    try:
        with Beat(binary, tempo, sinks, before_launch=cond.setup, latency_ms=cond.latency_ms,
                  coarse=cond.coarse) as beat:
            beat.start()
            cond.act(beat, seconds or cond.seconds, **kw)
            if cond.teardown:
                cond.teardown()
            # A coarse recording steps as the other clients go: no reference
            # clicks after them (its own delay is then left in).
            beat.finish(None if cond.coarse else ref_exe)
    finally:
        if cond.teardown:
            cond.teardown()
    out = {"condition": name, "what": cond.what, "tempo": tempo, "seconds": beat.end - beat.origin,
           **beat.figures(), "calibration": beat.calibration,
           "recording": [{"sink_ppm": r.ppm, "fit_residual_ms": r.fit_residual_ms, "gaps": len(r.gaps)}
                         for r in beat.recs]}
    if cond.figures:
        cond.figures(beat, out)
    return out


def run_conditions(ctx, r, conds):
    """Each of `conds` at the run's tempos, into r["conditions"]; those of
    another server into r["skipped"]."""
    pipewire = on_pipewire()
    for name, cond in conds.items():
        if ctx.args.condition and name not in ctx.args.condition:
            continue
        if cond.pipewire and not pipewire:
            r.setdefault("skipped", []).append(name)
            continue
        for t in ctx.tempos:
            r.setdefault("conditions", []).append(run_condition(ctx.binary, name, cond, t, ref_exe=ctx.ref))
            print(f"{name}, {t} BPM: {beat_text(r['conditions'][-1])}", file=sys.stderr, flush=True)
