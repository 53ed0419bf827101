"""The song: a 5-minute 44.1 kHz stereo WAV as the click. Launch → window
with it named in the settings file against the bare window, peak RSS after
5 s of beating with it against the default click's, and the UI thread's
worst hold through its pick from the default click."""
import os
import shutil
import tempfile
import time

from harness.proc import status_kib
from harness.program import Program, pick_sound
from harness.rig import median, write_song
from harness.xwin import Launch, Pinger

NAME = "song"


def song_case(binary, bare, runs):
    song_dir = tempfile.mkdtemp(prefix="metronome-song-")
    song = os.path.join(song_dir, "song.wav")
    write_song(song)
    out = {"program_ms": [], "bare_ms": []}
    prog = Program(binary)
    ini = os.path.join(prog.folder, "kelvra.ini")
    try:
        with open(ini, "wb") as f:
            f.write(b"[Metronome]\nwav=" + song.encode() + b"\n")
        for _ in range(runs):
            for name, argv in (("program", [prog.exe]), ("bare", [bare])):
                if name == "program":
                    time.sleep(2.5)
                launch = Launch(argv)
                try:
                    out[name + "_ms"].append(1000 * launch.exposed_s)
                finally:
                    launch.end()
                time.sleep(0.3)
        for name in ("song", "click"):
            if name == "click":
                os.remove(ini)
            launch = prog.launch()
            try:
                time.sleep(5.0)
                out[f"peak_rss_{name}_mib"] = status_kib(launch.proc.pid) / 1024
            finally:
                launch.end()
        launch = prog.launch()
        p = Pinger(launch.client, "start-up")
        time.sleep(3.0)
        out["picked"] = pick_sound(prog, p, song, "song pick")
        held = p.finish()
        out["held_pick_ms"] = held.get("song pick", {}).get("max_ms", float("nan"))
        launch.end()
    finally:
        prog.remove()
        shutil.rmtree(song_dir, ignore_errors=True)
    out["program_median_ms"], out["bare_median_ms"] = median(out["program_ms"]), median(out["bare_ms"])
    return out


def run(ctx, r):
    r["song"] = song_case(ctx.binary, ctx.bare, 3 if ctx.quick else 10)


def report(r):
    sg = r.get("song")
    if not sg:
        return []
    return [f"a 5-minute song as the click: launch → window {sg['program_median_ms']:.0f} ms against the bare "
            f"window's {sg['bare_median_ms']:.0f} ms (× {sg['program_median_ms'] / sg['bare_median_ms']:.1f}), "
            f"peak RSS {sg['peak_rss_song_mib']:.1f} MiB (with the default click "
            f"{sg['peak_rss_click_mib']:.1f}, +{sg['peak_rss_song_mib'] - sg['peak_rss_click_mib']:.1f}), "
            f"UI thread held through its pick {sg['held_pick_ms']:.1f} ms"
            + ("" if sg["picked"] else "  [warning: the pick did not reach the settings file]")]


def _song(what):
    def cell(r):
        sg = r.get("song")
        if not sg:
            return "–"
        if what == "launch":
            return (f"{sg['program_median_ms']:.0f} ms against {sg['bare_median_ms']:.0f} ms "
                    f"(× {sg['program_median_ms'] / sg['bare_median_ms']:.1f})")
        if what == "rss":
            return (f"{sg['peak_rss_song_mib']:.1f} MiB (default click {sg['peak_rss_click_mib']:.1f}, "
                    f"+{sg['peak_rss_song_mib'] - sg['peak_rss_click_mib']:.1f})")
        return f"{sg['held_pick_ms']:.1f} ms"
    return cell


ROWS = [("a 5-minute song as the click: launch → window", "≤ 1.5 × the bare window", _song("launch")),
        ("a 5-minute song: peak RSS", "≤ the default click's + 40 MiB", _song("rss")),
        ("UI thread held: a 5-minute song's pick", "≤ 20 ms", _song("held"))]
