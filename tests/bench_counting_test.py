"""The benchmark's count of beats due against clicks heard: a beat is due
from the first bar the window shows, so a click lost at the start is a beat
missing, which intervals between the clicks heard do not show."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
from harness.counting import after_each, from_first_bar  # noqa: E402
from harness.rig import RATE  # noqa: E402


class Clock:
    """A recording whose frames are the system clock's, with no gaps."""
    gaps = []
    ppm = 0.0

    @staticmethod
    def mono(frame):
        return frame / RATE


BAR = 10.0  # when the first bar was seen
SEEN_LATE_MS = 4.0  # the bar is seen this long after its beat is due
SOUND_MS = 1.0  # each click this long after its beat is due


def clicks(period_ms, beats, extra_ms=()):
    """Frames of clicks on beats `beats` (from 1), and of clicks at `extra_ms` from the first bar."""
    due = BAR - SEEN_LATE_MS / 1000
    times = [due + (k - 1) * period_ms / 1000 + SOUND_MS / 1000 for k in beats]
    times += [BAR + ms / 1000 for ms in extra_ms]
    return [round(t * RATE) for t in sorted(times)]


class FromFirstBar(unittest.TestCase):
    # period, beats heard (of 1..20 due), extra clicks (ms from the bar), missing, extra, first heard
    CASES = [
        ("every beat", 600, range(1, 21), (), 0, 0, 1),
        ("the first beat silent", 600, range(2, 21), (), 1, 0, 2),
        ("seven first beats silent at 200 BPM", 300, range(8, 21), (), 7, 0, 8),
        ("one lost in the middle", 600, [k for k in range(1, 21) if k != 9], (), 1, 0, 1),
        ("a second click on a beat", 600, range(1, 21), (4 * 600 + 40,), 0, 1, 1),
    ]

    def test_counted_from_the_first_beat_due(self):
        for name, period, beats, extra_ms, missing, extra, first in self.CASES:
            with self.subTest(name):
                found = clicks(period, beats, extra_ms)
                end = BAR + 20 * period / 1000
                g = from_first_bar(Clock, found, BAR, period, end)
                self.assertEqual((g["due"], g["missing"], g["extra"], g["first_heard_beat"]),
                                 (20, missing, extra, first))
                if first == 1:
                    self.assertAlmostEqual(g["first_beat_offset_ms"], SOUND_MS - SEEN_LATE_MS, places=1)
                else:
                    self.assertIsNone(g["first_beat_offset_ms"])


class AfterEach(unittest.TestCase):
    """Each event's beats, from it to the next: a beat lost, doubled on two
    sinks, or off its place puts that event among those whose beat went off;
    a beat in a span left untimed counts as heard but not by its offset."""
    PERIOD = 0.6
    EVENTS = [1.0, 4.0]  # beats 2-6 follow the first, 7-11 the second
    END = 7.25

    # name, beats left out, beats doubled on the second recorder, ms off by beat,
    # untimed spans, then per event: (missing, extra on two, largest ms, off)
    CASES = [
        ("every beat on its place", (), (), {}, (), [(0, 0, 0.0, False), (0, 0, 0.0, False)]),
        ("a beat lost after the second", (8,), (), {}, (), [(0, 0, 0.0, False), (1, 0, 0.0, True)]),
        ("a beat heard on both sinks", (), (3,), {}, (), [(0, 1, 0.0, True), (0, 0, 0.0, False)]),
        ("a beat 3 ms off", (), (), {9: 3.0}, (), [(0, 0, 0.0, False), (0, 0, 3.0, True)]),
        ("far off, but in a span left untimed", (), (), {7: 50.0}, ((4.0, 4.3),),
         [(0, 0, 0.0, False), (0, 0, 0.0, False)]),
    ]

    def test_each_events_beats(self):
        first, second = object(), object()  # two recorders
        for name, lost, doubled, off, untimed, wanted in self.CASES:
            with self.subTest(name):
                clicks = [(k * self.PERIOD + 0.001 + off.get(k, 0.0) / 1000, first)
                          for k in range(12) if k not in lost]
                clicks += [(k * self.PERIOD + 0.001, second) for k in doubled]
                each = after_each(sorted(clicks, key=lambda c: c[0]), 0.0, 1000 * self.PERIOD, self.EVENTS,
                                  self.END, 1.0, 2.0, untimed)
                got = [(e["missing"], e["extra_on_two"], round(e["largest_ms"], 2), e["off"]) for e in each]
                self.assertEqual(got, wanted)
                self.assertEqual([e["due"] for e in each], [5, 5])
                self.assertAlmostEqual(each[0]["before_ms"], 200.0)


if __name__ == "__main__":
    unittest.main()
