"""Launch and memory: launch → window on screen, the program (a copy in a
folder of its own, with default.wav) against a bare Qt window of its size
that the benchmark builds itself, taken in turn; the bare window's peak RSS
one second after it is shown, against the program's at the end of the
spacing case."""
import time

from harness.proc import status_kib
from harness.program import Program
from harness.rig import median
from harness.xwin import Launch

NAME = "launch"


def launch_case(binary, bare, runs):
    prog = Program(binary)
    times = {"program": [], "bare": []}
    missed = 0
    rss = []
    try:
        for _ in range(runs):
            for name, argv in (("program", [prog.exe]), ("bare", [bare])):
                if name == "program":
                    time.sleep(2.5)  # the sink idle again, as a user finds it: a null sink then runs 2 s ahead
                launch = Launch(argv)
                try:
                    times[name].append(1000 * launch.exposed_s)
                    missed += launch.expose_missed
                    if name == "bare":
                        time.sleep(1.0)
                        rss.append(status_kib(launch.proc.pid))
                finally:
                    launch.end()
                time.sleep(0.3)
    finally:
        prog.remove()
    return {"program_ms": times["program"], "bare_ms": times["bare"], "program_median_ms": median(times["program"]),
            "bare_median_ms": median(times["bare"]), "expose_missed": missed,
            "bare_peak_rss_mib": max(rss) / 1024}


def run(ctx, r):
    r["launch"] = launch_case(ctx.binary, ctx.bare, 3 if ctx.quick else 10)


def report(r):
    la = r.get("launch")
    if not la:
        return []
    ratio = la["program_median_ms"] / la["bare_median_ms"]
    return [f"launch → window on screen, median of {len(la['program_ms'])}: program "
            f"{la['program_median_ms']:.0f} ms ({min(la['program_ms']):.0f}–{max(la['program_ms']):.0f}), "
            f"bare window {la['bare_median_ms']:.0f} ms ({min(la['bare_ms']):.0f}–{max(la['bare_ms']):.0f}), "
            f"× {ratio:.1f}" + (f"  [{la['expose_missed']} exposes missed: map time used]"
                                 if la["expose_missed"] else "")]


def _launch(r):
    la = r.get("launch")
    if not la:
        return "–"
    return (f"{la['program_median_ms']:.0f} ms against {la['bare_median_ms']:.0f} ms "
            f"(× {la['program_median_ms'] / la['bare_median_ms']:.1f}; of {len(la['program_ms'])})")


def _rss(r):
    c = next((c for c in r.get("beat", []) if c["tempo"] == 100 and not c["busy"]), None)
    la = r.get("launch")
    if not c:
        return "–"
    return f"{c['peak_rss_mib']:.1f} MiB" + (f" (bare {la['bare_peak_rss_mib']:.1f}, "
                                             f"+{c['peak_rss_mib'] - la['bare_peak_rss_mib']:.1f})" if la else "")


ROWS = [("launch → window on screen, median", "≤ 1.5 × the bare window, ≤ 100 ms", _launch),
        ("peak RSS", "≤ the bare window's + 6 MiB", _rss)]
