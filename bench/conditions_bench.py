#!/usr/bin/env python3
"""The program under a busy desktop's sound server: each condition of
bench/conditions.py at 100 and 200 BPM, beats taken back just before they
are due, a pick's first click, and the cost of beating (the program's CPU
and wakeups, the server's beside them), on whichever server the rig started.

    scripts/with-test-env.sh --x11 [--pipewire] /usr/bin/python3 bench/conditions_bench.py [--quick] [--json OUT]
    /usr/bin/python3 bench/conditions_bench.py --markdown pulse.json pipewire.json
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conditions as cn  # noqa: E402
import engine_bench as eb  # noqa: E402

# How long before a beat a take-back must still hold, by server.
MARGINS = {"pulse": (15, 45), "pipewire": (30, 45)}
TARGET = {"pick": {"pulse": 30, "pipewire": 45}, "cpu": 0.30, "wakeups": 20}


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


def back_text(b):
    if not b:
        return "–"
    lo, hi = b["margins_ms"]
    text = f"{b['stale']} of {b['tries']} ({lo:.0f}–{hi:.0f} ms)"
    if b["stale_at_ms"]:
        text += " at " + ", ".join(f"{m:.0f}" for m in b["stale_at_ms"]) + " ms"
    return text


def report(r):
    lines = [f"server: {r['server']}, {r['cpus']} cores"]
    for c in r.get("conditions", []):
        lines.append(f"{c['condition']}, {c['tempo']} BPM: {beat_text(c)}")
        if c.get("missing_at"):
            lines.append("  beats not heard (from the start): " + " ".join(map(str, c["missing_at"])))
        if c.get("late_ms"):
            lines.append("  late by (ms, against the first beats): " + " ".join(f"{d:+.2f}" for d in c["late_ms"]))
        for cal in c.get("calibration", []):
            if cal["sd_ms"] > 0.1:
                lines.append(f"  warning: reference clicks off the recording's clock by sd {cal['sd_ms']:.2f} ms")
    for s in r.get("skipped", []):
        lines.append(f"{s}: not on this server (PipeWire only)")
    for b in r.get("take_back", []):
        lines.append(f"{b['kind']} before a beat, {b['tempo']} BPM: clicks for beats that no longer come "
                     f"{back_text(b)}; beats before them not heard: {b['beats_before_missing']}")
    p = r.get("pick")
    if p:
        lines.append(f"a pick's first click: Return → onset median {p['median_ms']:.1f} ms, largest "
                     f"{p['max_ms']:.1f} ms (" + ", ".join(f"{x:.1f}" for x in p["latency_ms"]) + ")")
    c = r.get("cost")
    if c:
        lines.append(f"beating at {c['tempo']} BPM for {c['seconds']:.0f} s, nothing recording: program CPU "
                     f"{c['cpu_percent']:.2f} % of a core, {c['wakeups_per_s']:.1f} wakeups/s; server "
                     f"{c['server_cpu_percent']:.2f} %, {c['server_wakeups_per_s']:.0f} wakeups/s")
    return "\n".join(lines)


def markdown(runs):
    def cond(name):
        def cell(r):
            cs = [c for c in r.get("conditions", []) if c["condition"] == name]
            if not cs:
                return "not on this server" if name in r.get("skipped", []) else "–"
            return " · ".join(f"{c['tempo']}: {beat_text(c)}" for c in cs)
        return cell

    def back(kind):
        def cell(r):
            bs = [b for b in r.get("take_back", []) if b["kind"] == kind]
            return " · ".join(f"{b['tempo']}: {back_text(b)}" for b in bs) or "–"
        return cell

    def pick(r):
        p = r.get("pick")
        return f"median {p['median_ms']:.1f} ms, largest {p['max_ms']:.1f} ms (of {p['tries']})" if p else "–"

    def cpu(r):
        c = r.get("cost")
        return f"{c['cpu_percent']:.2f} % (server {c['server_cpu_percent']:.2f} %)" if c else "–"

    def wakeups(r):
        c = r.get("cost")
        return f"{c['wakeups_per_s']:.1f}/s (server {c['server_wakeups_per_s']:.0f}/s)" if c else "–"

    beat = "every beat heard once; std ≤ 0.02, largest ≤ 0.10 ms"
    rows = [(cn.CONDITIONS[n].what + ", 100 · 200 BPM", beat + (", tick → sound within 5 ms after the move"
                                                              if cn.CONDITIONS[n].second_sink else ""), cond(n))
            for n in cn.CONDITIONS]
    rows += [("a tempo change (one slider step) 15–45 ms before a beat (PipeWire 30–45), 100 · 200 BPM",
              "0 clicks for beats that no longer come", back("tempo")),
             ("a stop 15–45 ms before a beat (PipeWire 30–45), 100 · 200 BPM", "the same", back("stop")),
             ("a pick's first click, Return → onset", "≤ 30 ms PulseAudio, ≤ 45 ms PipeWire", pick),
             ("CPU of the whole program, 100 BPM, 60 s, nothing recording", "≤ 0.30 % of a core", cpu),
             ("the program's wakeups while beating (context switches, all threads)", "≤ 20/s", wakeups)]
    out = ["| figure | target | " + " | ".join(r.get("server", "?") for r in runs) + " |",
           "|---|---|" + "---|" * len(runs)]
    out += [f"| {name} | {target} | " + " | ".join(f(r) for r in runs) + " |" for name, target, f in rows]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="100 BPM only, 8 tries, 20 s of cost")
    ap.add_argument("--only", action="append", choices=[*cn.CONDITIONS, "take back", "pick", "cost"])
    ap.add_argument("--tries", type=int, help="take-backs per kind and tempo (default 20)")
    ap.add_argument("--build", default=os.path.join(eb.ROOT, "build"))
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--markdown", nargs="+", metavar="JSON", help="print earlier runs side by side, and end")
    a = ap.parse_args()
    if a.markdown:
        print(markdown([json.load(open(p)) for p in a.markdown]))
        return
    for var in ("PULSE_SERVER", "METRONOME_TEST_SINK", "METRONOME_TEST_SINK2", "DISPLAY"):
        if not os.environ.get(var):
            sys.exit(f"{var} is not set: run through scripts/with-test-env.sh --x11")
    binary = os.path.join(a.build, "bin", "metronome")
    _, ref = eb.build_tools(a.build)
    pipewire = cn.on_pipewire()
    server = "pipewire" if pipewire else "pulse"
    only = a.only or [*cn.CONDITIONS, "take back", "pick", "cost"]
    tempos = (100,) if a.quick else (100, 200)
    tries = a.tries or (8 if a.quick else 20)
    r = {"server": cn.server_name(), "cpus": os.cpu_count(), "conditions": [], "skipped": [], "take_back": []}
    for name, cond in cn.CONDITIONS.items():
        if name not in only:
            continue
        if cond.pipewire and not pipewire:
            r["skipped"].append(name)
            continue
        for t in tempos:
            r["conditions"].append(cn.run_condition(binary, name, t, ref_exe=ref))
            print(f"{name}, {t} BPM: {beat_text(r['conditions'][-1])}", file=sys.stderr, flush=True)
    if "take back" in only:
        margins = cn.spread(*MARGINS[server], tries)
        for kind in ("tempo", "stop"):
            for t in tempos:
                r["take_back"].append(cn.take_back(binary, kind, t, margins))
    if "pick" in only:
        r["pick"] = cn.pick(binary, 5, ref_exe=ref)
    if "cost" in only:
        r["cost"] = cn.cost(binary, 20 if a.quick else 60)
    print(report(r))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(r, f, indent=1)


if __name__ == "__main__":
    main()
