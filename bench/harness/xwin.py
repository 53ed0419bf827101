"""The X server's side: the program's window from launch to first Expose,
the UI thread probed with _NET_WM_PING, keys through XTEST, and the beat's
bars as the window shows them."""
import select
import statistics
import subprocess
import threading
import time

from Xlib import X, XK, display, error, protocol
from Xlib.ext import xtest


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True)


def find_window(name, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                           capture_output=True, text=True)
        if r.stdout.split():
            return int(r.stdout.split()[0])
        time.sleep(0.02)
    return None


class Launch:
    """Starts a program and watches the X server for its top-level window:
    the time it is mapped and first exposed, from the launch. Under a window
    manager the first Expose may be of the frame or of the window inside."""

    def __init__(self, argv, stderr=subprocess.DEVNULL, timeout=15.0):
        d = display.Display()
        root = d.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.sync()
        self.window = None
        self.mapped_s = self.exposed_s = None
        self.expose_missed = False
        selected = set()
        self.launched = time.monotonic()
        self.proc = subprocess.Popen(argv, stderr=stderr)
        end = self.launched + timeout
        try:
            while self.exposed_s is None and time.monotonic() < end:
                if not d.pending_events():
                    select.select([d.fileno()], [], [], 0.05)
                    if not d.pending_events():
                        continue
                ev = d.next_event()
                now = time.monotonic() - self.launched
                if ev.type == X.CreateNotify and not ev.override:
                    try:
                        ev.window.change_attributes(event_mask=X.ExposureMask)
                        selected.add(ev.window.id)
                        d.sync()
                    except error.XError:
                        pass
                elif ev.type == X.MapNotify and self.mapped_s is None and not ev.override:
                    # The program's window, or a window manager's frame around it.
                    self.window, self.mapped_s = ev.window.id, now
                    # Mapped before our selection took: its first Expose went by.
                    if ev.window.id not in selected:
                        self.expose_missed, self.exposed_s = True, now
                elif ev.type == X.Expose and self.mapped_s is not None and ev.window.id in selected:
                    self.window, self.exposed_s = ev.window.id, now
        finally:
            d.close()
        if self.exposed_s is None:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"{argv[0]}: no window within {timeout} s")
        # Under a window manager the window mapped on the root is its frame;
        # pings, focus and keys go to the program's own window inside it.
        self.client = self.window
        for _ in range(50):
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               capture_output=True, text=True)
            if r.stdout.split():
                self.client = int(r.stdout.split()[0])
                break
            time.sleep(0.02)

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Pinger(threading.Thread):
    """_NET_WM_PING to a window every ~5 ms; Qt answers on its UI thread by
    sending the ping back to the root window (to StructureNotify and
    SubstructureRedirect listeners there). The round trips, by phase."""

    def __init__(self, window, phase, interval=0.005):
        super().__init__(daemon=True)
        self.d = display.Display()
        self.root = self.d.screen().root
        self.root.change_attributes(event_mask=X.StructureNotifyMask)
        self.win = self.d.create_resource_object("window", window)
        self.protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.ping = self.d.intern_atom("_NET_WM_PING")
        self.interval = interval
        self.phase = phase
        self.sent = {}  # seq -> (time, phase)
        self.rtts = {}  # phase -> round trips in s
        self.lock = threading.Lock()
        self.stopping = False
        self.start()

    def mark(self, phase):
        with self.lock:
            self.phase = phase

    def run(self):
        seq, next_send = 0, time.monotonic()
        while not self.stopping:
            now = time.monotonic()
            if now >= next_send:
                seq += 1
                with self.lock:
                    self.sent[seq] = (now, self.phase)
                ev = protocol.event.ClientMessage(window=self.win, client_type=self.protocols,
                                                  data=(32, [self.ping, seq, self.win.id, 0, 0]))
                try:
                    self.win.send_event(ev, event_mask=X.NoEventMask)
                    self.d.flush()
                except error.XError:
                    break
                next_send = max(next_send + self.interval, now)
            select.select([self.d.fileno()], [], [], max(0.0, next_send - time.monotonic()))
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type == X.ClientMessage and ev.data[1][0] == self.ping:
                    t = time.monotonic()
                    with self.lock:
                        sent = self.sent.pop(ev.data[1][1], None)
                    if sent:
                        self.rtts.setdefault(sent[1], []).append(t - sent[0])

    def finish(self):
        self.stopping = True
        self.join(5)
        # A ping never answered counts as held until now.
        now = time.monotonic()
        for t, phase in self.sent.values():
            self.rtts.setdefault(phase, []).append(now - t)
        self.d.close()
        return {p: {"pings": len(r), "max_ms": 1000 * max(r), "median_ms": 1000 * statistics.median(r)}
                for p, r in self.rtts.items()}


class Keys:
    """Key presses through XTEST, timed when the X server has taken them."""

    def __init__(self):
        self.d = display.Display()

    def press(self, keysym_name):
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        xtest.fake_input(self.d, X.KeyPress, code)
        self.d.sync()
        t = time.monotonic()
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()
        return t

    def close(self):
        self.d.close()


# The chart's colours for the first bars of a measure, as the X server holds
# them (blue, green, red, pad): red, green, yellow, blue.
BAR_PIXELS = (b"\x00\x00\xff", b"\x00\x80\x00", b"\x00\xff\xff", b"\xff\x00\x00")


class BarWatcher(threading.Thread):
    """The window's chart read from the X server every few milliseconds
    (its columns, every fourth pixel of every fourth row: a bar is wider and
    taller than that), and the time each new bar was first seen: a beat as
    the program shows it. A bar seen at `t` was drawn between the read
    before (`t - resolution`) and `t`. Reading costs the X server, not the
    program; it stops by itself after `upto` bars."""

    def __init__(self, window, upto=3, left=16, right=400, every=0.004):
        super().__init__(daemon=True)
        self.d = display.Display()
        self.win = self.d.create_resource_object("window", window)
        self.height = self.win.get_geometry().height
        self.left, self.right, self.every, self.upto = left, right, every, upto
        self.bars = []  # (monotonic time seen, bars then shown)
        self.resolution = 0.0
        self.stopping = False
        self.start()

    def shown(self):
        data = self.win.get_image(self.left, 0, self.right - self.left, self.height, X.ZPixmap, 0xFFFFFFFF).data
        width = (self.right - self.left) * 4
        seen = {data[i:i + 3] for row in range(0, self.height, 4)
                for i in range(row * width, (row + 1) * width, 16)}
        n = 0
        while n < len(BAR_PIXELS) and BAR_PIXELS[n] in seen:
            n += 1
        return n

    def run(self):
        last, before = 0, time.monotonic()
        try:
            while not self.stopping and len(self.bars) < self.upto:
                t = time.monotonic()
                n = self.shown()
                if n != last and n:
                    self.bars.append((t, n))
                    self.resolution = max(self.resolution, t - before)
                last, before = n, t
                time.sleep(max(0.0, self.every - (time.monotonic() - t)))
        except (error.XError, error.ConnectionClosedError):
            pass  # the window went
        finally:
            self.d.close()

    def first_bar(self, after=0.0, timeout=10.0):
        """The first bar seen after `after`: (when, how many bars the chart
        showed then; 1 unless a beat went by unseen), or (None, 0)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            alive = self.is_alive()
            got = next((b for b in list(self.bars) if b[0] > after), None)
            if got is not None:
                return got
            if not alive:
                break
            time.sleep(0.01)
        return None, 0

    def stop(self):
        self.stopping = True
        self.join(5)
