"""Quantum changes, one after another (PipeWire): `pw-metadata -n settings 0
clock.force-quantum N` ten times a run, at spread places before a beat, 20
changes in all. Counted from the first beat due (the start/stop button's
press): each change's beats, from the first due after it to the next
change, against the grid, off the first beats' offset (before any change);
and the intervals of consecutive beats in the sink's own frames, within a
quantum and across each change.

The null sink's clock steps at each change by the quanta's difference (its
first cycle of a larger quantum comes at the smaller one's time, the first
of a smaller after the larger's), and the monitor's recording steps with
it: each stretch is fitted on its own and one path delay, the reference
client's at the rig's quantum, holds for all (the sink's own cycles put the
recording within 0.5 ms of them at every quantum). The reference clicks
played at each quantum after the beat are shown, not used: there they read
a quantum early (its replies count the quantum being played as read)."""
import statistics
import sys
import time

from harness.beat import Beat
from harness.counting import after_each, events_summary, grid_figures
from harness.rig import RATE, force_quantum, on_pipewire, sleep_until

NAME = "quantum-changes"
OFF_MS = 2.0
SINK_MS = 0.10  # an interval in the sink's frames off the period by more is off
# 0 is the rig's own (256 frames while the recorder asks for 2 ms).
QUANTA = (1024, 0, 4096, 2048, 512, 0, 2048, 4096, 1024, 0)
OWN = 256
RUNS = (100, 200)
STEADY = 1024  # a launch at this quantum throughout, for comparison
# The graph takes a new quantum at the end of its cycle, and a click is
# mixed up to a cycle before it is heard: one due within two of the larger
# cycles (and a little) after a change may have been mixed at either
# quantum, and is counted, not timed.
SWITCH_MARGIN_S = 0.03


def switch_s(old, new):
    return 2 * max(old or OWN, new or OWN) / RATE + SWITCH_MARGIN_S


def change_run(binary, tempo, ref_exe):
    gap = 4 if tempo == 100 else 7  # 2.1–2.4 s: the recording's clock is fitted again after each step
    try:
        with Beat(binary, tempo) as beat:
            beat.start()
            changes, k = [], 4
            for i, q in enumerate(QUANTA):
                k += gap
                # Spread over the period: from 5 ms before a beat to 20 ms after one.
                before = 5 + (beat.period - 25) * i / (len(QUANTA) - 1)
                sleep_until(beat.due(k) - before / 1000)
                t = time.monotonic()
                force_quantum(q)
                changes.append((t, time.monotonic() + switch_s(changes[-1][2] if changes else 0, q), q))
                beat.mark(f"quantum {q}")
            sleep_until(beat.due(k + gap) + beat.period / 2000)
            beat.finish(ref_exe, quanta=sorted({q for q in QUANTA if q}))
    finally:
        force_quantum(0)
    rec = beat.recs[0]
    own = beat.calibration[0]["delay_ms"]
    delays = {0: own, **{q: c["delay_ms"] for q, c in beat.calibration_by_quantum.items()}}
    times = [t for t, _, _ in changes]
    untimed = [(t, settled) for t, settled, _ in changes]
    # Each click on the clock of its own stretch, the rig's path delay taken
    # out: a quantum's own reference reading would count the sink's step twice.
    clicks = beat.clicks()
    first = grid_figures([c for c in clicks if c[0] < times[0]], beat.origin, times[0], beat.period)
    each = after_each(clicks, beat.origin, beat.period, times, beat.end, first["tick_to_sound_ms"], OFF_MS, untimed)
    # Intervals of consecutive beats in the sink's frames, within a quantum's
    # stretch: the monitor loses the quanta's difference at each fall (a
    # plain stream's clicks come as much closer there; nothing at a rise), so
    # the steps across a change are only shown, beside a plain stream's.
    prev_q = OWN
    for e, (_, _, q) in zip(each, changes):
        e["quantum"] = q
        frames = q or OWN
        e["plain_step_ms"] = round(-1000 * max(0, prev_q - frames) / RATE, 3)
        prev_q = frames
    period = beat.period / 1000
    period_frames = beat.period * RATE / 1000
    within = []
    for (ta, _, fa), (tb, _, fb) in zip(clicks, clicks[1:]):
        dev = 1000 * (fb - fa) / RATE - beat.period
        # By the beats' due times: a click may come before its change.
        da, db = (beat.due(round((x - beat.origin) / period)) for x in (ta, tb))
        at = [e for e, (t, settled, _) in zip(each, changes) if da < settled and t < db]
        if at:
            at[0].setdefault("sink_steps_ms", []).append(round(dev, 3))
        elif abs(fb - fa - period_frames) < period_frames / 4:
            within.append(round(dev, 4))  # a beat missing or doubled is the count's, not the spacing's
    return {"tempo": tempo, "tick_to_sound_ms": first["tick_to_sound_ms"], "changes": each,
            "sink_within_ms": within, "delay_by_quantum_ms": delays,
            "calibration": beat.calibration, "calibration_by_quantum": beat.calibration_by_quantum,
            "gaps": len(rec.gaps)}


def steady_run(binary, tempo, quantum, ref_exe, seconds=6):
    """A launch at `quantum` throughout: tick → sound by the same account
    (the path delay at the rig's own quantum, the reference clicks played
    after the graph is back at it), with no change to follow."""
    force_quantum(quantum)
    try:
        with Beat(binary, tempo) as beat:
            beat.start()
            sleep_until(beat.origin + seconds)
            beat.finish(ref_exe, quanta=(quantum,))
    finally:
        force_quantum(0)
    g = beat.figures()
    return {"tempo": tempo, "quantum": quantum, "tick_to_sound_ms": g["tick_to_sound_ms"], "heard": g["heard"],
            "due": g["due"], "late": g["late"], "calibration": beat.calibration,
            "calibration_by_quantum": beat.calibration_by_quantum}


def run(ctx, r):
    if not on_pipewire():
        r.setdefault("skipped", []).append(NAME)
        return
    runs = []
    for tempo in RUNS[:1] if ctx.quick else RUNS:
        runs.append(change_run(ctx.binary, tempo, ctx.ref))
        s = events_summary(runs[-1]["changes"], OFF_MS)
        print(f"quantum changes at {tempo} BPM: {s['off']} of {s['events']} off, largest {s['largest_ms']:+.2f} ms",
              file=sys.stderr, flush=True)
    every = [c for x in runs for c in x["changes"]]
    devs = [d for x in runs for d in x["sink_within_ms"]]
    steady = steady_run(ctx.binary, 100, STEADY, ctx.ref)
    r["quantum_changes"] = {"runs": runs, "steady": steady, **events_summary(every, OFF_MS), "intervals": len(devs),
                            "sink_largest_ms": max(map(abs, devs), default=0.0),
                            "sink_stdev_ms": statistics.pstdev(devs) if len(devs) > 1 else 0.0,
                            "sink_off": sum(1 for d in devs if abs(d) > SINK_MS)}


def _intervals(s):
    return (f"{s['intervals'] - s['sink_off']} of {s['intervals']} within {SINK_MS:.2f} ms "
            f"(std {s['sink_stdev_ms']:.3f}, largest {s['sink_largest_ms']:.3f} ms)")


def _after(s):
    t = (f"{s['within']} of {s['events']} within {s['off_ms']:.0f} ms, largest {s['largest_ms']:+.2f} ms; "
         f"beat off after {s['off']}")
    if s["missing"] or s["extra"]:
        t += f" ({s['missing']} beats missing, {s['extra']} doubled)"
    if s.get("steady"):
        st = s["steady"]
        t += f"; a launch at {st['quantum']} frames throughout: {st['tick_to_sound_ms']:+.1f} ms"
    return t


def report(r):
    s = r.get("quantum_changes")
    if not s:
        return [f"{NAME}: not on this server (PipeWire only)"] if NAME in r.get("skipped", []) else []
    lines = [f"{s['events']} quantum changes, 100 and 200 BPM: intervals in the sink's frames between changes "
             f"{_intervals(s)}; tick → sound after each change {_after(s)}"]
    for x in s["runs"]:
        delays = ", ".join(f"{int(q) or 'own'}: {d:.2f}" for q, d in sorted(x["delay_by_quantum_ms"].items(),
                                                                              key=lambda kv: int(kv[0])))
        lines.append(f"  {x['tempo']} BPM: tick → sound before the changes {x['tick_to_sound_ms']:.1f} ms; "
                     f"after each (quantum: off that): "
                     + " ".join(f"{c['quantum'] or 'own'}: {c['largest_ms']:+.2f}" + ("!" if c["off"] else "")
                                for c in x["changes"])
                     + f"; the reference's reading by quantum (ms, not used) {delays}")
        lines.append("    steps in the sink's frames across each change (a plain stream's): "
                     + " ".join(f"{'/'.join(f'{d:+.2f}' for d in c.get('sink_steps_ms', [])) or '–'}"
                                f" ({c['plain_step_ms']:+.2f})" for c in x["changes"]))
    return lines


def _cell(what):
    def cell(r):
        s = r.get("quantum_changes")
        if not s:
            return "not on this server" if NAME in r.get("skipped", []) else "–"
        return what(s)
    return cell


ROWS = [("20 quantum changes on PipeWire (1024, own, 4096, 2048, 512, … frames), 100 and 200 BPM: intervals in "
         "the sink's frames between changes", "within 0.10 ms", _cell(_intervals)),
        ("20 quantum changes: tick → sound after each (one path delay throughout, the rig's quantum's)",
         "within 2 ms", _cell(_after))]
