"""The UI thread: its worst hold through start-up, a sound pick, the sound
server's loss and its return, probed from outside with _NET_WM_PING every
5 ms (harness.xwin.Pinger); the probe itself first, on an idle bare window."""
import os
import subprocess
import time

from harness.program import Program, pick_sound
from harness.rig import kill_server, write_tone
from harness.xwin import Launch, Pinger, find_window

NAME = "ui"


def held_case(binary, bare):
    """The UI thread's worst hold, by phase."""
    out = {}
    launch = Launch([bare])
    try:
        time.sleep(0.5)
        p = Pinger(launch.client, "probe: an idle bare window")
        time.sleep(2.0)
        out.update(p.finish())
    finally:
        launch.end()

    prog = Program(binary)
    tone = os.path.join(prog.folder, "tone.wav")
    write_tone(tone)
    try:
        launch = prog.launch()
        p = Pinger(launch.client, "start-up")
        time.sleep(3.0)
        picked = pick_sound(prog, p, tone, "sound pick")
        p.mark("server loss")
        kill_server()
        time.sleep(1.5)
        p.mark("server return")
        subprocess.run([os.environ["METRONOME_TEST_PULSE_START"]], check=True, capture_output=True)
        time.sleep(6.0)
        out.update(p.finish())
        out["server loss box"] = find_window("Erreur", timeout=1.0) is not None
        out["sound picked"] = picked
    finally:
        prog.remove()
    return out


def run(ctx, r):
    r["held"] = held_case(ctx.binary, ctx.bare)


def report(r):
    lines = []
    h = r.get("held")
    if not h:
        return lines
    probe = h.get("probe: an idle bare window")
    if probe and probe["median_ms"] > 3:
        lines.append(f"warning: the ping probe takes {probe['median_ms']:.1f} ms on an idle window; "
                     f"its figures below are not to be trusted")
    if not h.get("sound picked", True):
        lines.append("warning: the sound pick did not reach the settings file; "
                     "its figure is of the menu and the dialog alone")
    for phase, v in h.items():
        if isinstance(v, dict):
            lines.append(f"UI thread held, {phase}: worst {v['max_ms']:.1f} ms, median round trip "
                         f"{v['median_ms']:.2f} ms over {v['pings']} pings")
    return lines


def _held(phase):
    def cell(r):
        v = r.get("held", {}).get(phase)
        return f"{v['max_ms']:.1f} ms" if isinstance(v, dict) else "–"
    return cell


def _probe(r):
    v = r.get("held", {}).get("probe: an idle bare window")
    return f"{v['median_ms']:.2f} ms, {v['max_ms']:.1f} ms" if v else "–"


ROWS = [(f"UI thread held: {phase}", "≤ 20 ms", _held(key)) for phase, key in
        (("start-up", "start-up"), ("a sound pick", "sound pick"), ("server loss", "server loss"),
         ("server return", "server return"))]
PROBE_ROWS = [("the probe on an idle bare window: median, worst", "~1 ms", _probe)]
