"""The real program on the desktops its users have, each started for this
test alone by scripts/with-desktop.sh (which says which in METRONOME_DESKTOP):
openbox on Xvfb, GNOME's compositor (mutter) with the program through
XWayland, and the same compositor with the program on Wayland. The window is
watched as a screen reader sees it, through the accessibility bus, so that
one table of desktops serves all three; keys come as each desktop takes
them. Run with Debian's own Python, which has pyatspi and dbus."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import dbus  # noqa: F401
    import pyatspi
except ImportError as e:
    sys.exit(f"{e}: install python3-pyatspi and python3-dbus (scripts/setup-deps.sh --test)")

from program_test import (BAR_COLOUR, DEADLINE, Recorder, Screen, end_program, chart_colours, find_window, onsets,
                          sounding_ms, stacks, wait_for, write_tone, xdo)

BIN = os.environ["METRONOME_BIN"]
DEFAULT_WAV = os.environ["METRONOME_DEFAULT_WAV"]
DESKTOP = os.environ.get("METRONOME_DESKTOP")


class XTestKeys:
    """Keys as an X server's keyboard gives them (xdotool's names)."""

    def press(self, *keys):
        xdo("key", "--clearmodifiers", *keys)

    def type(self, text):
        xdo("type", "--delay", "5", text)

    def close(self):
        pass


# X keysyms of the keys the tests name; any other is one character.
KEYSYMS = {"Tab": 0xFF09, "Return": 0xFF0D, "Up": 0xFF52, "Down": 0xFF54, "space": 0x20, "alt": 0xFFE9, "shift": 0xFFE1}


class MutterKeys:
    """Keys through mutter's remote-desktop interface, into the focused
    window, whether it is an X11 or a Wayland one."""

    NAME = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self):
        bus = dbus.SessionBus()
        path = bus.get_object(self.NAME, "/org/gnome/Mutter/RemoteDesktop").CreateSession(dbus_interface=self.NAME)
        self.session = dbus.Interface(bus.get_object(self.NAME, path), self.NAME + ".Session")
        self.session.Start()
        self.uint = dbus.UInt32
        # mutter spends the first key of a session on taking up the new
        # virtual keyboard: a Shift, which nobody hears.
        self.press("shift")

    def _chord(self, syms):
        for s in syms:
            self.session.NotifyKeyboardKeysym(self.uint(s), True)
        for s in reversed(syms):
            self.session.NotifyKeyboardKeysym(self.uint(s), False)

    def press(self, *keys):
        for k in keys:
            self._chord([KEYSYMS.get(part) or ord(part) for part in k.split("+")])

    def type(self, text):
        for c in text:
            self._chord([ord(c)])

    def close(self):
        self.session.Stop()


# QT_QPA_PLATFORM, how keys reach the window, and whether it is an X11
# window whose frame and pixels the test can read.
DESKTOPS = {
    "openbox": ("xcb", XTestKeys, True),
    "xwayland": ("xcb", MutterKeys, True),
    "wayland": ("wayland", MutterKeys, False),
}


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def has(node, state):
    return node.getState().contains(state)


def value(node):
    return node.get_current_value()


class Accessible:
    """The program as the accessibility bus shows it."""

    def __init__(self, pid):
        self.pid = pid

    def app(self):
        # The desktop may list no application for a moment after one starts.
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.get_process_id() == self.pid:
                return a
        return None

    def find(self, role, name, under=None):
        """The first accessible with this role name and name, or None."""
        root = under if under is not None else self.app()
        if root is None:
            return None
        return next((n for n in walk(root) if n.getRoleName() == role and n.name == name), None)

    def wait(self, role, name, state=None, under=None):
        """Waits for the accessible, in `state` if given, and returns it."""
        what = f"the {role} \"{name}\"" + (f" to be {pyatspi.stateToString(state)}" if state else "")
        return wait_for(what, lambda: (lambda n: n if n is not None and (state is None or has(n, state)) else None)(
            self.find(role, name, under)))


class DesktopCase(unittest.TestCase):
    """The program in a folder of its own, with the accessibility bus on."""

    def setUp(self):
        self.assertIn(DESKTOP, DESKTOPS, "run through scripts/with-desktop.sh")
        self.platform, keys, self.x11 = DESKTOPS[DESKTOP]
        self.dir = tempfile.mkdtemp(prefix="metronome-desk-")
        self.bin = os.path.join(self.dir, "metronome")
        shutil.copy(BIN, self.bin)
        shutil.copy(DEFAULT_WAV, os.path.join(self.dir, "default.wav"))
        self.proc = None
        self.keys = keys()
        self.addCleanup(self.keys.close)

    def tearDown(self):
        end_program(self)

    def start(self, prefix=()):
        self.log = open(os.path.join(self.dir, "stderr.txt"), "wb")
        env = dict(os.environ, QT_QPA_PLATFORM=self.platform, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.proc = subprocess.Popen([*prefix, self.bin], stderr=self.log, env=env)
        self.bus = Accessible(self.proc.pid)
        return self.bus.wait("frame", "Metronome", pyatspi.STATE_ACTIVE)

    def menu(self, letter):
        """Alt+F, then `letter` once the menu is open."""
        self.keys.press("alt+f")
        self.bus.wait("menu item", "Sound", pyatspi.STATE_SHOWING)
        self.keys.press(letter)

    def exit_code(self):
        try:
            return self.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            print(stacks(self.proc.pid), file=sys.stderr)
            self.fail("the program did not end")


class DesktopTest(DesktopCase):
    def check_outer_frame(self):
        """The outer frame (the client area and the frame's extents) at
        229, 130, 483 x 182 within a pixel."""
        screen = Screen()
        try:
            w = find_window("Metronome")
            self.assertIsNotNone(w, "no X11 window")

            def outer():
                x, y, cw, ch = screen.rect(w)
                left, right, top, bottom = screen.extents(w) or (0, 0, 0, 0)
                return (x - left, y - top, cw + left + right, ch + top + bottom)
            try:
                wait_for("the outer frame at 229, 130, 483 x 182",
                         lambda: all(abs(a - b) <= 1 for a, b in zip(outer(), (229, 130, 483, 182))), timeout=5)
            except AssertionError:
                self.fail(f"outer frame {outer()}, client {screen.rect(w)}, frame extents {screen.extents(w)}")
            return w
        finally:
            screen.close()

    def test_beat_keyboard_pick_and_quit(self):
        tone = os.path.join(self.dir, "tone.wav")
        write_tone(tone, 200)
        with Recorder(os.path.join(self.dir, "desktop.raw")) as rec:
            frame = self.start()
            if self.x11:
                window = self.check_outer_frame()
            else:
                # The compositor places the window and draws no frame: Qt
                # draws it (3 px at the sides and bottom, a 30 px title bar),
                # and the client area is fitted to keep the outer size.
                window = None
                client = lambda: (lambda e: (e.width, e.height))(frame.get_extents(pyatspi.WINDOW_COORDS))
                try:
                    wait_for("the client area at 477 x 149", lambda: client() == (483 - 6, 182 - 33), timeout=5)
                except AssertionError:
                    self.fail(f"client area {client()}")

            # The beat: heard on time, and where the pixels can be read,
            # bars that move: a measure's first bar alone, then the next.
            s = onsets.stats(rec.wait_clicks(4), 48000, 600)
            self.assertEqual(s["missing_or_extra"], 0, s)
            if window:
                wait_for("a new measure", lambda: (lambda c: BAR_COLOUR[1] in c and BAR_COLOUR[2] not in c)(
                    chart_colours(window)), every=0.1)
                wait_for("its second bar", lambda: BAR_COLOUR[2] in chart_colours(window), every=0.1)

            # The slider has the keyboard at first.
            slider = self.bus.wait("slider", "Tempo", pyatspi.STATE_FOCUSED)
            self.keys.press("Up")
            wait_for("the tempo at 101", lambda: value(slider) == 101)

            self.menu("s")
            dialog = self.bus.wait("dialog", "Ouvrir", pyatspi.STATE_ACTIVE)  # Qt's French texts
            self.bus.wait("text", "Nom de fichier :", pyatspi.STATE_FOCUSED, under=dialog)
            self.keys.type(tone)
            self.keys.press("Return")
            ini = os.path.join(self.dir, "kelvra.ini")
            wait_for("the settings file", lambda: os.path.exists(ini))
            with open(ini, "rb") as f:
                self.assertEqual(f.read(), b"[Metronome]\nwav=" + tone.encode() + b"\n")
            # Played once at once: the 200 ms tone, not the 30 ms click.
            wait_for("the new sound", lambda: any(abs(sounding_ms(rec.samples(), t) - 200) <= 5
                                                  for t in rec.clicks()[-2:]), every=0.1)
        wait_for("the dialog to close", lambda: (lambda d: d is None or not has(d, pyatspi.STATE_SHOWING))(
            self.bus.find("dialog", "Ouvrir")))
        self.bus.wait("frame", "Metronome", pyatspi.STATE_ACTIVE)
        self.menu("q")
        self.assertEqual(self.exit_code(), 0)


class AccessibilityTest(DesktopCase):
    # Every control a user meets (the spinner's arrows are looked for in
    # it): role, name, and value with its bounds where it has one.
    CONTROLS = [
        ("slider", "Tempo", (100, 20, 200)),
        ("spin button", "Beats per measure", (4, 2, 16)),
        ("filler", "Beats of the current measure", None),
        ("push button", "Start or stop", None),
        ("check box", "HP: click sound", None),
        ("menu item", "File", None),
        ("menu item", "Sound", None),
        ("menu item", "Quit", None),
    ]
    # Roles a screen reader announces by name: none may be without one.
    NAMED_ROLES = {"push button", "check box", "slider", "spin button", "menu item", "label", "dialog", "frame"}

    def test_tree_and_keyboard(self):
        frame = self.start()
        nodes = list(walk(frame))
        for role, name, val in self.CONTROLS:
            with self.subTest(control=name):
                node = self.bus.find(role, name, under=frame)
                self.assertIsNotNone(node, f"no {role} \"{name}\" in {sorted((n.getRoleName(), n.name) for n in nodes)}")
                if val:
                    self.assertEqual((node.get_current_value(), node.get_minimum_value(), node.get_maximum_value()), val)
        unnamed = [n.getRoleName() for n in nodes if n.getRoleName() in self.NAMED_ROLES and not n.name]
        self.assertEqual(unnamed, [], "controls without a name")
        spinner = self.bus.find("spin button", "Beats per measure", under=frame)
        arrows = sorted(spinner.getChildAtIndex(i).name for i in range(spinner.childCount)
                        if spinner.getChildAtIndex(i).getRoleName() == "push button")
        self.assertEqual(arrows, ["Moins", "Plus"], "the spinner's arrows")

        # From the keyboard, each change seen through the bus.
        slider = self.bus.find("slider", "Tempo", under=frame)
        hp = self.bus.find("check box", "HP: click sound", under=frame)
        self.assertTrue(has(hp, pyatspi.STATE_CHECKED))
        self.bus.wait("slider", "Tempo", pyatspi.STATE_FOCUSED)
        steps = [(slider, "Up", 101), (slider, "Down", 100), (slider, "Down", 99), (spinner, "Tab", None),
                 (spinner, "Up", 5), (spinner, "Down", 4), (spinner, "Down", 3)]
        for node, key, becomes in steps:
            self.keys.press(key)
            if becomes is None:
                wait_for(f"the {node.name} to have the keyboard", lambda: has(node, pyatspi.STATE_FOCUSED))
            else:
                wait_for(f"the {node.name} at {becomes}", lambda: value(node) == becomes)
        self.keys.press("Tab", "Tab")
        wait_for("HP to have the keyboard", lambda: has(hp, pyatspi.STATE_FOCUSED))
        self.keys.press("space")
        wait_for("HP unchecked", lambda: not has(hp, pyatspi.STATE_CHECKED))
        self.keys.press("space")
        wait_for("HP checked", lambda: has(hp, pyatspi.STATE_CHECKED))
        self.menu("q")
        self.assertEqual(self.exit_code(), 0)


class QuitUnderLoadTest(DesktopCase):
    """Quit from the menu ends the program every time, launch after launch,
    on two cores that processes of the test's own keep busy: the program's
    threads then run late against each other, as on a loaded machine."""

    LAUNCHES = 40
    SPINNERS_PER_CPU = 2
    # An end takes well under a second; this is reached only by a hang.
    QUIT_DEADLINE = 15.0

    def setUp(self):
        super().setUp()
        self.cpus = sorted(os.sched_getaffinity(0))[:2]
        self.spinners = []
        self.addCleanup(self.end_spinners)
        for _ in range(self.SPINNERS_PER_CPU * len(self.cpus)):
            p = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.spinners.append(p)
            os.sched_setaffinity(p.pid, self.cpus)

    def end_spinners(self):
        for p in self.spinners:
            p.kill()
        for p in self.spinners:
            p.wait()

    def start(self):
        # Through taskset, every thread of the program is on those cores.
        return super().start(["taskset", "-c", ",".join(map(str, self.cpus))])

    def test_quit_from_the_menu_ends_the_program(self):
        for launch in range(1, self.LAUNCHES + 1):
            self.start()
            self.menu("q")
            try:
                code = self.proc.wait(self.QUIT_DEADLINE)
            except subprocess.TimeoutExpired:
                self.fail(f"launch {launch} of {self.LAUNCHES} did not end within {self.QUIT_DEADLINE:.0f} s "
                          f"of Quit:\n{stacks(self.proc.pid)}")
            self.assertEqual(code, 0, f"launch {launch}")
            self.log.close()


if __name__ == "__main__":
    unittest.main()
