#!/usr/bin/python3
"""The console against a local test hub, chat server and quick-connect backend.

Run through scripts/demo.sh, which builds what is missing first. Everything of a run lives in
one temporary folder: the data root (KS_DATA_ROOT), HOME and the XDG folders, the run's
certificate authority (SSL_CERT_FILE points at it), the settings, the servers' journals and a
fake browser registered for https links. Every process is started here and ended here by its
process id; the folder is removed at the end.

The class Demo is also what the end-to-end tests (tests/e2e) drive.
"""

import argparse
import ctypes
import fcntl
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(ROOT, "tests", "support")
PYTHON = "/usr/bin/python3"

TOKEN = "demo-token-3f9a"
CLIENT = "1207"
CLIENT_NODE = "2101"
DISCONNECT_TITLE = "Disconnect from the client?"  # the question a quick-connect session asks on close
QUICK_NODE = "3101"  # the quick-connect client's node (tests/support/demo_scenario.json)
REQUEST = "req-2101-demo"
URL = "kestrune://?token=%s&request_id=%s&client_id=%s&client_nid=%s" % (TOKEN, REQUEST, CLIENT, CLIENT_NODE)
SHARER_TOKEN = "demo-sharer-8c1d"
SHARER_SCREEN = (1440, 600)
INVALID_URL = "kestrune://?token=%s&request_id=%s&client_id=0" % (TOKEN, REQUEST)

# The programs of ours whose end the demo checks and names: the console and the client's sharing
# node.
CHECKED = {"console": "console", "sharer": "sharing node"}

def slowdown():
    """How many times slower than a plain build the programs run (a sanitizer build's tests set
    KS_TEST_SLOWDOWN); every bound on a wait grows by it."""
    try:
        return max(1, int(os.environ.get("KS_TEST_SLOWDOWN", "1")))
    except ValueError:
        return 1


SLOWDOWN = slowdown()
# How long a checked program may take to end in order after SIGTERM, on a busy machine.
CHECKED_END_SECONDS = 30 * SLOWDOWN
# Lines of a program's output that tell of a fault even when it ended with status 0: the C++
# runtime's and glibc's last words, and the sanitizers' reports.
FAULT_LINE = re.compile(r"pure virtual|malloc\(\):|free\(\):|double free|terminate called|"
                        r"(Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|:\d+:\d+: runtime error: ")


class DemoError(Exception):
    pass


def own_group_tied_to_us():
    """In a started process before it runs: a session of its own (a Ctrl+C in the terminal
    reaches only the demo, which then ends everything in order), and SIGTERM when the demo
    itself dies, so that nothing outlives it."""
    os.setsid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def reserve_display(start=20):
    """The first X display number from start that no server of this machine uses and no other
    demo or test holds, and the open lock file that holds it (closing it lets the number go).
    Xvfb's own choice sees only its network namespace: suites run side by side in private ones
    would share numbers, and a client could reach the other's server through the socket file.
    The tests' servers take numbers the same way (tests/support/XDisplay.h)."""
    def in_use(number):
        # A server listens on the socket file (from whichever namespace) or has its lock file; a
        # socket file nobody listens on is what a server ended by a signal leaves.
        if os.path.exists("/tmp/.X%d-lock" % number):
            return True
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.setblocking(False)
        try:
            probe.connect("/tmp/.X11-unix/X%d" % number)
        except (FileNotFoundError, ConnectionRefusedError):
            return False
        except OSError:
            return True
        finally:
            probe.close()
        return True

    for number in range(start, 1000):
        try:
            fd = os.open("/tmp/.ks-display-%d.lock" % number, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if in_use(number):  # looked at only once held: the look connects to the server
            os.close(fd)
            continue
        return number, fd
    raise DemoError("no free X display number")


def wait_for(predicate, timeout, step=0.05, what="condition"):
    """Polls predicate until it gives a true value, which is returned; DemoError after timeout
    (times the build's slowdown)."""
    deadline = time.monotonic() + timeout * SLOWDOWN
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise DemoError("timed out waiting for " + what)
        time.sleep(step)


def free_port():
    """A port on loopback that nothing uses now, by TCP or UDP, for a program started later. It
    is taken below the range the system hands out to sockets bound to port 0 (the hub, the chat
    server, the servers of runs side by side): one of them given it before the program binds it
    would leave that program without its port."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low - 10000 >= 1000:
        for _ in range(1000):
            port = random.randrange(10000, low)
            try:
                with socket.socket() as tcp, socket.socket(type=socket.SOCK_DGRAM) as udp:
                    tcp.bind(("127.0.0.1", port))
                    udp.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_ready(process, timeout, name, lines=None):
    """The port from the "READY <port>" line that a server prints once it listens (0 for a bare
    "READY"); the lines before it are appended to lines."""
    deadline = time.monotonic() + timeout * SLOWDOWN
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(process.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
            if chunk == b"\n":
                text = line.decode().strip()
                if text == "READY":
                    return 0
                if text.startswith("READY "):
                    return int(text.split()[1])
                if lines is not None:
                    lines.append(text)
                line = b""
        elif process.poll() is not None:
            break
    raise DemoError("%s did not start" % name)


class Demo:
    """One run: servers, display (optional), the client's sharing node (optional), the console;
    stop() ends everything.

    With sharer=True the client's node of the session URL (CLIENT_NODE) is a sharing node of our
    own on an Xvfb of its own, split into two monitors painted with flat colour blocks (blocks
    lists them: monitor, index, x, y, width, height, (r, g, b)); the hub joins the console to it
    when the console asks to connect, so the console shows the client's monitors."""

    @staticmethod
    def programs(build):
        """The console, the test hub, the sharing node and the screen painter of a build folder."""
        build = os.path.abspath(build)
        return (os.path.join(build, "gui", "kestrune-operator"),
                os.path.join(build, "tests", "support", "ks-test-hub"),
                os.path.join(build, "tests", "e2e", "sharing_node"),
                os.path.join(build, "tests", "e2e", "screen_painter"))

    def __init__(self, build, xvfb=False, screen=(1440, 900), scale=None, chatter=None, join_after=None,
                 log=None, sharer=False, keep=False, sharer_nid=CLIENT_NODE):
        self.build = os.path.abspath(build)
        self.program, self.hub_program, self.sharer_program, self.painter_program = Demo.programs(self.build)
        self.sharer = sharer
        self.sharer_nid = sharer_nid  # the node the sharing node logs in as
        self.keep = keep  # the run's folder stays after the end
        self.sharer_port = 0
        self.sharer_env = None
        self.blocks = []
        self.xvfb = xvfb
        self.screen = screen
        self.scale = scale
        self.chatter = chatter
        self.join_after = join_after
        self.log = log or (lambda text: print("demo: " + text, flush=True))
        self.processes = {}  # name -> Popen, in start order
        # Every start of a checked program: (name, Popen, [(output file, its size at the start)]).
        self.checked = []
        self.killed = set()  # pids of checked programs that had to be killed
        self.crashed = set()  # pids of checked programs ended by SIGKILL on purpose, as a crash
        self.faults = []  # how checked programs ended badly, filled by stop(), which says how each ended
        self.display_locks = []  # held until the X servers are ended
        self.console = None
        self.dir = None
        self.env = None
        self.hub_port = 0
        self.chat_port = 0
        # The quick-connect backend: the same server on a port of its own, so that an outage of
        # the chat's port leaves it reachable.
        self.backend_port = 0

    # --- set-up ---------------------------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def setup(self):
        # A short folder: the console's hand-over socket lies below it and its path must fit
        # 107 bytes.
        self.dir = tempfile.mkdtemp(prefix="ks-demo-")
        os.chmod(self.dir, 0o700)
        home = self.path("home")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "QT_", "BROWSER"))}
        # The present display's cookie stays reachable when HOME moves into the folder.
        cookie = os.path.join(os.path.expanduser("~"), ".Xauthority")
        if not self.xvfb and "XAUTHORITY" not in env and os.path.exists(cookie):
            env["XAUTHORITY"] = cookie
        env.update({
            "KS_DATA_ROOT": self.dir,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": self.path("run"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "SSL_CERT_FILE": self.path("ca", "ca.pem"),
            "QT_QPA_PLATFORM": "xcb",
        })
        if self.scale:
            env["QT_SCALE_FACTOR"] = str(self.scale)
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        self.env = env

        os.makedirs(self.path("ca"), mode=0o700)
        self.run([self.hub_program, "authority", self.path("ca")])
        self.register_browser()
        if self.xvfb:
            self.start_display()
        self.start_bus()

        if self.sharer:
            self.sharer_port = free_port()
        self.hub_port = self.start_hub()
        self.backend_port = free_port()
        self.chat_port = self.start_chat()
        self.write_settings()
        self.log("folder %s, hub on port %d, chat server on port %d, quick-connect backend on port %d" %
                 (self.dir, self.hub_port, self.chat_port, self.backend_port))
        if self.sharer:
            self.start_sharer()

    def run(self, argv):
        subprocess.run(argv, env=self.env, check=True, stdin=subprocess.DEVNULL, timeout=60)

    def start(self, name, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", open(self.path(name + ".log"), "ab"))
        kwargs.setdefault("env", self.env)
        outputs = []
        if name in CHECKED:
            for stream in (kwargs["stdout"], kwargs["stderr"]):
                path = getattr(stream, "name", None)
                if isinstance(path, str) and os.path.isfile(path):
                    outputs.append((path, os.path.getsize(path)))
        process = subprocess.Popen(argv, preexec_fn=own_group_tied_to_us, **kwargs)
        self.processes[name] = process
        if name in CHECKED:
            self.checked.append((name, process, outputs))
        return process

    def endings(self):
        """How each start of a checked program that has ended ended, one line each, and the
        faults among them, one line each: an end by a signal, with a status other than 0, or with
        a crash or sanitizer line in its output."""
        lines, faults = [], []
        for name, process, outputs in self.checked:
            code = process.poll()
            if code is None:
                continue
            what = "%s (pid %d)" % (CHECKED[name], process.pid)
            if process.pid in self.killed:
                how = "did not end within %d s of SIGTERM and was killed" % CHECKED_END_SECONDS
                faults.append("%s %s" % (what, how))
            elif process.pid in self.crashed and code == -signal.SIGKILL:
                how = "was killed by the demo, as a crash"
            elif code < 0:
                try:
                    how = "ended by " + signal.Signals(-code).name
                except ValueError:
                    how = "ended by signal %d" % -code
                faults.append("%s %s" % (what, how))
            else:
                how = "ended with status %d" % code
                if code != 0:
                    faults.append("%s %s" % (what, how))
            lines.append("%s %s" % (what, how))
            for path, offset in outputs:
                try:
                    with open(path, "rb") as f:
                        f.seek(offset)
                        text = f.read().decode(errors="replace")
                except OSError:
                    continue
                # Only this start's part: a later start of the same program appends its own.
                later = [start for _, other, others in self.checked if other is not process
                         for other_path, start in others if other_path == path and start > offset]
                if later:
                    text = text[:min(later) - offset]
                for line in text.splitlines():
                    if FAULT_LINE.search(line):
                        faults.append("%s wrote: %s" % (what, line.strip()))
        return lines, faults

    def register_browser(self):
        """A fake browser that records every address it is given, as the desktop's https handler."""
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        browser = os.path.join(bin_dir, "fake-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.path("browser.log"))
        os.chmod(browser, 0o700)
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n" % browser)
        for scheme in ("https", "http"):
            self.run(["xdg-mime", "default", "fake-browser.desktop", "x-scheme-handler/" + scheme])

    def browser_log(self):
        try:
            with open(self.path("browser.log")) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def start_display(self):
        """Xvfb on a free display number, and openbox on it."""
        self.env["DISPLAY"] = self.start_xvfb("xvfb", self.screen)
        self.start("openbox", ["openbox", "--sm-disable"])
        wait_for(lambda: self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).find("window id") >= 0,
                 15, what="openbox")

    def start_xvfb(self, name, screen, **kwargs):
        """An Xvfb server on a free display number (reserve_display); its name (":N")."""
        width, height = screen
        start = 20
        for _ in range(10):
            number, lock = reserve_display(start)
            self.display_locks.append(lock)
            read, write = os.pipe()
            xvfb = self.start(name, ["Xvfb", ":%d" % number, "-displayfd", str(write), "-screen", "0",
                                     "%dx%dx24" % (width, height), "-nolisten", "tcp", "-noreset"],
                              pass_fds=(write,), **kwargs)
            os.close(write)
            ready = b""
            deadline = time.monotonic() + 15
            try:
                while not ready.endswith(b"\n") and xvfb.poll() is None:
                    if time.monotonic() > deadline:
                        raise DemoError("Xvfb did not start")
                    if select.select([read], [], [], 0.2)[0]:
                        chunk = os.read(read, 16)
                        if not chunk:
                            break
                        ready += chunk
            finally:
                os.close(read)
            if ready.decode().strip() == str(number):
                return ":%d" % number
            # Another server took the number since it was reserved: the next one.
            self.end(name)
            self.display_locks.remove(lock)
            os.close(lock)
            start = number + 1
        raise DemoError("Xvfb did not start")

    def start_sharer(self):
        """The client's sharing node on an Xvfb of its own: monitors A (800x600 at 0,0) and B
        (640x480 at 800,0), painted; it logs in to the hub as sharer_nid."""
        for program in (self.sharer_program, self.painter_program):
            if not os.access(program, os.X_OK):
                raise DemoError("the sharing node's programs are not built: " + program)
        env = dict(self.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update({
            "DISPLAY": self.start_xvfb("sharer-xvfb", SHARER_SCREEN, env=env),
            "KS_DATA_ROOT": self.path("sharer"),
            "XDG_RUNTIME_DIR": self.path("sharer", "run"),
            "TMPDIR": self.path("sharer", "tmp"),
        })
        for folder in ("sharer", "sharer/run", "sharer/tmp"):
            os.makedirs(self.path(folder), mode=0o700, exist_ok=True)
        self.sharer_env = env
        for monitor in ("A 800/211x600/159+0+0", "B 640/169x480/127+800+0"):
            name, geometry = monitor.split()
            subprocess.run(["xrandr", "--setmonitor", name, geometry, "none"], env=env, check=True,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        painter = self.start("painter", [self.painter_program], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        lines = []
        read_ready(painter, 15, "the screen painter", lines)
        self.blocks = []
        for line in lines:
            _, monitor, index, x, y, w, h, rgb = line.split()
            colour = int(rgb, 16)
            self.blocks.append((int(monitor), int(index), int(x), int(y), int(w), int(h),
                                (colour >> 16, (colour >> 8) & 0xFF, colour & 0xFF)))
        self.start("sharer", [self.sharer_program, self.path("sharer"), str(self.hub_port), str(self.sharer_port),
                              SHARER_TOKEN], env=env, stdout=open(self.path("sharer.out"), "ab"))
        wait_for(lambda: "login ok %s" % self.sharer_nid in self.sharer_output(), 30, 0.1,
                 "the sharing node's login")
        self.log("the client's node %s shares %s (port %d)" % (self.sharer_nid, env["DISPLAY"], self.sharer_port))

    def repaint(self, monitor, index, rgb):
        """A new colour (r, g, b) for a block of the sharer's screen, once painted."""
        painter = self.processes["painter"]
        painter.stdin.write(b"repaint %d %d %02X%02X%02X\n" % ((monitor, index) + tuple(rgb)))
        painter.stdin.flush()
        answer = b""
        while not answer.endswith(b"\n"):
            if not select.select([painter.stdout], [], [], 10)[0]:
                raise DemoError("the screen painter did not repaint")
            chunk = os.read(painter.stdout.fileno(), 256)
            if not chunk:
                raise DemoError("the screen painter ended")
            answer += chunk
        if answer.decode().split() != ["repainted", str(monitor), str(index)]:
            raise DemoError("the screen painter answered %r" % answer)
        self.blocks = [b[:6] + (tuple(rgb),) if b[:2] == (monitor, index) else b for b in self.blocks]

    def sharer_output(self):
        try:
            with open(self.path("sharer.out")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def joined(self):
        """Whether both nodes took the channel for remote control (their chan_use answers)."""
        return len([f for f in self.hub_frames("chan_use") if f.get("_e") == "ok"]) >= 2

    def start_bus(self):
        """A session bus of the run's own."""
        bus = self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                  "--address=unix:path=" + self.path("run", "bus")], stdout=subprocess.PIPE)
        line = b""
        while not line.endswith(b"\n"):
            if not select.select([bus.stdout], [], [], 10)[0]:
                raise DemoError("dbus-daemon did not start")
            chunk = os.read(bus.stdout.fileno(), 256)
            if not chunk:
                raise DemoError("dbus-daemon did not start")
            line += chunk
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line.decode().strip()

    def start_hub(self, port=0):
        argv = [self.hub_program, "serve", "--ca-cert", self.path("ca", "ca.pem"), "--ca-key",
                self.path("ca", "ca.key"), "--journal", self.path("hub.jsonl")]
        if port:
            argv += ["--port", str(port)]
        if self.sharer:
            argv += ["--sharer-nid", self.sharer_nid, "--sharer-token", SHARER_TOKEN,
                     "--sharer-port", str(self.sharer_port)]
        hub = self.start("hub", argv, stdout=subprocess.PIPE)
        return read_ready(hub, 15, "the test hub")

    def start_chat(self, port=0):
        """The Socket.IO server playing the demo conversation (chat and quick-connect backend, the
        latter also on the backend's port)."""
        argv = [PYTHON, os.path.join(SUPPORT, "sio_server.py"), "--port", str(port),
                "--backend-port", str(self.backend_port),
                "--cert", self.path("ca", "server.pem"), "--key", self.path("ca", "server.key"),
                "--events", self.path("sio-events.jsonl"),
                "--scenario", os.path.join(SUPPORT, "demo_scenario.json")]
        if self.chatter is not None:
            argv += ["--chatter", str(self.chatter)]
        if self.join_after is not None:
            argv += ["--join-after", str(self.join_after)]
        # Commands go in on its standard input; it ends when that closes.
        chat = self.start("chat", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        return read_ready(chat, 20, "the Socket.IO server")

    def write_settings(self):
        settings = {
            "server_host": "localhost",
            "server_host_allow": "localhost",
            "hub_port": str(self.hub_port),
            "chat_port": str(self.chat_port),
            "qc_backend_host": "https://localhost:%d" % self.backend_port,
            # No gateway search (UPnP, NAT-PMP) from the demo.
            "upnp_flags": "0",
            # A peer port of the run's own: demos running side by side (the end-to-end tests)
            # would otherwise all claim the default one.
            "p2p_port": str(free_port()),
        }
        # The system store when the console runs as root, the user's otherwise; both are written.
        for store in (self.path("etc", "Kestrune", "Operator"), self.path("home", ".Kestrune", "Operator")):
            os.makedirs(store, mode=0o700, exist_ok=True)
            with open(os.open(os.path.join(store, "main.conf"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                      "w") as f:
                json.dump(settings, f, indent=2)
        window = os.path.join(self.env["XDG_CONFIG_HOME"], "Kestrune")
        os.makedirs(window, exist_ok=True)
        with open(os.path.join(window, "kestrune-operator.conf"), "w") as f:
            f.write("[General]\nChatEnabled=true\n")

    # --- the chat server --------------------------------------------------------------------------

    def command(self, command):
        """Sends a command to the Socket.IO server and returns its answer."""
        chat = self.processes["chat"]
        chat.stdin.write((json.dumps(command) + "\n").encode())
        chat.stdin.flush()
        line = b""
        while not line.endswith(b"\n"):
            if not select.select([chat.stdout], [], [], 10)[0]:
                raise DemoError("no answer to %s" % command)
            chunk = os.read(chat.stdout.fileno(), 4096)
            if not chunk:
                raise DemoError("the Socket.IO server ended")
            line += chunk
        answer = json.loads(line)
        if not answer.get("ok"):
            raise DemoError("command failed: %s" % answer)
        return answer

    def records(self, path="/chat/socket.io/"):
        """What the Socket.IO server recorded at path (connects, events, ...), in order."""
        out = []
        try:
            with open(self.path("sio-events.jsonl")) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break
                    record = json.loads(line)
                    if record["path"] == path:
                        out.append(record)
        except FileNotFoundError:
            pass
        return out

    def events(self, path="/chat/socket.io/", event=None):
        """What the Socket.IO server received at path (every event, or those named event)."""
        return [record["args"][0] if record.get("args") else {} for record in self.records(path)
                if record["kind"] == "event" and (event is None or record["event"] == event)]

    def hub_frames(self, *commands):
        """The frames the hub received whose command is one of commands, in order."""
        out = []
        try:
            with open(self.path("hub.jsonl")) as f:
                for line in f:
                    if line.endswith("\n"):
                        frame = json.loads(line)["frame"]
                        if isinstance(frame, dict) and frame.get("_") in commands:
                            out.append(frame)
        except FileNotFoundError:
            pass
        return out

    def kill_chat(self):
        """Ends the chat server at once, as a crash would."""
        self.end("chat", signal.SIGKILL)

    def restart_chat(self):
        """The chat server again, on the port it had."""
        return self.again("chat", lambda: self.start_chat(self.chat_port))

    def chat_rules(self, rules):
        """The rules of the run's own nft table for the chat server's port (none: the table goes),
        in place of the ones before in one transaction: no packet passes between the two. A table
        of this run's own: runs side by side share the network namespace."""
        table = "ks_demo_chat_%d" % self.chat_port
        # Added first, so that the delete finds it whether or not it was there.
        text = "add table inet %s\ndelete table inet %s\n" % (table, table)
        if rules:
            text += "table inet %s {\n  chain out {\n    type filter hook output priority 0;\n%s  }\n}\n" % (
                table, "".join("    %s\n" % rule for rule in rules))
        subprocess.run(["nft", "-f", "-"], input=text.encode(), check=True, capture_output=True, timeout=30)

    def mute_rules(self):
        return ["tcp dport %d drop" % self.chat_port, "tcp sport %d drop" % self.chat_port]

    def mute_chat(self):
        """Every packet to and from the chat server's port dropped until cut_chat or uncut_chat:
        its connections go silent, and neither end notices for a while."""
        self.chat_rules(self.mute_rules())

    def cut_chat(self):
        """Every connection to the chat server's port reset and new ones refused (nft and ss, in
        the run's network namespace) until uncut_chat: an outage of the network, after which the
        server still knows what it knew. The quick-connect backend, on a port of its own, stays
        reachable. A mute stays until the connections are gone: nothing that it held back passes
        before the cut."""
        refuse = "tcp dport %d tcp flags & (syn | ack) == syn reject with tcp reset" % self.chat_port
        self.chat_rules([refuse] + self.mute_rules())
        subprocess.run(["ss", "-K", "-t", "( sport = :%d or dport = :%d )" % (self.chat_port, self.chat_port)],
                       check=True, capture_output=True, timeout=30)
        self.chat_rules([refuse])

    def uncut_chat(self):
        self.chat_rules([])

    def reset_backend(self):
        """The console's connection to the quick-connect backend reset once (ss, in the run's
        network namespace); the console connects again at once."""
        subprocess.run(["ss", "-K", "-t", "( sport = :%d or dport = :%d )" % (self.backend_port, self.backend_port)],
                       check=True, capture_output=True, timeout=30)

    def kill_hub(self):
        """Ends the test hub at once, as a crash would."""
        self.end("hub", signal.SIGKILL)

    def restart_hub(self):
        """The test hub again, on the port it had; its journal goes on."""
        return self.again("hub", lambda: self.start_hub(self.hub_port))

    # --- the client's sharing node lost and back --------------------------------------------------

    def kill_sharer(self):
        """Ends the client's sharing node at once, as a crash would; its painted screen stays.
        That end is the run's own doing, not a fault of the node."""
        process = self.processes.get("sharer")
        if process is not None:
            self.crashed.add(process.pid)
        self.end("sharer", signal.SIGKILL)

    def restart_sharer(self):
        """The client's sharing node again, on the port it had; returns once it logged in anew."""
        login = "login ok %s" % self.sharer_nid
        logins = self.sharer_output().count(login)
        self.start("sharer", [self.sharer_program, self.path("sharer"), str(self.hub_port), str(self.sharer_port),
                              SHARER_TOKEN], env=self.sharer_env, stdout=open(self.path("sharer.out"), "ab"))
        wait_for(lambda: self.sharer_output().count(login) > logins, 30, 0.1, "the sharing node's login again")

    def drop_peer_channel(self):
        """Every packet to and from the sharing node's port dropped (nft, in the run's network
        namespace) until undrop_peer_channel: the peer channel, and any new one, go silent."""
        port = self.sharer_port
        rules = ("table inet ks_demo_drop {\n"
                 "  chain out {\n"
                 "    type filter hook output priority 0;\n"
                 "    tcp sport %d drop\n"
                 "    tcp dport %d drop\n"
                 "  }\n"
                 "}\n" % (port, port))
        subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True, capture_output=True, timeout=30)

    def undrop_peer_channel(self):
        subprocess.run(["nft", "delete", "table", "inet", "ks_demo_drop"], check=False, capture_output=True,
                       timeout=30)

    def console_footprint(self):
        """(threads, descriptors) of the console process."""
        pid = self.console.pid
        return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    def again(self, name, start):
        """A server of the run started again by start(), tried for 15 s."""
        deadline = time.monotonic() + 15
        while True:
            try:
                return start()
            except DemoError:
                # The old socket may still be closing.
                self.end(name, signal.SIGKILL)
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    # --- the console ------------------------------------------------------------------------------

    def start_console(self, url=None):
        if not os.access(self.program, os.X_OK):
            raise DemoError("the console program is not built: " + self.program)
        argv = [self.program] + ([url] if url else [])
        self.console = self.start("console", argv)
        self.log("console started (pid %d)%s" % (self.console.pid, " with a session URL" if url else
                                                  ", no URL: quick connect"))
        return self.console

    def console_log_path(self):
        """The console's own log file (gui.log): the system's log folder under the data root when
        it runs as root, the user's otherwise."""
        if os.geteuid() == 0:
            return self.path("var", "log", "Kestrune", "Operator", "gui.log")
        return self.path("home", ".Kestrune", "Operator", "logs", "gui.log")

    def x(self, argv, check=True):
        # A bound for an X server that has stopped answering, far above what a busy machine
        # takes: a screenshot of the double-density screen took over 30 s on two loaded cores.
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if check and result.returncode != 0:
            raise DemoError("%s: %s" % (" ".join(argv), result.stderr.decode().strip()))
        return result.stdout.decode()

    def console_windows(self):
        """The ids of the console's visible windows."""
        return self.x(["xdotool", "search", "--onlyvisible", "--pid", str(self.console.pid)], check=False).split()

    def window(self, timeout=30):
        """The id of the console's visible top-level window."""
        def find():
            ids = self.console_windows()
            for wid in ids:
                if self.x(["xdotool", "getwindowname", wid], check=False).strip():
                    return wid
            return ids[0] if ids else None
        return wait_for(find, timeout, 0.1, "the console's window")

    def geometry(self, wid):
        """(x, y, width, height) of a window's inside, in screen pixels (xwininfo's absolute
        corner: xdotool's counts the frame's offset twice under openbox)."""
        keys = {"Absolute upper-left X": "x", "Absolute upper-left Y": "y", "Width": "w", "Height": "h"}
        values = {}
        for line in self.x(["xwininfo", "-id", wid]).splitlines():
            key, _, value = line.strip().partition(":")
            if key in keys:
                values[keys[key]] = int(value)
        return values["x"], values["y"], values["w"], values["h"]

    def screenshot(self, name, folder):
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, name)
        self.x(["import", "-silent", "-window", "root", target])
        self.log("screenshot " + target)
        return target

    def activate(self, wid, timeout=5):
        """Asks the window manager to activate the window and waits, at most timeout seconds,
        until it has the keyboard's focus; false when it has not (a modal question in front of
        it, say). Never xdotool's --sync, which waits for an activation that may not come."""
        self.x(["xdotool", "windowactivate", wid], check=False)
        try:
            return wait_for(lambda: self.x(["xdotool", "getwindowfocus"], check=False).strip() == wid,
                            timeout, 0.1, "the focus on window %s" % wid)
        except DemoError:
            return False

    def close_console(self, timeout=20, keys="ctrl+q"):
        """Ctrl+Q (or other keys: alt+F4 has the window manager close the window) to the console's
        window, and Yes when it asks first (a quick-connect session with a client); the exit
        status, or None when it had to be ended."""
        if not self.console or self.console.poll() is not None:
            return self.console.returncode if self.console else None
        try:
            wid = self.window(5)
            # A question already in front of the window is answered below.
            if not [other for other in self.console_windows() if other != wid] and self.activate(wid, 2):
                time.sleep(0.3)
                self.x(["xdotool", "key", "--clearmodifiers", keys], check=False)
                try:
                    return self.console.wait(3)
                except subprocess.TimeoutExpired:
                    pass
            # The question may take a while to show on a busy machine, and keys may be lost while
            # the focus moves: looked for, and the keys sent again, until the console ends.
            deadline = time.monotonic() + timeout * SLOWDOWN
            while True:
                ids = self.console_windows()
                others = [other for other in ids if other != wid]
                names = {other: self.x(["xdotool", "getwindowname", other], check=False).strip()
                         for other in others}
                self.log("closing: the console's other windows: %s" % (names or "none"))
                for other in others:
                    self.activate(other)
                    time.sleep(0.5)  # the dialog takes the focus
                    self.x(["xdotool", "key", "--clearmodifiers", "alt+y"], check=False)
                # The keys again while the question is not there: they were lost (the focus was
                # moving, or the remote view still held the keyboard), whatever other windows
                # the console shows. A question that came meanwhile keeps the main window from
                # the focus: then nothing is sent to it, and the next round answers the question.
                if DISCONNECT_TITLE not in names.values() and wid in ids and self.activate(wid, 2):
                    time.sleep(0.3)
                    self.x(["xdotool", "key", "--clearmodifiers", keys], check=False)
                try:
                    return self.console.wait(3)
                except subprocess.TimeoutExpired:
                    if time.monotonic() > deadline:
                        raise
        except (DemoError, subprocess.TimeoutExpired):
            self.log("the console did not end on %s; ending it" % keys)
            self.end("console", signal.SIGTERM)
            return None

    # --- the end ----------------------------------------------------------------------------------

    def end(self, name, sig=signal.SIGTERM, timeout=None):
        process = self.processes.pop(name, None)
        if process is None:
            return
        if timeout is None:
            timeout = CHECKED_END_SECONDS if name in CHECKED else 5
        if process.poll() is None:
            try:
                process.send_signal(sig)
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                if name in CHECKED:
                    self.killed.add(process.pid)
                process.kill()
                process.wait()
        for stream in (process.stdin, process.stdout):
            if stream:
                stream.close()

    def stop(self):
        if self.console is not None and self.console.poll() is None and "DISPLAY" in (self.env or {}):
            self.close_console()
        for name in reversed(list(self.processes)):
            self.end(name)
        for lock in self.display_locks:
            os.close(lock)
        self.display_locks = []
        if self.dir:
            ended, self.faults = self.endings()
            for line in ended:
                self.log(line)
            for fault in self.faults:
                self.log("FAULT: " + fault)
            if self.keep:
                self.log("the run's folder stays: %s (logs: console.log, %s)" % (self.dir, self.console_log_path()))
            else:
                shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        try:
            self.setup()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()


def tour(demo, shots, quick):
    """Under Xvfb: the console's pages, one screenshot each."""
    if not quick:
        demo.start_console(URL)
        wid = demo.window()
        if demo.sharer:
            wait_for(demo.joined, 60, what="the channel to the client's node")
            time.sleep(3)  # the first pictures arrive and the view is laid out
            demo.screenshot("00-remote-view.png", shots)
        wait_for(lambda: demo.events(event="get_history"), 30, what="the history request")
        time.sleep(3)  # rows, pictures and the chat pane settle
        demo.screenshot("01-timeline.png", shots)

        demo.x(["xdotool", "windowactivate", "--sync", wid], check=False)
        # Into the chat pane's message field (368 px wide at the right, the field at its foot):
        # the remote view would otherwise take the keys for the client's computer.
        x, y, w, h = demo.geometry(wid)
        demo.x(["xdotool", "mousemove", "--sync", str(x + w - 184), str(y + h - 40), "click", "1"])
        demo.x(["xdotool", "type", "--delay", "40", "Thanks, I can see the scanner now."])
        demo.x(["xdotool", "key", "Return"])
        wait_for(lambda: demo.events(event="send_msg"), 15, what="the typed message")
        time.sleep(1)
        demo.screenshot("02-own-message.png", shots)

        demo.kill_chat()
        time.sleep(8)  # the chat session retries; the offline page shows meanwhile
        demo.screenshot("03-state-offline.png", shots)
        demo.restart_chat()
        wait_for(lambda: len(demo.events(event="hello")) >= 2, 30, what="the console's return")
        time.sleep(2)
        demo.screenshot("04-timeline-again.png", shots)
        demo.close_console()

        demo.start_console(INVALID_URL)
        demo.window()
        time.sleep(2)
        demo.screenshot("05-state-invalid-param.png", shots)
        demo.close_console()

    demo.start_console()
    demo.window()
    wait_for(lambda: demo.events("/ws/socket.io/", "create_client") or demo.events("/ws/socket.io/", "refresh_token"),
             30, what="the quick-connect link")
    time.sleep(2)
    demo.screenshot("06-quick-connect.png", shots)
    if demo.sharer and demo.sharer_nid == QUICK_NODE:
        # The client opens the link: their node comes online, the console asks for remote
        # access, the client allows it and the node's picture comes.
        demo.command({"cmd": "join"})
        wait_for(lambda: demo.events(event="remote_request"), 30, what="the client's joining")
        wait_for(demo.joined, 60, what="the channel to the quick-connect client's node")
        time.sleep(3)  # the first pictures arrive and the view is laid out
        demo.screenshot("07-quick-client-joined.png", shots)
    demo.close_console()


def main():
    parser = argparse.ArgumentParser(description="The console against local test servers.")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--quick", action="store_true", help="start without a session URL (quick connect)")
    parser.add_argument("--xvfb", metavar="DIR", help="run under Xvfb and openbox, screenshots into DIR")
    parser.add_argument("--keep", action="store_true",
                        help="keep the run's folder (settings, logs, the servers' journals) at the end")
    options = parser.parse_args()
    # Named before anything starts: a folder that is not a build would otherwise end in a
    # traceback from the first program started.
    missing = [os.path.relpath(path, options.build) for path in Demo.programs(options.build)
               if not os.access(path, os.X_OK)]
    if missing:
        print("demo: %s is no build of the console (missing: %s); scripts/demo.sh builds one" % (
            options.build, ", ".join(missing)), file=sys.stderr)
        sys.exit(2)

    if not options.xvfb and not os.environ.get("DISPLAY"):
        sys.exit("demo: no display (DISPLAY is not set); use --xvfb DIR for screenshots instead")

    # The client's node shares a display of its own: the session URL's node, or with --quick the
    # node of the client who opens the one-time link (online once the client joins).
    demo = Demo(options.build, xvfb=bool(options.xvfb), sharer=True, keep=options.keep,
                sharer_nid=QUICK_NODE if options.quick else CLIENT_NODE)
    interrupted = []
    signal.signal(signal.SIGINT, lambda *_: interrupted.append(1))
    signal.signal(signal.SIGTERM, lambda *_: interrupted.append(1))
    try:
        with demo:
            if options.xvfb:
                tour(demo, os.path.abspath(options.xvfb), options.quick)
            else:
                demo.start_console(None if options.quick else URL)
                demo.log("close the console window (or press Ctrl+C here) to end the demo")
                opened = 0
                while demo.console.poll() is None and not interrupted:
                    time.sleep(0.2)
                    for address in demo.browser_log()[opened:]:
                        opened += 1
                        demo.log("the console opened %s (the demo's browser only notes it)" % address)
    except DemoError as error:
        sys.exit("demo: %s" % error)
    if demo.faults:
        sys.exit("demo: the run did not end cleanly: " + "; ".join(demo.faults))


if __name__ == "__main__":
    main()
