"""The program on bench/card_rig.sh's device (PipeWire's ALSA sink with a
buffer, heard on the air): where its clicks fall against their ticks across
quantum changes, and launched at 1024 frames throughout against a launch at
the graph's own quantum. The changes are quantum_changes.py's, counted and
timed as there, but the reference client plays on the air: tick -> sound
is against what is heard (harness.recording.reference on the card rig).

    scripts/with-test-env.sh --x11 --norewinds bench/card_rig.sh /usr/bin/python3 bench/card_program.py BUILD [OUT.json]
"""
import json
import os
import statistics
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quantum_changes as qc  # noqa: E402
from harness.rig import build_tools  # noqa: E402


def main():
    build = sys.argv[1]
    binary = os.path.join(build, "bin", "metronome")
    _, ref = build_tools(build)
    out = {}
    jobs = [("changes 100", lambda: qc.change_run(binary, 100, ref)),
            ("changes 200", lambda: qc.change_run(binary, 200, ref)),
            ("steady own", lambda: qc.steady_run(binary, 100, 0, ref)),
            ("steady 1024", lambda: qc.steady_run(binary, 100, qc.STEADY, ref))]
    for name, job in jobs:
        try:
            out[name] = job()
        except Exception:  # a run that fails is said, the others still run
            traceback.print_exc()
            continue
        r = out[name]
        if "changes" in r:
            print(f"{name} BPM: tick -> sound before the changes {r['tick_to_sound_ms']:+.2f} ms; "
                  f"each change (quantum, ms before the beat: median / largest offset after it, ms):")
            for c in r["changes"]:
                med = statistics.median(c["offsets_ms"]) if c["offsets_ms"] else float("nan")
                print(f"  {c['quantum'] or 'own':>5} {c['before_ms']:6.1f}: {med:+6.2f} / {c['largest_ms']:+6.2f}"
                      f"  heard {c['heard']} of {c['due']}, doubled {c['extra']}")
            print(f"  the reference's reading by quantum (ms): {r['delay_by_quantum_ms']}")
        else:
            cal = r["calibration"][0]
            print(f"{name}: tick -> sound {r['tick_to_sound_ms']:+.2f} ms, heard {r['heard']} of {r['due']}, "
                  f"late {r['late']}; path delay {cal['delay_ms']:.2f} ms (sd {cal['sd_ms']:.3f})")
        sys.stdout.flush()
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            json.dump(out, f, indent=1, default=str)


if __name__ == "__main__":
    main()
