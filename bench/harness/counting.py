"""Clicks heard against beats due.

Every count starts at the first beat due, not at the first click heard: a
beat's due time comes from the program's own statement of it (the first bar
its window shows, or the press of its start/stop button), and a click is
taken for the beat nearest to it on that grid. A click lost at the start is
then a beat missing, where intervals alone would not show it."""
import statistics

from .rig import LATE_MS, RATE


def intervals(rec, found):
    """(end time, interval in ms) of each pair of onsets in system-clock
    time, but for those across a gap in the recording."""
    times = [rec.mono(f) for f in found]
    window = RATE  # a gap shows at the envelope's next point, up to a second on
    return [(tb, (tb - ta) * 1000) for a, b, ta, tb in zip(found, found[1:], times, times[1:])
            if not any(a < g <= b + window for g in rec.gaps)]


def spacing(rec, found, period_ms):
    """Intervals in system-clock time; missing or extra clicks, late ones."""
    iv = [x for _, x in intervals(rec, found)]
    unmeasured = len(found) - 1 - len(iv)
    if len(iv) < 2:
        return {"clicks": len(found)}
    mean = statistics.fmean(iv)
    # A gap of k periods is k − 1 missing clicks; a click between beats is an extra one.
    missing = sum(round(x / period_ms) - 1 for x in iv if x > period_ms * 1.25)
    extra = sum(1 for x in iv if x < period_ms * 0.75)
    late = [i for i, x in enumerate(iv) if LATE_MS < abs(x - period_ms) <= period_ms * 0.25]
    return {"clicks": len(found), "mean_interval_ms": mean, "mean_error_ms": mean - period_ms,
            "stdev_ms": statistics.pstdev(iv), "max_dev_ms": max(abs(x - period_ms) for x in iv),
            "missing": missing, "extra": extra, "missing_or_extra": missing + extra,
            "late": len(late), "late_at": late[:10],
            "unmeasured": unmeasured,
            "deviations_ms": [x - period_ms for x in iv]}


def grid_figures(clicks, origin, end, period_ms):
    """Beats due from `origin` to `end` against the clicks heard, each taken
    for the beat nearest to it; how far each is off the others (late), and
    the intervals between clicks of consecutive beats. tick_to_sound_ms is
    the first beats' offset from the grid."""
    period = period_ms / 1000
    # A beat due in the last quarter second may be cut by the end itself
    # (the program ends, a recording of 200 ms comes that late).
    last = int((end - origin - 0.25) / period)
    due = list(range(1, last + 1))
    matched, extra = {}, []
    for c in clicks:
        k = round((c[0] - origin) / period)
        if k > last:
            continue  # a beat after the end, cut off or not
        # Far off its beat is late (a beat drifting off its bar), not extra.
        if k in matched or k not in due:
            extra.append(c)
        else:
            matched[k] = c
    heard = sorted(matched)
    offsets = {k: 1000 * (matched[k][0] - origin - k * period) for k in heard}
    # Against the first beats, before the condition has done anything.
    base = statistics.median(offsets[k] for k in heard[:5]) if heard else float("nan")
    late = [(k, offsets[k] - base) for k in heard if abs(offsets[k] - base) > LATE_MS]
    iv, sink_iv = [], []
    for a, b in zip(heard, heard[1:]):
        (ta, ra, fa), (tb, rb, fb) = matched[a], matched[b]
        # Not across samples the recording lost (as the benchmark's beat
        # case). A gap shows at the envelope's next point, which is the
        # lowest of its half second: up to a second after it.
        if b == a + 1 and not (ra is rb and any(fa < g <= fb + RATE for g in ra.gaps)):
            iv.append(1000 * (tb - ta))
            # The same interval in the sink's own frames: a null sink runs
            # on the system's clock, and where the recording's chunks come
            # in bursts (another client's 200 ms) the line fitted to their
            # arrivals can be 100 ppm off.
            if ra is rb:
                sink_iv.append(1000 * (fb - fa) / RATE)
    out = {"due": len(due), "heard": len(heard), "missing": len(due) - len(heard), "extra": len(extra),
           "late": len(late), "late_ms": [round(d, 2) for _, d in late[:10]],
           "latest_ms": max((d for _, d in late), key=abs, default=0.0),
           "missing_at": [k for k in due if k not in matched][:20], "late_at": [k for k, _ in late],
           "tick_to_sound_ms": base, "intervals": len(iv)}
    if len(iv) >= 2:
        devs = [x - period_ms for x in iv]
        out.update({"stdev_ms": statistics.pstdev(iv), "max_dev_ms": max(abs(d) for d in devs),
                    "mean_error_ms": statistics.fmean(iv) - period_ms})
    if len(sink_iv) >= 2:
        out.update({"mean_error_sink_ms": statistics.fmean(sink_iv) - period_ms,
                    "stdev_sink_ms": statistics.pstdev(sink_iv),
                    "max_dev_sink_ms": max(abs(x - period_ms) for x in sink_iv),
                    "deviations_ms": [round(x - period_ms, 4) for x in iv],
                    "deviations_sink_ms": [round(x - period_ms, 4) for x in sink_iv]})
    return out


def from_first_bar(rec, found, bar, period_ms, end, resolution=0.0):
    """The clicks of a beat that starts with the bar seen at `bar` (each
    later beat one period on), up to `end`, on the recording's clock: the
    beats due against the clicks heard, counted from the first due.

    The bar is seen a few milliseconds after its beat is due (the program
    paints it at the tick, and the chart is read every few ms), and a click
    comes a tick-to-sound after it; both are far below half a period, so
    the bar gives each click its beat. The first beat's click, if any, is
    given as its offset from the bar seen."""
    period = period_ms / 1000
    clicks = [(rec.mono(f), rec, f) for f in found if bar - period / 2 < rec.mono(f) < end + period / 2]
    # grid_figures has beat k due k periods after its origin: the bar is beat 1.
    g = grid_figures(clicks, bar - period, end, period_ms)
    first = min((round((c[0] - bar) / period) + 1 for c in clicks), default=None)
    g.update({"first_bar": bar, "bar_resolution_ms": 1000 * resolution, "first_heard_beat": first,
              # The first click heard, off its own bar's time.
              "first_heard_offset_ms": next((1000 * (c[0] - bar) - (first - 1) * period_ms for c in clicks), None),
              # Off its bar, for the first beat: sound after the bar was seen.
              "first_beat_offset_ms": next((1000 * (c[0] - bar) for c in clicks
                                            if abs(c[0] - bar) < period / 2), None)})
    return g


def after_each(clicks, origin, period_ms, events, end, base_ms, off_ms, untimed=()):
    """For each event (a monotonic time, in order), the beats due from it to
    the next event (the last: to `end`, less the quarter second the end may
    cut): heard, missing, doubled (and of those, heard on two recorders),
    and each click's offset from the grid against `base_ms` (the first
    beats' offset, before any event), but for beats due within one of the
    `untimed` (start, end) spans. A beat missing, doubled, or off by more
    than `off_ms` puts the event among those whose beat went off."""
    period = period_ms / 1000
    by_beat = {}
    for c in clicks:
        by_beat.setdefault(round((c[0] - origin) / period), []).append(c)
    out = []
    for i, t in enumerate(events):
        until = events[i + 1] if i + 1 < len(events) else end - 0.25
        ks = [k for k in range(int((t - origin) / period), int((until - origin) / period) + 2)
              if t <= origin + k * period < until]
        heard = [k for k in ks if k in by_beat]
        timed = [k for k in heard if not any(a <= origin + k * period < b for a, b in untimed)]
        offs = [1000 * (by_beat[k][0][0] - origin - k * period) - base_ms for k in timed]
        worst = max(offs, key=abs, default=0.0)
        missing = [k for k in ks if k not in by_beat]
        extra = [k for k in heard if len(by_beat[k]) > 1]
        # Where before the beat it came: the first beat due after it, less the event.
        first_due = origin + ks[0] * period if ks else None
        out.append({"at": t, "before_ms": None if first_due is None else 1000 * (first_due - t), "due": len(ks),
                    "heard": len(heard), "timed": len(offs), "missing": len(missing), "extra": len(extra),
                    "extra_on_two": sum(1 for k in extra if len({id(c[1]) for c in by_beat[k]}) > 1),
                    "offsets_ms": [round(o, 2) for o in offs], "largest_ms": worst,
                    "off": bool(missing or extra or abs(worst) > off_ms)})
    return out


def events_summary(each, off_ms):
    """The figures of after_each over all its events."""
    worst = max((e["largest_ms"] for e in each), key=abs, default=0.0)
    offs = [e for e in each if e["off"]]
    return {"events": len(each), "off": len(offs), "largest_ms": worst, "off_ms": off_ms,
            "within": sum(1 for e in each if abs(e["largest_ms"]) <= off_ms and e["timed"]),
            "missing": sum(e["missing"] for e in each), "extra": sum(e["extra"] for e in each),
            "extra_on_two": sum(e["extra_on_two"] for e in each),
            "off_at_before_ms": [round(e["before_ms"], 1) for e in offs if e["before_ms"] is not None][:20]}
