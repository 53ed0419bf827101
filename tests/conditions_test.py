"""The real program under what a busy desktop's sound server does (another
client asking for a long latency, the quantum changed or at its limit, the
program stopped for a moment, its stream moved to another sink, a beat
taken back just before it is due), heard on the private sinks' monitors:
every beat heard once, none for a beat taken back, the spacing within a
margin; and, the rig as it is, each beat heard within 5 ms of its tick.
The precision is bench/benchmark.py's to measure."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
import conditions as cn  # noqa: E402
from harness.beat import Beat  # noqa: E402
from harness.rig import build_tools  # noqa: E402

BIN = os.environ["METRONOME_BIN"]
# A sanitized program runs several times slower: its clicks are counted, not timed.
TIMED = not os.environ.get("METRONOME_SANITIZED")
# The build without libpulse, whose only output is PortAudio (set by the
# test command for that build).
PORTAUDIO = os.environ.get("METRONOME_TEST_OUTPUT") == "portaudio"
SPACING_MS = 2.0
TICK_TO_SOUND_MS = 5.0
# How long before a beat a take-back is honoured, by server (PipeWire: True),
# with the quantum PipeWire is held at (0: none forced): what the server
# holds and 5 ms (PulseAudio rewinds its sink: 10 ms; PipeWire holds a
# quantum, read from its timing replies: 256, 1024 and 2048 frames are 5.3,
# 21.3 and 42.7 ms; a fixed 25 ms let take-backs at 256 frames click, the
# quantum read from its last three steps at 1024); a sanitized program's UI
# thread is given more. PortAudio cannot take back what it has written: a
# change is heard from its next buffer, so a beat is taken back only once
# its frames are further ahead than what the buffer holds (up to 16 ms
# measured), and the UI thread's press-to-plan after it.
if not TIMED:
    MARGINS = {False: [(0, 40, 45)], True: [(0, 40, 45)]}
elif PORTAUDIO:
    MARGINS = {False: [(0, 25, 45)], True: [(0, 35, 45)]}
else:
    MARGINS = {False: [(0, 15, 45)], True: [(256, 11, 30), (1024, 27, 45), (2048, 48, 60)]}

# condition, tempo, what to change from the benchmark's run
BEATS = [
    ("second client 200 ms", 100, {"seconds": 12}),
    ("quantum change", 100, {"seconds": 15}),
    ("quantum 8192", 100, {"seconds": 10}),
    ("stalls", 200, {"count": 8}),
    ("moved", 100, {"seconds": 10}),
    # On PipeWire at 1024 frames the next request after a move may come
    # after the next beat: the output cuts what it wrote so that the server
    # asks at once. Without it, 8 moves in 16 put the beats off their bars:
    # one 16-18 ms, or all 3 ms; held to 2 ms (0.2 ms measured with it).
    ("moved 60 ms before a beat", 100, {"seconds": 10, "quantum": 1024, "bars_ms": 2.0}),
]
TAKE_BACKS = [("tempo", 100), ("stop", 200)]


class Conditions(unittest.TestCase):
    def setUp(self):
        for var in ("METRONOME_TEST_SINK", "METRONOME_TEST_SINK2", "DISPLAY"):
            self.assertTrue(os.environ.get(var), "run through scripts/with-test-env.sh --x11")
        self.pipewire = cn.on_pipewire()

    def test_every_beat_heard_once(self):
        for name, tempo, change in BEATS:
            with self.subTest(name):
                if cn.CONDITIONS[name].pipewire and not self.pipewire:
                    self.skipTest("PipeWire's own: run with scripts/with-test-env.sh --pipewire")
                change = dict(change)
                quantum = change.pop("quantum", 0)
                bars_ms = change.pop("bars_ms", 5.0)
                if self.pipewire and quantum:
                    cn.force_quantum(quantum)
                    self.addCleanup(cn.force_quantum, 0)
                r = cn.run_condition(BIN, name, tempo, **change)
                if self.pipewire and quantum:
                    cn.force_quantum(0)
                said = {k: r.get(k) for k in ("due", "heard", "extra", "late", "missing_at", "late_ms", "stdev_ms",
                                              "max_dev_ms", "tick_to_sound_before_ms", "tick_to_sound_after_ms")}
                print(f"{name}, {tempo} BPM: {said}", file=sys.stderr)
                self.assertEqual((r["heard"], r["extra"]), (r["due"], 0), said)
                if PORTAUDIO and name == "stalls":
                    # Its buffer does not bridge a stop: a beat due in one is
                    # heard when the stream plays again, late. Every other
                    # beat is on its time, the stream started again or not.
                    self.assertEqual(r["late_by_stop"].get("elsewhere", 0), 0, {**said, "late": r["late_by_stop"]})
                    continue
                # Spacing is not judged where the condition itself moves what
                # is heard: PipeWire shifts a moved stream by a few ms (2.4-5.4
                # measured; the clicks must stay with their bars, below), and
                # its monitor's recording gains or loses a quantum at a
                # quantum change, which the recording's clock does not always
                # tell apart. The benchmark measures both.
                if TIMED and name not in ("moved", "quantum change"):
                    # No intervals at all (the recording lost its clock) is a failure too.
                    self.assertIsNotNone(r.get("max_dev_ms"), f"no intervals to judge: {said}")
                    self.assertLessEqual(r["max_dev_ms"], SPACING_MS, said)
                if "tick_to_sound_after_ms" in r:
                    self.assertGreater(r["heard_on_second_sink"], 0, "the stream did not move")
                    if TIMED:
                        # The clicks stay with their bars on the new sink,
                        # the first ones after the move too.
                        self.assertLess(abs(r["tick_to_sound_after_ms"] - r["tick_to_sound_before_ms"]), bars_ms, said)
                        across = r["across_move_ms"]
                        self.assertLess(max(abs(d) for d in across), bars_ms, {**said, "across_move_ms": across})

    # Each click against the grid of the ticks due from the start button on,
    # the recording's own delay taken out with a reference client's clicks:
    # every beat due is heard once, each within 5 ms of its tick, also after
    # half a minute (a map off the device's rate by 150 ppm drifts 6 ms in 40 s).
    def test_tick_to_sound(self):
        if not TIMED:
            self.skipTest("a sanitized program's clicks are counted, not timed")
        _, ref = build_tools(os.path.dirname(os.path.dirname(BIN)))
        for tempo, seconds in ((100, 40), (200, 10)):
            with self.subTest(f"{tempo} BPM"):
                with Beat(BIN, tempo) as beat:
                    beat.start()
                    cn.quiet(beat, seconds)
                    beat.finish(ref)
                r = beat.figures()
                period = beat.period / 1000
                offsets = [1000 * (t - beat.origin - round((t - beat.origin) / period) * period)
                           for t, _, _ in beat.clicks()]
                said = {"due": r["due"], "heard": r["heard"], "extra": r["extra"],
                        "first_ms": round(r["tick_to_sound_ms"], 2),
                        "range_ms": [round(min(offsets, default=0), 2), round(max(offsets, default=0), 2)],
                        "calibration": beat.calibration[0]}
                print(f"tick → sound, {tempo} BPM for {seconds} s: {said}", file=sys.stderr)
                self.assertEqual((r["heard"], r["extra"]), (r["due"], 0), said)
                self.assertLess(max(abs(o) for o in offsets), TICK_TO_SOUND_MS, said)

    def test_no_click_for_a_beat_taken_back(self):
        # The recording comes a quantum later, whatever it is: the reference
        # client's clicks, played at known times, take that out.
        ref = build_tools(os.path.dirname(os.path.dirname(BIN)))[1] if self.pipewire else None
        self.addCleanup(lambda: self.pipewire and cn.force_quantum(0))
        for (quantum, lo, hi), (kind, tempo) in ((m, t) for m in MARGINS[self.pipewire] for t in TAKE_BACKS):
            with self.subTest(f"{kind}, {tempo} BPM, quantum {quantum or 'of the rig'}"):
                if self.pipewire:
                    cn.force_quantum(quantum)
                r = cn.take_back(BIN, kind, tempo, cn.spread(lo, hi, 6), ref, floor_ms=lo)
                print(f"{kind} {lo}–{hi} ms before a beat, {tempo} BPM, quantum {quantum or 'of the rig'}: "
                      f"{r['stale']} of {r['tries']} still clicked, at {r['stale_at_ms']} ms; "
                      f"{r['too_late']} said too late; {r['pressed_late']} pressed in late, not counted",
                      file=sys.stderr)
                self.assertGreaterEqual(r["tries"], 3, "most presses came in late: the test shows nothing")
                self.assertEqual(r["stale"], 0, f"clicks for beats taken back {r['stale_at_ms']} ms before them")
                # A press that came in late may rightly be said too late.
                self.assertLessEqual(r["too_late"], r["pressed_late"], "take-backs in time said to be too late")
                self.assertEqual(r["beats_before_missing"], 0, "beats before the take-backs not heard")

    # A stop a few ms before a beat comes within what PulseAudio holds: the
    # click is heard, and the program says so. (PipeWire's rig honoured
    # stops down to 4 ms before a beat at its own quantum.)
    def test_a_take_back_too_late_is_said(self):
        if self.pipewire:
            self.skipTest("PulseAudio's: run without --pipewire")
        if PORTAUDIO:
            self.skipTest("PortAudio takes nothing back: a change is heard from its next buffer")
        r = cn.take_back(BIN, "stop", 200, cn.spread(4, 8, 6))
        print(f"stop 4–8 ms before a beat: {r['stale']} of {r['tries']} still clicked, {r['too_late']} said too late",
              file=sys.stderr)
        self.assertGreater(r["stale"], 0, "no click for a stop within what the server holds: the test shows nothing")
        self.assertGreater(r["too_late"], 0, "clicks for beats taken back too late, and not said")
        self.assertLessEqual(r["too_late"], r["stale"], "take-backs said too late whose click was not heard")


if __name__ == "__main__":
    unittest.main()
