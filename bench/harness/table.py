"""The table: one row per figure with its target, one column per run (a
server's JSON; several files joined with '+' make one column, for runs
that kept their figures apart)."""
import json


def load(column):
    """A column's figures: one JSON file, or several joined with '+'."""
    run = {}
    for path in column.split("+"):
        with open(path) as f:
            part = json.load(f)
        for key, value in part.items():
            if isinstance(value, list) and isinstance(run.get(key), list):
                run[key] = run[key] + value
            else:
                run.setdefault(key, value)
    return run


def markdown(runs, rows):
    """`rows`: (figure, target, cell) with cell(run) the text, "–" where the
    run has no figure for it. Rows no run has are left out."""
    rows = [(name, target, f) for name, target, f in rows if any(f(r) != "–" for r in runs)]
    out = ["| figure | target | " + " | ".join(r.get("server", "?") for r in runs) + " |",
           "|---|---|" + "---|" * len(runs)]
    out += [f"| {name} | {target} | " + " | ".join(f(r) for r in runs) + " |" for name, target, f in rows]
    return "\n".join(out)


def beat_text(c):
    if not c:
        return "–"
    text = f"{c['heard']} of {c['due']} heard, {c['extra']} extra, {c['late']} late"
    if c["late"]:
        text += f" (by up to {c['latest_ms']:+.1f} ms)"
    if c.get("lost_by_stop"):
        text += " (lost in the stops of " + ", ".join(f"{k}: {n}" for k, n in sorted(c["lost_by_stop"].items())) + ")"
    if "stdev_ms" in c:
        text += f"; std {c['stdev_ms']:.3f}, largest {c['max_dev_ms']:.3f}, mean {c['mean_error_ms']:+.3f} ms"
        if "stdev_sink_ms" in c:
            text += (f" (in the sink's frames: std {c['stdev_sink_ms']:.3f}, largest {c['max_dev_sink_ms']:.3f}, "
                     f"mean {c['mean_error_sink_ms']:+.3f})")
        elif "mean_error_sink_ms" in c:
            text += f" (in the sink's frames {c['mean_error_sink_ms']:+.3f})"
    if "tick_to_sound_after_ms" in c:
        text += (f"; tick → sound {c['tick_to_sound_before_ms']:.1f} ms before the move, "
                 f"{c['tick_to_sound_after_ms']:.1f} ms after")
    if c.get("across_move_ms"):
        text += "; intervals from the move on, off the period: " + " ".join(f"{d:+.3f}" for d in c["across_move_ms"])
    return text


def condition_lines(c):
    """A beat under a condition, as the run prints it."""
    lines = [f"{c['condition']}, {c['tempo']} BPM: {beat_text(c)}"]
    if c.get("missing_at"):
        lines.append("  beats not heard (from the start): " + " ".join(map(str, c["missing_at"])))
    if c.get("late_ms"):
        lines.append("  late by (ms, against the first beats): " + " ".join(f"{d:+.2f}" for d in c["late_ms"]))
    for cal in c.get("calibration", []):
        if cal["sd_ms"] > 0.1:
            lines.append(f"  warning: reference clicks off the recording's clock by sd {cal['sd_ms']:.2f} ms")
    return lines


def condition_cell(name):
    def cell(r):
        cs = [c for c in r.get("conditions", []) if c["condition"] == name]
        if not cs:
            return "not on this server" if name in r.get("skipped", []) else "–"
        return " · ".join(f"{c['tempo']}: {beat_text(c)}" for c in cs)
    return cell
