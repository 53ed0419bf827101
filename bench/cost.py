"""Cost: the program's CPU while beating at 100 and 200 BPM, nothing
recording the sink (the recorder of the other questions asks for 2 ms
fragments, which makes the server ask the program for sound half as often
again; no desktop runs with that), in a launch of its own; and at 100 BPM
its wakeups (context switches of every thread) and the server's CPU and
wakeups beside it. One 100 BPM launch gives both of its windows: CPU from
the window on screen for `seconds`, and everything from 3 s on (past the
stream's start) for `seconds`."""
import contextlib
import time

from harness.proc import context_switches, cpu_over, proc_cpu
from harness.program import Program, start_beating
from harness.rig import Spinners, server_pid
from harness.xwin import Keys

NAME = "cost"


def cost_case(binary, tempo, seconds, busy=False, server=True):
    prog = Program(binary)
    keys = Keys()
    try:
        with Spinners() if busy else contextlib.nullcontext():
            launch, _, _ = start_beating(prog, keys, tempo, bars=False)
            pid = launch.proc.pid
            if not server:
                return {"tempo": tempo, "busy": busy, "seconds": seconds, "cpu_percent": cpu_over(pid, seconds)}
            srv = server_pid()
            shown, cpu_shown = time.monotonic(), proc_cpu(pid)
            time.sleep(max(0.0, shown + 3.0 - time.monotonic()))
            c0, s0, w0, v0, t0 = proc_cpu(pid), proc_cpu(srv), context_switches(pid), context_switches(srv), \
                time.monotonic()
            time.sleep(max(0.0, shown + seconds - time.monotonic()))
            cpu = (proc_cpu(pid) - cpu_shown) / (time.monotonic() - shown) * 100
            time.sleep(max(0.0, t0 + seconds - time.monotonic()))
            dt = time.monotonic() - t0
            return {"tempo": tempo, "busy": busy, "seconds": seconds, "cpu_percent": cpu,
                    "steady": {"tempo": tempo, "seconds": dt, "cpu_percent": (proc_cpu(pid) - c0) / dt * 100,
                               "wakeups_per_s": (context_switches(pid) - w0) / dt,
                               "server_cpu_percent": (proc_cpu(srv) - s0) / dt * 100,
                               "server_wakeups_per_s": (context_switches(srv) - v0) / dt}}
    finally:
        keys.close()
        prog.remove()


def run(ctx, r):
    seconds = 20 if ctx.quick else 60
    cases = [cost_case(ctx.binary, 100, seconds), cost_case(ctx.binary, 200, seconds, server=False)]
    if ctx.args.busy:
        cases += [cost_case(ctx.binary, t, seconds, busy=True, server=False) for t in (100, 200)]
    r["cost"] = cases[0].pop("steady")
    r["cpu"] = cases
    # Where the spacing case ran, its CPU is the recorder's: kept beside this one.
    for c in r.get("beat", []):
        mine = next((x for x in cases if x["tempo"] == c["tempo"] and x["busy"] == c["busy"]), None)
        if mine:
            c["cpu_percent_recorded"], c["cpu_percent"] = c["cpu_percent"], mine["cpu_percent"]


def report(r):
    lines = []
    for c in r.get("cpu", []):
        lines.append(f"{c['tempo']} BPM" + (", all cores busy" if c["busy"] else "")
                     + f", nothing recording: CPU {c['cpu_percent']:.2f} % of a core from the window on screen")
    c = r.get("cost")
    if c:
        lines.append(f"beating at {c['tempo']} BPM for {c['seconds']:.0f} s, nothing recording: program CPU "
                     f"{c['cpu_percent']:.2f} % of a core, {c['wakeups_per_s']:.1f} wakeups/s; server "
                     f"{c['server_cpu_percent']:.2f} %, {c['server_wakeups_per_s']:.0f} wakeups/s")
    return lines


def _cpu(r):
    # A run that kept the figure in its beat cases has no "cpu".
    cs = [c for c in r.get("cpu", r.get("beat", [])) if not c["busy"]]
    if not cs:
        return "–"
    text = " / ".join(f"{c['cpu_percent']:.2f} %" for c in cs) + f" ({cs[0].get('seconds', 60):.0f} s"
    beats = [c for c in r.get("beat", []) if not c["busy"] and "cpu_percent_recorded" in c]
    if beats:
        text += "; with the recorder on " + " / ".join(f"{c['cpu_percent_recorded']:.2f} %" for c in beats)
    return text + ")"


def _steady_cpu(r):
    c = r.get("cost")
    return f"{c['cpu_percent']:.2f} % (server {c['server_cpu_percent']:.2f} %)" if c else "–"


def _wakeups(r):
    c = r.get("cost")
    return f"{c['wakeups_per_s']:.1f}/s (server {c['server_wakeups_per_s']:.0f}/s)" if c else "–"


ROWS = [("CPU while beating, 100 / 200 BPM", "≤ 1.0 % of a core", _cpu),
        ("CPU of the whole program, 100 BPM, 60 s from 3 s on, nothing recording",
         "≤ 0.30 % of a core; aim ≤ 0.15 %", _steady_cpu),
        ("the program's wakeups while beating (context switches, all threads)", "≤ 20/s; aim ≤ 10/s", _wakeups)]
