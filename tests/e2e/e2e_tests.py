#!/usr/bin/python3
"""End to end: the demo (scripts/demo.py) under Xvfb and openbox, checked from outside.

    e2e_tests.py --build BUILD --artefacts DIR TEST

The console is driven as a person would drive it (xdotool keys and clicks, the X clipboard),
and checked by what the servers received (their journals) and by colours sampled in
screenshots at places derived from the window's geometry; never against pixel-exact images.
Every screenshot is kept in DIR/TEST/ for a person to look at.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))

import demo as demo_module  # noqa: E402
from demo import Demo, DemoError, wait_for  # noqa: E402

OPTIONS = None

TOOLBAR = (0xF1, 0xF3, 0xF4)
PANE = (0xFF, 0xFF, 0xFF)
QUICK_TOP = (0x27, 0xC1, 0xB6)
RED = (0xFA, 0x5F, 0x55)          # the error icon, and the unread mark of the chat button
CHAT_SHOWN = (0x1E, 0x25, 0x25)   # the chat button's picture while the pane is shown
CHAT_HIDDEN = (0x3A, 0x3F, 0x44)  # ... and while it is hidden
PANE_WIDTH = 368
MONITOR_CHOSEN = (0x27, 0xC1, 0xB6)  # the toolbar's button of the monitor shown
MONITOR_OTHER = (0x3A, 0x3F, 0x44)   # ... and of another one


def sanitizer():
    """The sanitizer the build under test was made with ("" for none)."""
    try:
        with open(os.path.join(OPTIONS.build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def near(a, b, tolerance=10):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


class Shot:
    """A screenshot's pixels (RGB), read back from the PNG kept as an artefact."""

    def __init__(self, path, width, height):
        self.path = path
        raw = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                             check=True).stdout
        self.width, self.height = width, height
        if len(raw) != width * height * 3:
            raise AssertionError("%s is not %dx%d" % (path, width, height))
        self.raw = raw

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.raw[i:i + 3])

    def count(self, colour, box, tolerance=10):
        x0, y0, x1, y1 = box
        return sum(1 for y in range(max(y0, 0), min(y1, self.height)) for x in range(max(x0, 0), min(x1, self.width))
                   if near(self.at(x, y), colour, tolerance))

    def find(self, colour, box, tolerance=10):
        """The bounding box (x0, y0, x1, y1) of the pixels of that colour inside box, or None."""
        xs, ys = [], []
        x0, y0, x1, y1 = box
        for y in range(max(y0, 0), min(y1, self.height)):
            for x in range(max(x0, 0), min(x1, self.width)):
                if near(self.at(x, y), colour, tolerance):
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None

    def band(self, colour, box, least, tolerance=3):
        """The first run of rows inside box that each hold at least least pixels of that colour:
        (x0, y0, x1, y1), or None."""
        x0, y0, x1, y1 = box
        found = None
        for y in range(max(y0, 0), min(y1, self.height)):
            xs = [x for x in range(max(x0, 0), min(x1, self.width)) if near(self.at(x, y), colour, tolerance)]
            if len(xs) >= least:
                found = (min(xs + [found[0]] if found else xs), found[1] if found else y,
                         max(xs + [found[2] - 1] if found else xs) + 1, y + 1)
            elif found:
                break
        return found

    def differing(self, other, box, tolerance=24):
        x0, y0, x1, y1 = box
        return [(x, y) for y in range(y0, y1) for x in range(x0, x1)
                if not near(self.at(x, y), other.at(x, y), tolerance)]


class ConsoleTest(unittest.TestCase):
    scale = 1
    screen = (1440, 900)

    def setUp(self):
        self.artefacts = os.path.join(OPTIONS.artefacts, self.id().split(".")[-1])
        # Only this run's screenshots and logs: an earlier run's would mislead whoever looks.
        shutil.rmtree(self.artefacts, ignore_errors=True)
        os.makedirs(self.artefacts, exist_ok=True)
        self.shots = 0
        self.demo = self.start_demo()

    def start_demo(self, **kwargs):
        kwargs.setdefault("screen", self.screen)
        kwargs.setdefault("scale", self.scale if self.scale != 1 else None)
        demo = Demo(OPTIONS.build, xvfb=True, chatter=0, join_after=0,
                    log=lambda text: print("demo: " + text, flush=True), **kwargs)
        demo.__enter__()
        self.addCleanup(self.keep_logs_and_stop, demo)
        return demo

    def keep_logs_and_stop(self, demo):
        self.keep_logs(demo, self.artefacts)
        demo.stop()
        # Whatever the test did, the console and the client's node ended in order.
        self.assertEqual([], demo.faults, "the console or the sharing node did not end cleanly")

    def keep_logs(self, demo, folder):
        """The servers' journals and the console's log, with the screenshots."""
        if not demo.dir:
            return
        os.makedirs(folder, exist_ok=True)
        for name in ("hub.jsonl", "sio-events.jsonl", "console.log", "chat.log", "hub.log", "browser.log",
                     "sharer.out", "sharer.log", "sharer/node.log"):
            source = demo.path(name)
            if os.path.exists(source):
                subprocess.run(["cp", source, os.path.join(folder, name.replace("/", "-"))], check=False)
        if os.path.exists(demo.console_log_path()):
            subprocess.run(["cp", demo.console_log_path(), os.path.join(folder, "gui.log")], check=False)

    def console_log(self):
        """The lines of the console's own log file so far."""
        try:
            with open(self.demo.console_log_path(), errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def error_lines(self):
        """The console's Error lines (level letters "ERR" after the time stamp)."""
        return [line for line in self.console_log() if line[19:24] == " ERR "]

    def shot(self, name, again=False):
        """A screenshot kept as NN-name.png; again=True takes it anew under the last number."""
        if not again:
            self.shots += 1
        path = self.demo.screenshot("%02d-%s.png" % (self.shots, name), self.artefacts)
        return Shot(path, *self.screen)

    def px(self, value):
        return int(value * self.scale)

    # --- the window -------------------------------------------------------------------------------

    def open_console(self, url=demo_module.URL):
        self.demo.start_console(url)
        self.wid = self.demo.window(60)
        return self.wid

    def box(self):
        """The window's inside: (x0, y0, x1, y1)."""
        x, y, w, h = self.demo.geometry(self.wid)
        return x, y, x + w, y + h

    def pane_box(self):
        x0, y0, x1, y1 = self.box()
        return x1 - self.px(PANE_WIDTH), y0, x1, y1

    def wait_shot(self, name, check, timeout=30, what=None):
        """Screenshots until check(shot) holds; the last one is kept under name."""
        last = []

        def attempt():
            last[:] = [self.shot(name, again=bool(last))]
            return check(last[0])
        try:
            wait_for(attempt, timeout, 0.5, what or name)
        except DemoError:
            self.fail("%s: the screen never showed it (see %s)" % (what or name, last[0].path if last else "-"))
        return last[0]

    def toolbar_shown(self, shot):
        x0, y0, x1, y1 = self.box()
        # The toolbar's stretch, between the node selector and the monitor buttons (the state
        # pages' grey, #EFEFEF, is not the toolbar's).
        return shot.count(TOOLBAR, (x0 + (x1 - x0) // 3, y0, x0 + (x1 - x0) // 2, y0 + self.px(90)), 1) > \
            self.px(self.px(2000))

    def pane_edge(self, shot):
        """Whether the chat pane's white starts exactly PANE_WIDTH (scaled) from the right, in
        most rows of the window's middle third."""
        x0, y0, x1, y1 = self.box()
        edge = x1 - self.px(PANE_WIDTH)
        rows = range(y0 + (y1 - y0) // 3, y0 + 2 * (y1 - y0) // 3, 7)
        good = sum(1 for y in rows if near(shot.at(edge - 3, y), TOOLBAR, 1) and near(shot.at(edge + 2, y), PANE, 1))
        return good >= 0.7 * len(rows)

    def timeline_shown(self, shot, rows=1):
        return self.toolbar_shown(shot) and self.pane_edge(shot) and len(self.inked(shot)) >= rows

    def list_box(self):
        """The chat pane's message list: below its header, above the input, left of the scroll bar."""
        px0, py0, px1, py1 = self.pane_box()
        return px0, py0 + self.px(90), px1 - self.px(20), py1 - self.px(90)

    def inked(self, shot):
        """Rows of the message list that carry text or pictures."""
        x0, y0, x1, y1 = self.list_box()
        return [y for y in range(y0, y1) if any(shot.at(x, y)[0] < 160 for x in range(x0 + 8, x1, 3))]

    def chat_button(self, shot, colours=(CHAT_SHOWN, CHAT_HIDDEN, RED)):
        x0, y0, x1, y1 = self.box()
        area = (x1 - self.px(120), y0, x1, y0 + self.px(90))
        for colour in colours:
            found = shot.find(colour, area, 4)
            if found:
                return found
        return None

    def click(self, x, y, button=1):
        self.demo.x(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)])

    def key(self, *keys):
        self.demo.x(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def type_text(self, text):
        self.demo.x(["xdotool", "type", "--delay", "30", "--clearmodifiers", text])

    def wait_window(self, what, besides=(), timeout=30):
        """A visible window of the console other than its main one and those besides (a menu, a
        dialog), once it shows."""
        def find():
            others = [w for w in self.demo.console_windows() if w != self.wid and w not in besides]
            return others[0] if others else None
        return wait_for(find, timeout, 0.1, what)

    def focus(self, wid, timeout=30):
        """Activates the window and waits until it has the keyboard's focus."""
        def focused():
            self.demo.x(["xdotool", "windowactivate", "--sync", wid], check=False)
            return self.demo.x(["xdotool", "getwindowfocus"], check=False).strip() == wid
        wait_for(focused, timeout, 0.2, "the focus on window %s" % wid)

    def state_page_button(self, shot):
        """The middle of the state page's one button (below the error icon's title and the grey
        text: where black letters come next on the page's middle line), or None."""
        x0, y0, x1, y1 = self.box()
        icon = shot.find(RED, (x0, y0, x1, y1), 6)
        if not icon:
            return None
        middle = (x0 + x1) // 2
        label = next((y for y in range(icon[3] + self.px(10), y1)
                      if any(max(shot.at(x, y)) < 50 for x in range(middle - self.px(60), middle + self.px(60)))), None)
        return (middle, label + self.px(3)) if label is not None else None

    def wait_event(self, event, count=1, path="/chat/socket.io/", timeout=30):
        return wait_for(lambda: len(self.demo.events(path, event)) >= count and self.demo.events(path, event),
                        timeout, what="%s at %s" % (event, path))

    def reach_timeline(self):
        """The URL session's timeline, its history's rows filling most of the message list."""
        self.open_console()
        self.wait_event("get_history")
        x0, y0, x1, y1 = self.list_box()
        return self.wait_shot("timeline", lambda s: self.timeline_shown(s, (y1 - y0) // 3),
                              what="the timeline with the history's rows")


class UrlSession(ConsoleTest):
    def test_url_session(self):
        self.reach_timeline()
        d = self.demo

        # The road: hub login as an operator, chat hello with the URL's token and client.
        login = d.hub_frames("login")[0]
        self.assertEqual("operator", login["kind"])
        hello = d.events(event="hello")[0]
        self.assertEqual(demo_module.TOKEN, hello["token"])
        self.assertEqual(int(demo_module.CLIENT), hello["client_id"])
        self.assertEqual(7001, hello["nid"])

        px0, py0, px1, py1 = self.pane_box()
        lx0, ly0, lx1, ly1 = self.list_box()
        # The newest rows: the list keeps its end in view, so a new row shows here and pushes
        # the others up, and they come back when it goes.
        newest = (lx0, ly1 - self.px(220), lx1, ly1)

        # Typed text and Enter reach the server as send_msg with exactly that text.
        text = "Please restart the scanner service, Tobias #%d" % os.getpid()
        before = self.shot("before-typing")
        self.click((px0 + px1) // 2, py1 - self.px(40))
        self.type_text(text)
        self.key("Return")
        sent = self.wait_event("send_msg")
        self.assertEqual([text], [m["msg"] for m in sent])
        self.assertEqual(int(demo_module.CLIENT), sent[0]["client_id"])

        # The echo shows as the operator's row: the pane's lower part changes.
        echoed = self.wait_shot("echoed", lambda s: len(s.differing(before, newest)) > 200,
                                what="the operator's new row")
        row_y = max(y for _, y in echoed.differing(before, newest)) - self.px(12)

        # Right click on that row, the menu's last entry (delete), then Yes in the confirmation.
        state = d.command({"cmd": "state"})["messages"]
        own_id = [int(k) for k, v in state.items() if v == text]
        self.assertEqual(1, len(own_id))
        self.click((px0 + px1) // 2, row_y, button=3)
        menu = self.wait_window("the row's menu")
        self.shot("menu")
        self.key("Up")
        self.key("Return")
        confirmation = self.wait_window("the confirmation", besides=(menu,))
        self.focus(confirmation)
        self.shot("confirmation")
        self.key("alt+y")
        deleted = self.wait_event("delete_msg")
        self.assertEqual(own_id, deleted[0]["msgs"])
        self.wait_shot("deleted", lambda s: len(s.differing(before, newest)) < 50,
                       what="the operator's row gone again")


class RemoteView(ConsoleTest):
    """The demo with the client's sharing node: the console's URL session connects to it and
    shows its monitor in the window's remote area."""

    def start_demo(self, **kwargs):
        return super().start_demo(sharer=True, **kwargs)

    def view_client(self):
        """Starts the console with the session URL and waits until it shows the client's monitor A."""
        self.open_console()
        wait_for(self.demo.joined, 60, what="the channel between the console and the client's node")
        return self.wait_shot("remote-view", lambda s: self.shows_blocks(s, 0), timeout=40,
                              what="the client's monitor A in the remote view")

    def wait_channel_again(self, used, timeout=60, what="the channel set up again"):
        """Waits until both nodes took a new channel, after the first `used` chan_use frames."""
        wait_for(lambda: len([f for f in self.demo.hub_frames("chan_use")[used:] if f.get("_e") == "ok"]) >= 2,
                 timeout, step=0.5, what=what)

    def shows_blocks(self, shot, monitor, tolerance=24, step=6, area=None):
        """Whether the window, left of the chat pane (or the area (x0, y0, x1, y1) of the screen),
        shows every block of that monitor in the painted colour, each covering a fair share of the
        area and in the painted order."""
        if area:
            x0, y0, x1, y1 = area
        else:
            x0, y0, x1, y1 = self.box()
            x1 -= self.px(PANE_WIDTH)
        blocks = [b for b in self.demo.blocks if b[0] == monitor]
        hits = {b[1]: [] for b in blocks}
        for y in range(y0, y1, step):
            for x in range(x0, x1, step):
                colour = shot.at(x, y)
                for b in blocks:
                    if near(colour, b[6], tolerance):
                        hits[b[1]].append((x, y))
                        break
        least = (x1 - x0) * (y1 - y0) // (step * step) // len(blocks) // 4
        if any(len(points) < least for points in hits.values()):
            print("monitor %d: samples per block %s, at least %d wanted" %
                  (monitor, [len(hits[i]) for i in sorted(hits)], least), flush=True)
            return False
        centre = {i: (sum(p[0] for p in points) / len(points), sum(p[1] for p in points) / len(points))
                  for i, points in hits.items()}
        # Left of / above another block on the sharer's screen: the same on the console's.
        for a in blocks:
            for b in blocks:
                if (a[2] + a[4] <= b[2] and not centre[a[1]][0] < centre[b[1]][0]) or \
                        (a[3] + a[5] <= b[3] and not centre[a[1]][1] < centre[b[1]][1]):
                    print("monitor %d: blocks %d and %d out of order" % (monitor, a[1], b[1]), flush=True)
                    return False
        return True

    def test_remote_view(self):
        d = self.demo
        self.assertEqual(24, len(d.blocks))
        self.open_console()
        wait_for(d.joined, 60, what="the channel between the console and the client's node")

        # The console asked for the URL's client node; both nodes took the channel for remote
        # control of that node.
        request = d.hub_frames("uchannel_open")[0]
        self.assertEqual(demo_module.CLIENT_NODE, str(request["nid_to"]))
        self.assertEqual(demo_module.REQUEST, request["req_id"])
        used = sorted(f["_t"] for f in d.hub_frames("chan_use") if f.get("_e") == "ok")
        self.assertEqual(["u-" + demo_module.CLIENT_NODE, "u-7001"], used)

        # The remote area shows monitor A's blocks.
        shot = self.wait_shot("remote-view", lambda s: self.shows_blocks(s, 0), timeout=40,
                              what="the client's monitor A in the remote view")

        # The toolbar's monitor selector has a button per monitor, the shown one's in teal; a
        # click on the dark one next to it brings monitor B.
        x0, y0, x1, y1 = self.box()
        toolbar = (x0, y0, x1, y0 + self.px(80))
        chosen = shot.find(MONITOR_CHOSEN, toolbar, tolerance=3)
        self.assertIsNotNone(chosen, "no chosen monitor button (see %s)" % shot.path)
        other = shot.find(MONITOR_OTHER, (chosen[2], chosen[1], chosen[2] + (chosen[2] - chosen[0]) * 2, chosen[3]),
                          tolerance=3)
        self.assertIsNotNone(other, "no second monitor button (see %s)" % shot.path)
        self.click((other[0] + other[2]) // 2, (other[1] + other[3]) // 2)
        self.wait_shot("remote-view-b", lambda s: self.shows_blocks(s, 1), timeout=20,
                       what="the client's monitor B in the remote view")

        # A block repainted on the client's screen shows in its new colour.
        # (How soon is the benchmark's business.)
        d.repaint(1, 5, (0x10, 0x80, 0xF0))
        self.wait_shot("remote-view-b-repainted", lambda s: self.shows_blocks(s, 1), timeout=60,
                       what="the repainted block of monitor B")

        # The log tells when the viewer started and showed its first picture.
        log = self.console_log()
        self.assertTrue(any("Remote view of node %s, monitor" % demo_module.CLIENT_NODE in line and "started" in line
                            for line in log))
        self.assertTrue(any("shows its first picture" in line and " INF " in line for line in log))


class HubRestart(RemoteView):
    """The hub killed while the console views the client's node, and started again on its port:
    the channel is set up again and the remote area shows the client's pictures again."""

    def test_hub_killed_and_back(self):
        d = self.demo
        self.view_client()
        used = len(d.hub_frames("chan_use"))

        d.kill_hub()
        d.restart_hub()
        self.wait_channel_again(used)
        # A block painted afresh shows: the pictures come from the new channel.
        d.repaint(0, 3, (0xE0, 0x40, 0x90))
        self.wait_shot("remote-view-again", lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the client's monitor A in the remote view again")


class HubOutages(RemoteView):
    """Thirty hub outages while the console views the client's node: after each the channel is set
    up again, and the console's memory, threads and descriptors stay at the level they had after
    the first (each new viewing session used to keep the last one's windows and pictures)."""

    CYCLES = 30

    @staticmethod
    def footprint(pid):
        with open("/proc/%d/status" % pid) as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) // 1024
        return rss, len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    def test_thirty_hub_outages_keep_memory_flat(self):
        d = self.demo
        self.view_client()
        pid = d.console.pid
        levels = []
        for cycle in range(self.CYCLES):
            used = len(d.hub_frames("chan_use"))
            d.kill_hub()
            d.restart_hub()
            self.wait_channel_again(used, what="the channel set up again after outage %d" % (cycle + 1))
            levels.append(self.footprint(pid))
            print("outage %d: %d MB, %d threads, %d descriptors" % ((cycle + 1,) + levels[-1]), flush=True)
        # The pictures come from the last channel.
        d.repaint(0, 3, (0xE0, 0x40, 0x90))
        self.wait_shot("remote-view-again", lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the client's monitor A in the remote view again")
        # A view kept per outage costs its two monitors' pictures, about 5 MB: the 25 outages
        # between the first five and the last five are far above the allocator's ups and downs
        # (up to 30 MB from one outage to the next on a loaded machine), which the middle level
        # of five smooths and the bound leaves room for. (A sanitizer keeps freed memory aside
        # for a while, and that grows as it fills.)
        first_threads, first_fds = levels[0][1:]
        first_rss = statistics.median(level[0] for level in levels[:5])
        last_rss = statistics.median(level[0] for level in levels[-5:])
        if not sanitizer():
            self.assertLessEqual(last_rss, first_rss + 24, "memory after each outage: %s" % [l[0] for l in levels])
        wait_for(lambda: self.footprint(pid)[1] <= first_threads + 2 and self.footprint(pid)[2] <= first_fds + 2, 30,
                 what="threads and descriptors back to their level after the first outage (%s)" % (levels,))


class CloseWhileViewing(RemoteView):
    """The console closed while it shows the client's pictures, in a run of its own for each
    close: through the window manager (Alt+F4), by Ctrl+Q and by SIGTERM, with Yes to the
    question a quick-connect session asks first. Every close ends the process with status 0, and
    the console and the client's node without a crash or memory report."""
    quick = False
    closes = ()

    def start_demo(self, **kwargs):
        if self.quick:
            kwargs["sharer_nid"] = demo_module.QUICK_NODE
        return super().start_demo(**kwargs)

    def pictures_shown(self):
        """Whether the console's log tells that a view shows its first picture."""
        return any("shows its first picture" in line for line in self.console_log())

    def view_and_close(self, run, how):
        """Views the client's monitors and closes the console as how says; its exit status."""
        d = self.demo
        self.open_console(None if self.quick else demo_module.URL)
        if self.quick:
            # The console waits in the chat for the client, who opens the link: their node comes
            # online and the console asks for it.
            self.wait_event("create_client", path="/ws/socket.io/")
            self.wait_event("get_client_info")
            d.command({"cmd": "join"})
        wait_for(d.joined, 60, what="the channel to the client's node (close %d)" % run)
        wait_for(self.pictures_shown, 60, 0.2, "the client's picture (close %d)" % run)
        # Pictures on their way while the console closes: a block painted afresh just before.
        d.repaint(run % 2, run % 6, ((run * 40) % 256, 0x80, 0xF0 - run))
        if how == "sigterm":
            d.console.send_signal(signal.SIGTERM)
            try:
                return d.console.wait(demo_module.CHECKED_END_SECONDS)
            except subprocess.TimeoutExpired:
                return None
        # Off the remote view, which holds the keyboard for the client's computer while the
        # pointer is over it: onto the title bar.
        x0, y0, x1, y1 = self.box()
        d.x(["xdotool", "mousemove", "--sync", str((x0 + x1) // 2), str(max(y0 - 8, 1))], check=False)
        return d.close_console(keys="alt+F4" if how == "window" else "ctrl+q")

    def closes_end_cleanly(self):
        results = []
        for run, how in enumerate(self.closes):
            if run:
                self.demo = self.start_demo()
            code = self.view_and_close(run, how)
            demo = self.demo
            self.keep_logs(demo, os.path.join(self.artefacts, "%02d-%s" % (run, how)))
            demo.stop()
            print("close %d (%s): status %s %s" % (run, how, code, demo.faults), flush=True)
            results.append((run, how, code, demo.faults))
        self.assertEqual([(run, how, 0, []) for run, how in enumerate(self.closes)], results)


class CloseUrlSession(CloseWhileViewing):
    closes = ("window", "ctrl+q", "sigterm") * 3 + ("window",)

    def test_close_url_session(self):
        self.closes_end_cleanly()


class CloseQuickSession(CloseWhileViewing):
    quick = True
    closes = ("window", "ctrl+q", "sigterm") * 3 + ("ctrl+q",)

    def test_close_quick_session(self):
        self.closes_end_cleanly()


def resume(pid):
    """SIGCONT to a process that may have ended."""
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


class Pauses(threading.Thread):
    """A process paused (SIGSTOP) and resumed (SIGCONT) at random, each pause 30-400 ms with up to
    150 ms of running between, as a loaded machine pauses it; from `first` seconds on until
    finish(), which leaves it running."""

    def __init__(self, pid, rng, first):
        super().__init__(daemon=True)
        self.pid, self.rng, self.first = pid, rng, first
        self.finishing = threading.Event()
        self.spans = []  # (start, end) of each pause, time.monotonic()

    def run(self):
        try:
            if self.finishing.wait(self.first):
                return
            while True:
                start = time.monotonic()
                os.kill(self.pid, signal.SIGSTOP)
                # A pause under way when finish() comes ends then, not later.
                self.finishing.wait(self.rng.uniform(0.03, 0.4))
                os.kill(self.pid, signal.SIGCONT)
                self.spans.append((start, time.monotonic()))
                if self.finishing.wait(self.rng.uniform(0.0, 0.15)):
                    return
        except ProcessLookupError:
            pass
        finally:
            resume(self.pid)

    def finish(self):
        self.finishing.set()
        self.join()
        resume(self.pid)

    def paused_at(self, moment):
        return any(start <= moment <= end for start, end in self.spans)


class KeyRecorder:
    """keyboard_probe record on a display: every key press that reaches it (keysym names), with
    the moment it was read."""

    def __init__(self, demo, program, env):
        self.process = demo.start("key-recorder", [program, "record"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.keys = []  # (time.monotonic(), name)
        self.lock = threading.Lock()
        self.ready = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()
        if not self.ready.wait(20 * demo_module.SLOWDOWN):
            raise DemoError("the key recorder did not start")

    def read(self):
        try:
            for line in self.process.stdout:
                text = line.decode(errors="replace").strip()
                if text == "READY":
                    self.ready.set()
                elif text.startswith("key "):
                    with self.lock:
                        self.keys.append((time.monotonic(), text[4:]))
        except (OSError, ValueError):
            pass  # the demo closed the pipe at its end

    def since(self, moment):
        with self.lock:
            return [(t, name) for t, name in self.keys if t >= moment]


class GrabFollowsPointer(RemoteView):
    """The remote views hold the keyboard for the client's computer only while the pointer is over
    them. With both of the client's monitors stacked, a monitor button is clicked (the views are
    rebuilt) and the pointer crosses the views and leaves the console's window within about 0.1 s,
    while the console is paused and resumed at random as on a loaded machine; once the console
    runs again and has caught up, another X client can grab the keyboard, and letters typed into
    another window never reach the client's computer. Rounds: KS_GRAB_ROUNDS (default ROUNDS); the pauses and
    the pointer's path are drawn from KS_GRAB_SEED (printed)."""

    ROUNDS = 200
    REACTIVATIONS = 40
    WINDOW = (420, 100, 1000, 700)  # the console's place and size: the screen's left part stays bare
    OTHER = (20, 600, 300, 100)  # another application's window, in that bare part

    @staticmethod
    def seeded_rounds(default):
        """The random source of the pauses and the pointer's path (KS_GRAB_SEED, else a new seed)
        and the number of rounds (KS_GRAB_ROUNDS, else default); both printed."""
        seed = int(os.environ.get("KS_GRAB_SEED", "") or time.time_ns() % 1000000)
        try:
            rounds = max(1, int(os.environ.get("KS_GRAB_ROUNDS", "")))
        except ValueError:
            rounds = default
        print("%d rounds, seed %d" % (rounds, seed), flush=True)
        return random.Random(seed), rounds

    @staticmethod
    def probe():
        program = os.path.join(OPTIONS.build, "tests", "e2e", "keyboard_probe")
        if not os.access(program, os.X_OK):
            raise DemoError("the keyboard probe is not built: " + program)
        return program

    def keyboard_free(self):
        """Whether another X client of the console's display can grab the keyboard now."""
        result = subprocess.run([self.probe(), "grab"],
                                env=self.demo.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if result.returncode not in (0, 1):
            raise DemoError("keyboard_probe grab: %s" % result.stderr.decode().strip())
        return result.returncode == 0

    def console_caught_up(self):
        """Waits until the console has handled every event the X server had sent it, and what
        those started on the next turns of its event loop (keyboard_probe ping)."""
        seconds = 60 * demo_module.SLOWDOWN
        result = subprocess.run([self.probe(), "ping", self.wid, str(seconds)], env=self.demo.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds + 60)
        if result.returncode != 0:
            raise DemoError("the console did not answer: %s" % (result.stdout + result.stderr).decode().strip())

    def wait_keyboard_free(self, timeout):
        """Seconds until another client could grab the keyboard; None when it could not within
        timeout (times the build's slowdown)."""
        start = time.monotonic()
        try:
            wait_for(self.keyboard_free, timeout, 0.05, "the keyboard free")
        except DemoError:
            return None
        return time.monotonic() - start

    def move(self, *points, sync=True):
        argv = ["xdotool"]
        for x, y in points:
            argv += ["mousemove"] + (["--sync"] if sync else []) + [str(x), str(y)]
        self.demo.x(argv)

    def place_window(self):
        """The console's window out of its first run's maximised state, at WINDOW."""
        x, y, w, h = self.WINDOW
        box = self.box()
        if box[2] - box[0] >= self.screen[0]:
            self.demo.x(["xdotool", "mousemove", "--sync", str((box[0] + box[2]) // 2), str(max(box[1] - 8, 1)),
                         "click", "--repeat", "2", "--delay", "80", "1"], check=False)
            wait_for(lambda: self.box() != box, 30, 0.2, "the window out of its maximised state")
        self.demo.x(["xdotool", "windowsize", "--sync", self.wid, str(w), str(h)], check=False)
        self.demo.x(["xdotool", "windowmove", "--sync", self.wid, str(x), str(y)], check=False)
        wait_for(lambda: self.box()[2] - self.box()[0] == w and self.box()[0] >= x - 12, 30, 0.2,
                 "the window at its place")

    def toolbar_buttons(self, shot):
        """The monitor buttons 1 and 2 (1 shown) and the arrangement button: boxes."""
        x0, y0, x1, y1 = self.box()
        one = shot.find(MONITOR_CHOSEN, (x0, y0, x1, y0 + self.px(80)), tolerance=3)
        self.assertIsNotNone(one, "no chosen monitor button (see %s)" % shot.path)
        width = one[2] - one[0]
        two = shot.find(MONITOR_OTHER, (one[2], one[1], one[2] + width + self.px(6), one[3]), tolerance=3)
        self.assertIsNotNone(two, "no second monitor button (see %s)" % shot.path)
        arrange = shot.find(MONITOR_OTHER, (two[2] + self.px(3), one[1], two[2] + self.px(70), one[3]), tolerance=3)
        self.assertIsNotNone(arrange, "no arrangement button right of the monitor buttons (see %s)" % shot.path)
        return one, two, arrange

    def remote_halves(self, shot, buttons):
        """The remote area's upper and lower halves (x0, y0, x1, y1): below the toolbar, left of
        the chat pane."""
        x0, y0, x1, y1 = self.box()
        x1 -= self.px(PANE_WIDTH)
        top = next((y for y in range(buttons[0][3], y1) if not near(shot.at(x0 + 3, y), TOOLBAR, 3)), None)
        self.assertIsNotNone(top, "no remote area below the toolbar (see %s)" % shot.path)
        middle = (top + y1) // 2
        return (x0, top, x1, middle), (x0, middle, x1, y1)

    def stack_views(self, shot):
        """Both monitors, stacked, through the arrangement button's menu; the two halves of the
        remote area."""
        one, two, arrange = buttons = self.toolbar_buttons(shot)
        self.click((arrange[0] + arrange[2]) // 2, (arrange[1] + arrange[3]) // 2)
        menu = self.wait_window("the arrangement menu")
        self.shot("arrangement-menu")
        # Its entries from the top: one view, side by side, stacked.
        mx, my, mw, mh = self.demo.geometry(menu)
        self.click(mx + mw // 2, my + mh * 5 // 6)
        halves = []

        def stacked(s):
            halves[:] = self.remote_halves(s, buttons)
            return self.shows_blocks(s, 0, area=halves[0]) and self.shows_blocks(s, 1, area=halves[1])
        self.wait_shot("stacked", stacked, timeout=30, what="monitor A above monitor B")
        return buttons, halves

    def focus_other(self, wid):
        """The other window activated; whether it has the focus (a held keyboard may keep it)."""
        self.demo.x(["xdotool", "windowactivate", wid], check=False)
        try:
            wait_for(lambda: self.demo.x(["xdotool", "getwindowfocus"], check=False).strip() == wid, 5, 0.05,
                     "the focus on the other window")
            return True
        except DemoError:
            return False

    def key_through_view(self, recorder, view, out, key):
        """A key typed with the pointer over a view reaches the client's computer (typed again
        until the view holds the keyboard; before, it goes to the focused window); then the pointer
        leaves and the keyboard is free again. Shows that the recorder sees what the console
        sends, and that whatever the console sent before has arrived. Returns the moment the key
        arrived."""
        self.move(view)
        since = time.monotonic()

        def arrived():
            moments = [t for t, name in recorder.since(since) if name == key]
            if not moments:
                self.demo.x(["xdotool", "key", key])
            return moments and moments[0]
        moment = wait_for(arrived, 30, 1, "key %s typed over a view on the client's computer" % key)
        self.move(out)
        self.assertIsNotNone(self.wait_keyboard_free(30), "the keyboard stayed held after a slow leave")
        return moment

    @staticmethod
    def centre(box):
        return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2

    @staticmethod
    def word(n):
        """Three letters naming round n."""
        letters = "abcdefghijklmnopqrstuvwxyz"
        return letters[n // 676 % 26] + letters[n // 26 % 26] + letters[n % 26]

    def inside(self, rng, box, margin=20):
        """A random point of the box, margin pixels in from its edges."""
        return rng.randint(box[0] + margin, box[2] - margin), rng.randint(box[1] + margin, box[3] - margin)

    def prepare(self):
        """The console viewing the client's two monitors stacked in the placed window, another
        application's window in the screen's bare part, and the recorder of the keys that reach
        the client's computer, which has seen a key typed over a view. Sets other (the other
        window's id), other_box, buttons (the monitor buttons), upper and lower (the views),
        bare (a point of the bare screen), recorder and start (when the key arrived)."""
        d = self.demo
        self.view_client()
        self.place_window()
        x, y, w, h = self.OTHER
        d.start("xmessage", ["xmessage", "-geometry", "%dx%d+%d+%d" % (w, h, x, y), "another application"])
        self.other = wait_for(lambda: d.x(["xdotool", "search", "--onlyvisible", "--class", "Xmessage"],
                                          check=False).split(), 20, what="another window")[0]
        ox, oy, ow, oh = d.geometry(self.other)
        self.other_box = (ox, oy, ox + ow, oy + oh)
        shot = self.wait_shot("placed", lambda s: self.shows_blocks(s, 0), timeout=30,
                              what="monitor A in the placed window")
        (one, two, _), (self.upper, self.lower) = self.stack_views(shot)
        self.buttons = (one, two)
        self.bare = (self.WINDOW[0] // 2, self.WINDOW[1] + 150)  # the bare screen left of the window
        self.addCleanup(resume, d.console.pid)  # whatever happens, the console is left running
        self.recorder = KeyRecorder(d, self.probe(), d.sharer_env)
        # The way the letters would go: a key typed over a view reaches the client's computer.
        self.start = self.key_through_view(self.recorder, self.centre(self.upper), self.bare, "5")

    def check_letters(self, typed, failing):
        """Letters typed into another window never reached the client's computer (checked once a
        last key typed over a view has arrived), and no round failed otherwise (failing: what
        failed, the failing rounds of each)."""
        end = self.key_through_view(self.recorder, self.centre(self.upper), self.bare, "9")
        letters = [(t, name) for t, name in self.recorder.since(self.start)
                   if t < end and len(name) == 1 and name.isalpha()]
        leaked = {}
        for t, name in letters:
            round_ = max((r for r, began, _ in typed if began <= t), default=None)
            leaked.setdefault(round_, []).append(name)
        for round_, names in sorted(leaked.items(), key=lambda item: -1 if item[0] is None else item[0]):
            print("round %s: letters %s reached the client's computer (typed %s)" %
                  (round_, "".join(names), self.word(round_) if round_ is not None else "-"), flush=True)
        self.shot("after-rounds")
        print("%d of %d letters typed into another window reached the client's computer" %
              (len(letters), sum(len(word) for _, _, word in typed)), flush=True)
        failing = dict(failing)
        failing["letters reached the client"] = sorted(leaked, key=lambda r: -1 if r is None else r)
        self.assertEqual({what: [] for what in failing}, failing, "failing rounds (screenshots in %s)" % self.artefacts)

    def test_keyboard_after_leaves(self):
        d = self.demo
        rng, rounds = self.seeded_rounds(self.ROUNDS)
        self.prepare()
        one, two = self.buttons
        pid = d.console.pid
        typed = []  # (round, moment the typing began, letters)
        kept = []
        for n in range(rounds):
            button = (one, one, two, two)[n % 4]
            onto_other = n % 2 == 1
            out = self.inside(rng, self.other_box, 10) if onto_other else self.inside(rng, (0, 0, self.WINDOW[0], 560), 10)
            path = [self.inside(rng, self.upper), self.inside(rng, self.upper), self.inside(rng, self.lower),
                    self.inside(rng, self.lower)][:rng.randint(2, 4)]
            argv = ["xdotool", "mousemove", "--sync"] + [str(v) for v in self.centre(button)] + ["click", "1"]
            for x, y in path:
                argv += ["mousemove", str(x), str(y), "sleep", "%.3f" % rng.uniform(0.005, 0.1 / len(path))]
            argv += ["mousemove", str(out[0]), str(out[1])]
            # The console paused from a moment before the click to a moment after the leave.
            offset = rng.uniform(-0.15, 0.25)
            pauses = Pauses(pid, random.Random(rng.random()), max(offset, 0))
            pauses.start()
            try:
                if offset < 0:
                    time.sleep(-offset)
                clicked = time.monotonic()
                d.x(argv)
                left = time.monotonic()
                time.sleep(rng.uniform(0, 0.4))
            finally:
                pauses.finish()
            self.assertIsNone(d.console.poll(), "the console ended in round %d" % n)
            # Once the console has caught up with what happened meanwhile, nothing of it holds
            # the keyboard.
            self.console_caught_up()
            free = self.wait_keyboard_free(5)
            what = "round %d: button %d, %d steps, onto %s, %d pauses%s%s: " % (
                n, 1 if button is one else 2, len(path), "the other window" if onto_other else "the bare screen",
                len(pauses.spans), ", paused at the click" if pauses.paused_at(clicked) else "",
                ", paused at the leave" if pauses.paused_at(left) else "")
            if free is None:
                kept.append(n)
                print(what + "the keyboard STAYED HELD", flush=True)
                self.shot("round-%03d-kept" % n)
            else:
                print(what + "keyboard free after %.2f s" % free, flush=True)
            # Letters typed into another application's window: for it, not for the client's computer.
            focused = self.focus_other(self.other)
            typed.append((n, time.monotonic(), self.word(n)))
            d.x(["xdotool", "type", "--delay", "20", self.word(n)])
            if not focused:
                print("round %d: the other window did not get the focus" % n, flush=True)
            if free is None:
                # Over a view and out again, as a person would do to get the keyboard back.
                for dwell in (0.3, 1, 3):
                    self.move(self.centre(self.upper))
                    time.sleep(dwell)
                    self.move(self.bare)
                    if self.wait_keyboard_free(10) is not None:
                        break
                else:
                    self.fail("round %d: the keyboard stayed held after the pointer went over a view and out "
                              "again three times" % n)
        print("%d of %d leaves kept the keyboard" % (len(kept), rounds), flush=True)
        self.check_letters(typed, {"kept the keyboard": kept})

    def activate_console(self, what):
        """Asks the window manager to activate the console's window (as a desktop's shortcut or
        task bar does) and waits until it has the focus."""
        self.demo.x(["xdotool", "windowactivate", self.wid], check=False)
        self.wait_console_focused(what)

    def wait_console_focused(self, what):
        wait_for(lambda: self.demo.x(["xdotool", "getwindowfocus"], check=False).strip() == self.wid, 30, 0.05,
                 what + ": the focus on the console")

    def test_keyboard_after_reactivation(self):
        """The pointer rests on a view while another application's window is activated (a
        desktop shortcut, a notification): the view lets go and the letters typed go to that
        window. The console is then activated again without the pointer moving, by the window
        manager or by a click where the pointer rests, while it is paused at random: a key typed
        over the view reaches the client's computer. Rounds: KS_GRAB_ROUNDS (default
        REACTIVATIONS)."""
        d = self.demo
        rng, rounds = self.seeded_rounds(self.REACTIVATIONS)
        self.prepare()
        pid = d.console.pid
        typed = []  # (round, moment the typing began, letters)
        held, lost = [], []
        for n in range(rounds):
            by_click = n % 2 == 1
            rest = self.inside(rng, rng.choice((self.upper, self.lower)))
            # The console active, the pointer come to rest on a view, which holds the keyboard.
            self.activate_console("round %d" % n)
            self.move(rest)  # from the bare screen, where the last round left it
            wait_for(lambda: not self.keyboard_free(), 30, 0.05, "round %d: the view holding the keyboard" % n)
            # Another application activated while the pointer rests: its window gets the letters.
            focused = self.focus_other(self.other)
            self.console_caught_up()
            if self.wait_keyboard_free(10) is None:
                held.append(n)
            typed.append((n, time.monotonic(), self.word(n)))
            d.x(["xdotool", "type", "--delay", "20", self.word(n)])
            # The console activated again, paused at random meanwhile as on a loaded machine.
            pauses = Pauses(pid, random.Random(rng.random()), rng.uniform(0, 0.2))
            pauses.start()
            try:
                if by_click:
                    d.x(["xdotool", "click", "1"])
                    self.wait_console_focused("round %d" % n)
                else:
                    self.activate_console("round %d" % n)
                time.sleep(rng.uniform(0, 0.3))
            finally:
                pauses.finish()
            self.assertIsNone(d.console.poll(), "the console ended in round %d" % n)
            self.console_caught_up()
            # A key typed over the view reaches the client's computer (typed again each second
            # while it has not arrived).
            key = str(n % 10)
            since = time.monotonic()

            def arrived():
                if any(name == key for _, name in self.recorder.since(since)):
                    return True
                d.x(["xdotool", "key", key])
                return False
            try:
                wait_for(arrived, 10, 1, "key %s on the client's computer" % key)
                outcome = "its key reached the client's computer"
            except DemoError:
                lost.append(n)
                outcome = "its key DID NOT REACH the client's computer"
                self.shot("round-%03d-lost" % n)
            print("round %d: activated again by %s, %d pauses%s: %s" % (
                n, "a click on the view" if by_click else "the window manager", len(pauses.spans),
                "" if focused else ", the other window did not get the focus", outcome), flush=True)
            # Out of the window: the keyboard free for the next round.
            self.move(self.bare)
            self.assertIsNotNone(self.wait_keyboard_free(30), "round %d: the keyboard stayed held after the leave" % n)
        print("%d of %d re-activations left the view without the keyboard" % (len(lost), rounds), flush=True)
        self.check_letters(typed, {"kept the keyboard on deactivation": held, "key lost after re-activation": lost})


class SharerLostAndBack(RemoteView):
    """The client's sharing node lost while the console views it, with the demo's hub, which takes
    each connect request once and gives up on one whose sharer is not there to take the channel:
    the console asks again until a channel carries the pictures again (a block painted afresh
    shows), and its threads and descriptors come back to their level after each loss."""

    def start_viewing(self):
        d = self.demo
        self.view_client()
        self.level = d.console_footprint()
        self.repaints = 0
        print("console while viewing: %d threads, %d descriptors" % self.level, flush=True)

    def viewed_again(self, name, used, since, timeout):
        """Waits for the channel set up anew (after `used` chan_use frames) and a block painted
        afresh in the view, then for the console's footprint back at its level; returns the
        seconds from since to the new picture."""
        d = self.demo
        self.wait_channel_again(used, timeout, what="the channel set up again (%s)" % name)
        self.repaints += 1
        d.repaint(0, 3, (0x30 + 0x10 * (self.repaints % 8), 0x20, 0xD0))
        self.wait_shot(name, lambda s: self.shows_blocks(s, 0), timeout=60,
                       what="the client's monitor A in the remote view again, repainted (%s)" % name)
        took = time.monotonic() - since
        threads, fds = self.level
        wait_for(lambda: d.console_footprint()[0] <= threads + 2 and d.console_footprint()[1] <= fds + 4, 60,
                 step=0.5, what="the console's threads and descriptors back at their level (%s: %s, was %s)" %
                 (name, d.console_footprint(), self.level))
        return took

    def test_sharer_restarted_ten_times(self):
        d = self.demo
        self.start_viewing()
        took = []
        for n in range(1, 11):
            used = len(d.hub_frames("chan_use"))
            since = time.monotonic()
            d.kill_sharer()
            if n == 2:
                # The sharer away for a while is this cycle's case.
                time.sleep(5)
            d.restart_sharer()
            took.append(self.viewed_again("again-%d" % n, used, since, 180))
            print("cycle %d: pictures again %.1f s after the sharer's end; console %d threads, %d descriptors" %
                  ((n, took[-1]) + d.console_footprint()), flush=True)

    def test_peer_channel_dropped_for_a_minute(self):
        d = self.demo
        self.start_viewing()
        used = len(d.hub_frames("chan_use"))
        self.addCleanup(d.undrop_peer_channel)
        d.drop_peer_channel()
        # The drop's length is the case.
        time.sleep(60)
        d.undrop_peer_channel()
        since = time.monotonic()
        took = self.viewed_again("again", used, since, 240)
        print("pictures again %.1f s after the drop ended; connect requests: %d" %
              (took, len(d.hub_frames("uchannel_open"))), flush=True)


class QuickConnectAgain(RemoteView):
    """A quick-connect session ended with the red button and continued with a new one-time link:
    the share page shows that link and nothing else until a client opens it, and the client who
    does is asked for remote access and shows on the console like the first one."""

    CONTINUE_BORDER = (0x6F, 0x78, 0x77)  # the end page's "Continue with new one-time link"

    def start_demo(self, **kwargs):
        return ConsoleTest.start_demo(self, sharer=True, sharer_nid=demo_module.QUICK_NODE, **kwargs)

    def teal_band(self, shot):
        """The teal button in the middle of a quick-connect page ("Copy link" on the share page,
        "Create free account" on the end pages), below the page's teal top; or None."""
        x0, y0, x1, y1 = self.box()
        top = [shot.at(x, y) for x in range(x0 + 20, x1 - 20, 50) for y in range(y0, y0 + self.px(60))]
        if not any(near(p, QUICK_TOP, 6) for p in top):
            return None
        return shot.band(QUICK_TOP, (x0 + (x1 - x0) // 4, y0 + (y1 - y0) // 3, x1 - (x1 - x0) // 4, y1),
                         self.px(200))

    def continue_button(self, shot):
        """The end page's continue button: the top edge of its frame, below the teal button."""
        teal = self.teal_band(shot)
        if not teal:
            return None
        return shot.band(self.CONTINUE_BORDER, (teal[0], teal[3], teal[2], teal[3] + self.px(120)), self.px(200),
                         tolerance=4)

    def share_page(self, shot):
        return self.teal_band(shot) if self.teal_band(shot) and not self.continue_button(shot) else None

    def copied_link(self, shot):
        button = self.share_page(shot)
        self.click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        return wait_for(lambda: self.demo.x(["xclip", "-o", "-selection", "clipboard"], check=False).strip(),
                        10, what="the link on the clipboard")

    def channels(self):
        return len([f for f in self.demo.hub_frames("chan_use") if f.get("_e") == "ok"])

    def test_end_continue_and_join(self):
        d = self.demo
        self.open_console(None)
        self.wait_event("hello")
        d.command({"cmd": "join"})
        self.wait_event("remote_request")
        wait_for(d.joined, 60, what="the channel to the first client's node")
        shot = self.wait_shot("first-client", lambda s: self.shows_blocks(s, 0), timeout=40,
                              what="the first client's monitor in the remote view")
        channels = self.channels()

        # The red button, then Yes: the end page.
        x0, y0, x1, y1 = self.box()
        end = shot.find(RED, (x0, y0, x0 + (x1 - x0) // 3, y0 + self.px(80)), 3)
        self.assertIsNotNone(end, "no end-session button (see %s)" % shot.path)
        self.click((end[0] + end[2]) // 2, (end[1] + end[3]) // 2)
        dialog = self.wait_window("the question before disconnecting")
        self.focus(dialog)
        self.key("alt+y")
        shot = self.wait_shot("ended", self.continue_button, what="the end page")
        self.wait_event("refresh_token", path="/ws/socket.io/")

        # "Continue with new one-time link": one more link, shown on the share page.
        answered = lambda: sum('"_":"get_client_info","_e":"ok"' in line for line in self.console_log())
        before = answered()
        button = self.continue_button(shot)
        self.click((button[0] + button[2]) // 2, button[3] + self.px(16))
        self.wait_event("refresh_token", 2, path="/ws/socket.io/")
        links = d.command({"cmd": "state"})["links"]
        self.assertEqual(3, len(links))
        # The console waits in the chat for that link's client: it said hello for it, and what
        # the chat server then told it leaves the share page in place with that link. (On a busy
        # machine the session after the end and the one for the new link may be one: counted
        # from the click on.)
        wait_for(lambda: answered() > before, 30, what="the chat server's answer about the new link's client")
        shot = self.wait_shot("new-link", self.share_page, what="the share page with the new link")
        self.assertEqual(links[-1], self.copied_link(shot))
        self.shot("new-link-copied")
        self.assertEqual(1, len(d.events(event="remote_request")), "a request before any client came")

        # The new client opens the link: the console asks them for remote access, with the
        # request of the newest link, and shows their monitor.
        d.command({"cmd": "join"})
        requests = self.wait_event("remote_request", 2)
        self.assertTrue(requests[1]["req_id"].endswith(links[-1][-10:]), requests[1]["req_id"])
        wait_for(lambda: self.channels() >= channels + 2, 60, what="the channel to the new client's node")
        self.wait_shot("new-client", lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the new client's monitor in the remote view")
        self.assertEqual(None, d.console.poll(), "the console ended")


class EndedAcrossChatOutage(RemoteView):
    """Sessions that ended around an outage of the chat server's connections (every connection to
    its port reset and new ones refused for a while; the server still knows what it knew): the
    channel to the client's node ends at once, no request for the ended session reaches the hub
    once the chat is back, and the console views a client again only for a new session."""

    def hub_requests(self):
        """The console's connect requests to the hub, in order."""
        return self.demo.hub_frames("uchannel_open", "uchannel_add")

    def ended_requests(self, request, since):
        return [f for f in self.hub_requests()[since:] if f.get("req_id") == request]

    def lines_since(self, mark, text):
        return [line for line in self.console_log()[mark:] if text in line]

    def gends(self):
        return len(self.demo.hub_frames("uchannel_gend"))

    def requests_before_gend(self, gends):
        """How many connect requests the hub had received when the group end after the first
        gends came; None while it has not come."""
        requests = ended = 0
        for frame in self.demo.hub_frames("uchannel_open", "uchannel_add", "uchannel_gend"):
            if frame["_"] != "uchannel_gend":
                requests += 1
            elif ended == gends:
                return requests
            else:
                ended += 1
        return None

    def cut_until_noticed(self, mark):
        """The chat's connections cut; returns once the console tried to connect again."""
        d = self.demo
        self.addCleanup(d.uncut_chat)
        reconnecting = len(self.lines_since(mark, "Chat: reconnecting to chat server"))
        d.cut_chat()
        wait_for(lambda: len(self.lines_since(mark, "Chat: reconnecting to chat server")) > reconnecting, 30,
                 what="the console noticing that the chat is cut")


class QuickEndAcrossChatOutage(EndedAcrossChatOutage, QuickConnectAgain):
    """The operator ends a quick-connect session with the red button while the chat is down (the
    question answered after the cut; the operator then continues with a new link while it is still
    down), and in a run of its own just before it goes down (answered while the connection is
    silent, cut a moment later). Only the chat's port is cut: the quick-connect backend, on a port
    of its own, stays reachable. The chat server hears of the end once it is back, before anything
    else is asked for the client, and before the backend is asked for the next link (the end names
    only the client, whom every link shares); the quick-connect page never says that the ended
    session's client is connected; the next link's client is viewed, and nothing ends their
    session."""

    def all_records(self):
        """What the Socket.IO server recorded on both of its paths, in order."""
        with open(self.demo.path("sio-events.jsonl")) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def client_viewed(self, run, timing):
        """A quick-connect console whose client joined and is viewed: the client's request and
        the end-session button."""
        d = self.demo
        self.open_console(None)
        self.wait_event("hello")
        d.command({"cmd": "join"})
        request = self.wait_event("remote_request")[-1]["req_id"]
        wait_for(d.joined, 60, what="the channel to the client's node (%s)" % timing)
        shot = self.wait_shot("%d-client" % run, lambda s: self.shows_blocks(s, 0), timeout=40,
                              what="the client's monitor in the remote view (%s)" % timing)
        x0, y0, x1, y1 = self.box()
        end = shot.find(RED, (x0, y0, x0 + (x1 - x0) // 3, y0 + self.px(80)), 3)
        self.assertIsNotNone(end, "no end-session button (see %s)" % shot.path)
        return request, end

    def continue_to_share_page(self, run, note=""):
        """The end page's Continue, when the end page shows (the share page may show the next
        link at once), then the share page."""
        shot = self.wait_shot("%d-after" % run, lambda s: self.continue_button(s) or self.share_page(s),
                              what="the end page or the share page" + note)
        button = self.continue_button(shot)
        if button:
            self.click((button[0] + button[2]) // 2, button[3] + self.px(16))
        self.wait_shot("%d-share" % run, self.share_page, what="the share page with the next link" + note)

    def latest_link(self):
        return self.demo.command({"cmd": "state"})["links"][-1]

    def wait_copied_latest(self, name, what):
        """Until Copy on the share page gives the newest link."""
        def copies_latest():
            shown = self.shot(name, again=True)
            if not self.share_page(shown):
                return False
            try:
                return self.copied_link(shown) == self.latest_link()
            except DemoError:  # nothing copied yet
                return False
        wait_for(copies_latest, 30, 0.5, what=what)

    def next_client_viewed(self, name, note=""):
        """The client of the link shown joins: the console asks them for remote access with a
        request of its own (returned), the hub joins a channel to their node, and their monitor
        shows in the remote view."""
        d = self.demo
        channels, requests = self.channels(), len(d.events(event="remote_request"))
        d.command({"cmd": "join"})
        request = self.wait_event("remote_request", requests + 1)[-1]["req_id"]
        wait_for(lambda: self.channels() >= channels + 2, 60, what="the channel to the next client's node" + note)
        self.wait_shot(name, lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the next client's monitor in the remote view" + note)
        return request

    def end_around_outage(self, run, timing):
        d = self.demo
        request, end = self.client_viewed(run, timing)

        mark, since, gends = len(self.console_log()), len(self.hub_requests()), self.gends()
        links = len(d.command({"cmd": "state"})["links"])
        first = len(self.all_records())
        self.click((end[0] + end[2]) // 2, (end[1] + end[3]) // 2)
        dialog = self.wait_window("the question before disconnecting")
        if timing == "while down":
            self.cut_until_noticed(mark)
            self.focus(dialog)
            self.key("alt+y")
        else:
            # The connection already silent when the end leaves on it, and cut a moment later.
            self.focus(dialog)
            self.addCleanup(d.uncut_chat)
            d.mute_chat()
            self.key("alt+y")
            wait_for(lambda: self.lines_since(mark, "-> ended"), 30, what="the session ended (%s)" % timing)
            self.cut_until_noticed(mark)
        wait_for(lambda: self.lines_since(mark, "-> ended"), 30, what="the session ended (%s)" % timing)
        # The channel to the client's node ends at once, the chat still down.
        wait_for(lambda: self.gends() > gends, 20, what="the end of the channel to the client's node (%s)" % timing)
        if timing == "while down":
            # The operator goes on with a new link while the chat is still down: it waits.
            shot = self.wait_shot("%d-ended" % run, self.continue_button, what="the end page (%s)" % timing)
            button = self.continue_button(shot)
            self.click((button[0] + button[2]) // 2, button[3] + self.px(16))
            wait_for(lambda: self.lines_since(mark, "a fresh link is asked for once the chat server has confirmed"),
                     30, what="the next link waiting for the end (%s)" % timing)
        ends, back = len(d.events(event="end_session")), len(d.records())
        d.uncut_chat()

        # The chat server hears of the end once it is back (unless it heard and answered before
        # the cut), right after the console's hello on that connection.
        if timing == "while down" or ends == 0:
            wait_for(lambda: len(d.events(event="end_session")) > ends, 60,
                     what="end_session once the chat is back (%s)" % timing)
        records = d.records()
        for sid in {r["sid"] for r in records[back:] if r.get("event") == "end_session"}:
            events = [r["event"] for r in records if r["sid"] == sid and r["kind"] == "event"]
            self.assertEqual("end_session", events[events.index("hello") + 1], events)

        # The next link: the end page offers it (or, when the backend's outage came after the
        # end, the share page shows it); its client opens it and is viewed.
        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links, 60, what="the next link (%s)" % timing)
        self.continue_to_share_page(run, " (%s)" % timing)
        joined = len(self.console_log())
        nxt = self.next_client_viewed("%d-next-client" % run, " (%s)" % timing)
        self.assertNotEqual(request, nxt)

        self.assertEqual([], self.ended_requests(request, since), "requests for the ended session (%s)" % timing)
        connected = [line for line in self.console_log()[mark:joined] if "-> client connected" in line]
        self.assertEqual([], connected, "the ended session's client shown as connected (%s)" % timing)
        # The end reached the chat server before the backend was asked for the next link, once;
        # the next client's session goes on.
        records = [r for r in self.all_records()[first:] if r["kind"] == "event"]
        names = [(r["path"], r["event"]) for r in records]
        self.assertIn(("/chat/socket.io/", "end_session"), names, timing)
        self.assertIn(("/ws/socket.io/", "refresh_token"), names, timing)
        self.assertLess(names.index(("/chat/socket.io/", "end_session")),
                        names.index(("/ws/socket.io/", "refresh_token")), "%s: %s" % (timing, names))
        self.assertEqual(1, len(set(r["sid"] for r in records if r["event"] == "end_session")), timing)
        self.assertTrue(d.command({"cmd": "state"})["joined"], "the next client's session ended (%s)" % timing)

    def in_demos_of_their_own(self, cases, run_case):
        """run_case(run, case) for each case, each after the first in a new demo; the logs of
        each earlier demo are kept in a folder of their own, and each ended without a fault."""
        for run, case in enumerate(cases):
            if run:
                self.keep_logs(self.demo, os.path.join(self.artefacts, "%02d" % (run - 1)))
                self.demo.stop()
                self.assertEqual([], self.demo.faults)
                self.demo = self.start_demo()
            run_case(run, case)

    def test_end_around_a_chat_outage(self):
        self.in_demos_of_their_own(("while down", "just before the drop"), self.end_around_outage)


class QuickEndAfterOrderlyClose(QuickEndAcrossChatOutage):
    """The demo's chat server closes the console's chat connection in order, as a server that
    shuts down or restarts does: with its namespace disconnect while the operator is asked about
    the end, and in a run of its own with an Engine.IO close packet right after the end left and
    before the server answered it. Nothing reconnects the chat, so nothing can tell the server of
    the end: the next link is not held for it. Continuing shows a fresh link (which Copy gives),
    its login opens the chat again, and its client is viewed; no end reaches the next link's
    session."""

    def end_then_closed(self, run, how):
        d = self.demo
        chat = "/chat/socket.io/"
        request, end = self.client_viewed(run, how)

        mark, since = len(self.console_log()), len(self.hub_requests())
        links = len(d.command({"cmd": "state"})["links"])
        self.click((end[0] + end[2]) // 2, (end[1] + end[3]) // 2)
        dialog = self.wait_window("the question before disconnecting")
        if how == "disconnect":
            d.command({"cmd": "disconnect", "path": chat})
            wait_for(lambda: self.lines_since(mark, "Chat: connection to chat server closed"), 30,
                     what="the console seeing its chat connection closed")
            self.focus(dialog)
            self.key("alt+y")
        else:
            # The end leaves, the server takes it without answering, then closes in order.
            d.command({"cmd": "reply", "path": chat, "event": "end_session", "reply_event": "heard", "args": [{}]})
            ends = len(d.events(event="end_session"))
            self.focus(dialog)
            self.key("alt+y")
            wait_for(lambda: len(d.events(event="end_session")) > ends, 30, what="the end at the chat server")
            d.command({"cmd": "close_session", "path": chat})
            d.command({"cmd": "reply", "path": chat, "event": "end_session", "args": None})
        closed = len(d.records())
        wait_for(lambda: self.lines_since(mark, "-> ended"), 30, what="the session ended (%s)" % how)
        shot = self.wait_shot("%d-ended" % run, self.continue_button, what="the end page (%s)" % how)
        button = self.continue_button(shot)
        self.click((button[0] + button[2]) // 2, button[3] + self.px(16))

        # A fresh link at once, shown and copied; the chat is open again for it.
        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links, 30, what="the next link (%s)" % how)
        shot = self.wait_shot("%d-share" % run, self.share_page, what="the share page with the next link (%s)" % how)
        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) >= links + 2, 30,
                 what="the link of the continue (%s)" % how)
        self.wait_copied_latest("%d-copy" % run, "the newest link on the clipboard (%s)" % how)
        wait_for(lambda: [r for r in d.records()[closed:] if r.get("event") == "get_client_info"], 30,
                 what="the chat open again for the next link (%s)" % how)
        nxt = self.next_client_viewed("%d-next-client" % run, " (%s)" % how)
        self.assertNotEqual(request, nxt)
        self.assertTrue(nxt.endswith(self.latest_link()[-10:]), nxt)

        self.assertEqual([], self.ended_requests(request, since), "requests for the ended session (%s)" % how)
        self.assertEqual([], [r for r in d.records()[closed:] if r.get("event") == "end_session"],
                         "an end after the close (%s)" % how)
        self.assertTrue(d.command({"cmd": "state"})["joined"], "the next client's session ended (%s)" % how)
        self.assertEqual(None, d.console.poll(), "the console ended")

    def test_end_after_an_orderly_close(self):
        self.in_demos_of_their_own(("disconnect", "close_session"), self.end_then_closed)


class QuickBackendBackFirst(QuickEndAcrossChatOutage):
    """The operator ends a quick-connect session while the chat is down, and the console's
    connection to the quick-connect backend is reset before the chat is back: the backend greets
    the console again and brings a fresh link unasked. That link is not taken (its login would
    drop the end, which names only the client): once the chat is back the end reaches the chat
    server, once, then the next link is asked for, and its client is viewed."""

    def test_backend_back_before_the_chat(self):
        d = self.demo
        request, end = self.client_viewed(0, "backend back first")
        mark, since, gends = len(self.console_log()), len(self.hub_requests()), self.gends()
        first = len(self.all_records())
        self.click((end[0] + end[2]) // 2, (end[1] + end[3]) // 2)
        dialog = self.wait_window("the question before disconnecting")
        self.cut_until_noticed(mark)
        self.focus(dialog)
        self.key("alt+y")
        wait_for(lambda: self.lines_since(mark, "-> ended"), 30, what="the session ended")
        wait_for(lambda: self.gends() > gends, 20, what="the end of the channel to the client's node")

        links = len(d.command({"cmd": "state"})["links"])
        d.reset_backend()
        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links, 60,
                 what="the backend's link after it was connected again")
        wait_for(lambda: self.lines_since(mark, "the backend's new link is not taken"), 30,
                 what="the backend's link left untaken")
        self.assertEqual([], [r for r in self.all_records()[first:] if r.get("event") == "end_session"])

        d.uncut_chat()
        wait_for(lambda: d.events(event="end_session"), 60, what="end_session once the chat is back")
        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links + 1, 60, what="the next link")
        self.continue_to_share_page(1)
        latest = self.latest_link()
        nxt = self.next_client_viewed("1-next-client")
        self.assertNotEqual(request, nxt)

        self.assertEqual([], self.ended_requests(request, since), "requests for the ended session")
        # One end, on one connection; the link the next client opened was asked for after it.
        records = [r for r in self.all_records()[first:] if r["kind"] == "event"]
        names = [(r["path"], r["event"]) for r in records]
        self.assertEqual(1, len(set(r["sid"] for r in records if r["event"] == "end_session")), names)
        last_refresh = len(names) - 1 - names[::-1].index(("/ws/socket.io/", "refresh_token"))
        self.assertLess(names.index(("/chat/socket.io/", "end_session")), last_refresh, names)
        self.assertTrue(nxt.endswith(latest[-10:]), (nxt, latest))
        self.assertTrue(d.command({"cmd": "state"})["joined"], "the next client's session ended")


class QuickWaitingAfterOrderlyClose(QuickEndAcrossChatOutage):
    """The share page waits for a client when the demo's chat server closes the console's chat
    connection in order, as a server that restarts does, with no end pending: the page does not
    keep a link that would serve nobody. A fresh link comes at once (Copy gives it), its login
    opens the chat again, and the client who opens it is asked for remote access and viewed."""

    def test_fresh_link_after_an_orderly_close(self):
        d = self.demo
        self.open_console(None)
        self.wait_event("hello")
        self.wait_shot("0-share", self.share_page, what="the share page with the first link")
        state = d.command({"cmd": "state"})
        links, first_link = len(state["links"]), state["links"][-1]
        mark, closed = len(self.console_log()), len(d.records())
        d.command({"cmd": "disconnect", "path": "/chat/socket.io/"})
        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links, 30, what="a fresh link")
        self.wait_copied_latest("1-copy", "the fresh link on the clipboard")
        self.assertNotEqual(first_link, self.latest_link())
        wait_for(lambda: [r for r in d.records()[closed:] if r.get("event") == "get_client_info"], 30,
                 what="the chat open again for the fresh link")
        request = self.next_client_viewed("2-client")
        self.assertTrue(request.endswith(self.latest_link()[-10:]), (request, self.latest_link()))
        # One fresh link for the one close.
        self.assertEqual(links + 1, len(d.command({"cmd": "state"})["links"]))
        self.assertEqual(1, len(self.lines_since(mark, "the chat server ended the chat connection while the page "
                                                       "waits for a client")))


class UrlSessionThroughBackendBlips(QuickEndAcrossChatOutage):
    """A console started without a URL waits in quick connect with its one-time link shown; a
    session URL is then handed to it, as a click on a session link does, and it views that URL's
    client. The console's connection to the quick-connect backend is reset twice, as a network
    blip or a restart of the backend does; each time the backend greets the console again and
    brings a new link. The URL's session stays: no new login, the share page never shows, and the
    client's new pictures keep coming."""

    def start_demo(self, **kwargs):
        return RemoteView.start_demo(self, **kwargs)

    def test_url_session_through_backend_blips(self):
        d = self.demo
        self.open_console(None)
        self.wait_shot("0-share", self.share_page, what="the share page with the first link")
        used = len(d.hub_frames("chan_use"))
        handover = subprocess.run([d.program, demo_module.URL], env=d.env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60 * demo_module.SLOWDOWN)
        self.assertEqual(0, handover.returncode, handover.stderr.decode(errors="replace")[-2000:])
        self.wait_channel_again(used, what="the channel to the URL's client")
        self.wait_shot("1-viewed", lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the URL client's monitor A in the remote view")
        logins, mark = len(d.hub_frames("login")), len(self.console_log())
        colours = ((0xE0, 0x40, 0x90), (0xE0, 0xC0, 0x20))
        for blip, colour in enumerate(colours, 1):
            links = len(d.command({"cmd": "state"})["links"])
            d.reset_backend()
            wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links, 60,
                     what="the backend's link after blip %d" % blip)
            # Handled: left alone, or (as it must not be) taken with a new login.
            wait_for(lambda: len(self.lines_since(mark, "the backend's new link changes nothing")) >= blip or
                     len(d.hub_frames("login")) > logins, 30, what="the backend's link handled (blip %d)" % blip)
            self.assertEqual(logins, len(d.hub_frames("login")), "a new login after blip %d" % blip)
            d.repaint(0, 3, colour)
            shot = self.wait_shot("%d-viewed" % (blip + 1), lambda s: self.shows_blocks(s, 0), timeout=40,
                                  what="the client's new picture after blip %d" % blip)
            self.assertIsNone(self.share_page(shot), "the share page after blip %d" % blip)
        self.assertEqual(logins, len(d.hub_frames("login")), "a new login after the blips")
        self.assertEqual([], self.lines_since(mark, "-> waiting for client"), "back to quick connect")
        self.assertEqual(None, d.console.poll(), "the console ended")


class QuickRetryAfterEnd(QuickEndAcrossChatOutage):
    """The operator ends a quick-connect session while the quick-connect backend does not answer
    for the next link; then the backend lets the console go: it turns the console's connection
    away until the console gives up, or, in a run of its own, ends the console's connection in
    order. Either way nothing connects again by itself, and the state page offers Retry before
    any fresh link came. The backend takes the console again, and Retry starts the console's
    backend session anew for a fresh link rather than logging in with the ended link: nothing of
    the ended session reaches the hub or the chat server, and the next link's client is viewed."""

    BACKEND = "/ws/socket.io/"

    def retry_after_end(self, run, how):
        d = self.demo
        backend = self.BACKEND
        request, end = self.client_viewed(run, how)
        mark, gends = len(self.console_log()), self.gends()
        d.command({"cmd": "deaf", "path": backend, "on": True})
        self.click((end[0] + end[2]) // 2, (end[1] + end[3]) // 2)
        dialog = self.wait_window("the question before disconnecting")
        self.focus(dialog)
        self.key("alt+y")
        wait_for(lambda: self.lines_since(mark, "-> ended"), 30, what="the session ended (%s)" % how)
        # Requests for the ended session are counted from its end as the hub had it: the end of
        # its group. The live session may ask for a better channel until then.
        wait_for(lambda: self.requests_before_gend(gends) is not None, 30,
                 what="the hub hearing of the end (%s)" % how)
        since = self.requests_before_gend(gends)

        # The fresh link asked for at the end goes unanswered; the backend lets the console go.
        if how == "turned away":
            d.command({"cmd": "refuse", "path": backend, "on": True})
            d.reset_backend()
            wait_for(lambda: self.lines_since(mark, "Chat: connection to backend server failed"), 60,
                     what="the console giving up on the backend")
        else:
            d.command({"cmd": "disconnect", "path": backend})
            wait_for(lambda: self.lines_since(mark, "Chat: connection to backend server closed"), 30,
                     what="the console seeing the backend end its connection")
        shot = self.wait_shot("%d-retry" % run, self.state_page_button, what="the state page with Retry (%s)" % how)
        d.command({"cmd": "refuse", "path": backend, "on": False})
        d.command({"cmd": "deaf", "path": backend, "on": False})
        links = len(d.command({"cmd": "state"})["links"])
        remote = len(d.events(event="remote_request"))
        self.click(*self.state_page_button(shot))

        wait_for(lambda: len(d.command({"cmd": "state"})["links"]) > links, 60,
                 what="a fresh link after Retry (%s)" % how)
        self.wait_copied_latest("%d-copy" % run, "the fresh link on the clipboard (%s)" % how)
        nxt = self.next_client_viewed("%d-next-client" % run, " (%s)" % how)
        self.assertNotEqual(request, nxt)
        self.assertTrue(nxt.endswith(self.latest_link()[-10:]), (nxt, self.latest_link()))
        self.assertEqual([nxt], [e["req_id"] for e in d.events(event="remote_request")[remote:]], how)
        self.assertEqual([], self.ended_requests(request, since), "requests for the ended session (%s)" % how)
        self.assertTrue(d.command({"cmd": "state"})["joined"], "the next client's session ended (%s)" % how)
        self.assertEqual(None, d.console.poll(), "the console ended")

    def test_retry_after_an_end(self):
        self.in_demos_of_their_own(("turned away", "ended in order"), self.retry_after_end)


class ServerEndAcrossOutages(EndedAcrossChatOutage):
    """The chat server ends the URL session; then the chat's connections are cut and come back,
    and the hub is lost and back: the console asks for no channel of the ended session. Handed
    over anew (a second console passes it a URL), the client is viewed again."""

    def test_server_end_across_outages(self):
        d = self.demo
        self.view_client()
        mark, since, gends = len(self.console_log()), len(self.hub_requests()), self.gends()
        d.command({"cmd": "emit", "path": "/chat/socket.io/", "event": "session_status",
                   "args": [{"_": "session_status", "client_id": int(demo_module.CLIENT), "status": "end"}]})
        wait_for(lambda: self.gends() > gends, 30, what="the end of the channel to the client's node")

        # The chat server tells what it knew (the node online, the request allowed) each time the
        # chat logs in again.
        statuses = lambda: len(self.lines_since(mark, '"_":"status_changed"'))
        before = statuses()
        self.cut_until_noticed(mark)
        d.uncut_chat()
        wait_for(lambda: statuses() > before, 60, what="the chat back with the request's status")
        before = statuses()
        d.kill_hub()
        d.restart_hub()
        wait_for(lambda: statuses() > before, 90, what="the chat logged in again after the hub's outage")

        # Handed over anew with a request of its own: viewed again.
        again = "req-2101-again"
        url = "kestrune://?token=%s&request_id=%s&client_id=%s&client_nid=%s" % (
            demo_module.TOKEN, again, demo_module.CLIENT, demo_module.CLIENT_NODE)
        used = len(d.hub_frames("chan_use"))
        handover = subprocess.run([d.program, url], env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=60 * demo_module.SLOWDOWN)
        self.assertEqual(0, handover.returncode, handover.stderr.decode(errors="replace")[-2000:])
        wait_for(lambda: [f for f in self.hub_requests()[since:] if f.get("req_id") in (again, demo_module.REQUEST)],
                 60, what="the request of the session handed over anew")
        self.assertEqual([], self.ended_requests(demo_module.REQUEST, since), "requests for the ended session")
        self.wait_channel_again(used)
        d.repaint(0, 3, (0xE0, 0x40, 0x90))
        self.wait_shot("viewed-again", lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the client's monitor A in the remote view again")
        self.assertEqual([], self.ended_requests(demo_module.REQUEST, since), "requests for the ended session")


class SessionAgainRightAfterItsEnd(EndedAcrossChatOutage):
    """The chat server ends the URL session and the session is handed over anew for the same
    client right away, while the ended group's channel still waits for its stop (the demo's hub
    never stops it: the console closes it a second after the end): the new session asks the hub
    with a request of its own, and the client is viewed again."""

    def test_session_handed_over_right_after_its_end(self):
        d = self.demo
        self.view_client()
        since, gends, used = len(self.hub_requests()), self.gends(), len(d.hub_frames("chan_use"))
        again = "req-2101-again"
        url = "kestrune://?token=%s&request_id=%s&client_id=%s&client_nid=%s" % (
            demo_module.TOKEN, again, demo_module.CLIENT, demo_module.CLIENT_NODE)
        asked = lambda request: [f for f in self.hub_requests()[since:] if f.get("req_id") == request]
        status = lambda word: d.command({"cmd": "emit", "path": "/chat/socket.io/", "event": "session_status",
                                         "args": [{"_": "session_status", "client_id": int(demo_module.CLIENT),
                                                   "status": word}]})
        status("end")
        wait_for(lambda: self.gends() > gends, 30, what="the end of the channel to the client's node")
        handover = subprocess.run([d.program, url], env=d.env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=60 * demo_module.SLOWDOWN)
        self.assertEqual(0, handover.returncode, handover.stderr.decode(errors="replace")[-2000:])
        wait_for(lambda: asked(again), 60, what="the request of the session handed over anew")
        self.assertEqual(["uchannel_open"], [f["_"] for f in asked(again)][:1],
                         "the new session's first request to the hub")
        self.assertEqual([], asked(demo_module.REQUEST), "requests for the ended session")
        # The chat server says that the client's new session has begun.
        status("start")
        self.wait_channel_again(used)
        d.repaint(0, 3, (0xE0, 0x40, 0x90))
        self.wait_shot("viewed-again", lambda s: self.shows_blocks(s, 0), timeout=40,
                       what="the client's monitor A in the remote view again")
        self.assertEqual([], asked(demo_module.REQUEST), "requests for the ended session")


class Unread(ConsoleTest):
    def test_unread_and_attention(self):
        self.reach_timeline()
        shot = self.shot("pane-shown")
        button = self.chat_button(shot, (CHAT_SHOWN,))
        self.assertIsNotNone(button, "no chat button (checked picture) at the toolbar's right end")
        self.click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        hidden = self.wait_shot("pane-hidden", lambda s: self.toolbar_shown(s) and not self.pane_edge(s) and
                                self.chat_button(s, (CHAT_HIDDEN,)) is not None, what="the pane hidden")
        self.assertIsNone(self.chat_button(hidden, (RED,)))

        # Another window takes the focus; then the client writes.
        self.demo.start("xmessage", ["xmessage", "-geometry", "300x100+20+20", "another window"])
        other_wid = wait_for(lambda: self.demo.x(["xdotool", "search", "--onlyvisible", "--class", "Xmessage"],
                                                 check=False).split(), 20, what="another window")[0]
        self.demo.x(["xdotool", "windowactivate", "--sync", other_wid], check=False)
        self.click(100, 50)  # into its text: the focus moves there as a person's click moves it
        wait_for(lambda: self.demo.x(["xdotool", "getwindowfocus"], check=False).strip() == other_wid, 10,
                 what="the focus in the other window")
        self.demo.command({"cmd": "client_says", "text": "Are you still there?"})

        # The console asks for attention for three seconds: watched from the moment the client
        # wrote.
        def demands_attention():
            state = self.demo.x(["xprop", "-id", self.wid, "_NET_WM_STATE", "WM_HINTS"], check=False)
            return "_NET_WM_STATE_DEMANDS_ATTENTION" in state or "urgency hint" in state.lower()
        wait_for(demands_attention, 10, 0.02, what="the console demanding attention")
        self.wait_shot("unread", lambda s: self.chat_button(s, (RED,)) is not None, what="the unread picture")


class ChatServerRestart(ConsoleTest):
    def test_chat_server_killed_and_back(self):
        self.reach_timeline()
        self.demo.kill_chat()
        # The offline page ("Connection failed") takes the whole window: no toolbar, no pane.
        self.wait_shot("offline", lambda s: not self.toolbar_shown(s) and not self.pane_edge(s),
                       what="the offline state page")
        self.demo.restart_chat()
        self.wait_event("get_history")
        self.wait_shot("back", self.timeline_shown, what="the timeline again")
        self.assertEqual(None, self.demo.console.poll(), "the console ended")


class QuickConnect(ConsoleTest):
    def test_quick_connect(self):
        self.open_console(None)
        self.wait_event("create_client", path="/ws/socket.io/")
        x0, y0, x1, y1 = self.box()

        def copy_button(s):
            # The page's gradient starts with #27C1B6 right below the menu bar, and the card's
            # "Copy link" button is a band of that colour in the window's middle.
            top = [s.at(x, y) for x in range(x0 + 20, x1 - 20, 50) for y in range(y0, y0 + self.px(60))]
            if not any(near(p, QUICK_TOP, 6) for p in top):
                return None
            return s.band(QUICK_TOP, (x0 + (x1 - x0) // 4, y0 + (y1 - y0) // 3, x1 - (x1 - x0) // 4, y1), self.px(200))
        shot = self.wait_shot("share-page", copy_button, what="the share page")
        button = copy_button(shot)
        links = self.demo.command({"cmd": "state"})["links"]
        self.assertEqual(1, len(links))

        self.click((button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        clipboard = wait_for(lambda: self.demo.x(["xclip", "-o", "-selection", "clipboard"], check=False).strip(),
                             10, what="the link on the clipboard")
        self.assertEqual(links[0], clipboard)

        # The console waits in the chat for that client; the client joins: the chat pane comes.
        hello = self.wait_event("hello")[0]
        self.assertEqual(1309, hello["client_id"])
        self.demo.command({"cmd": "join"})
        self.wait_event("remote_request")
        self.wait_shot("client-joined", self.timeline_shown, what="the chat pane with the quick client's row")


class InvalidParam(ConsoleTest):
    def test_invalid_param(self):
        self.open_console(demo_module.INVALID_URL)
        shot = self.wait_shot("invalid-param", lambda s: s.count(RED, self.box(), 6) > self.px(self.px(300)),
                              what="the state page's error icon")
        self.assertFalse(self.toolbar_shown(shot))
        self.assertEqual([], self.demo.hub_frames("login"), "a rejected URL logged in")
        # "Open web account".
        button = self.state_page_button(shot)
        self.assertIsNotNone(button, "no button below the error text")
        self.click(*button)
        opened = wait_for(self.demo.browser_log, 15, what="the browser")
        self.assertEqual(1, len(opened))
        self.assertRegex(opened[0], r"^https://[^/]+/account$")


class ScaleTwo(ConsoleTest):
    """The same conversation on a 1280×800 screen and at QT_SCALE_FACTOR=2 on 2560×1600."""
    screen = (1280, 800)

    def ink_rows(self, shot):
        """Rows of the message list that carry text or pictures, in unscaled pixels above its
        bottom (the list keeps its end in view; the title bar, not scaled, makes the window's
        inside a little taller at scale 2)."""
        x0, y0, x1, y1 = self.list_box()
        return {(y1 - y) // self.scale for y in self.inked(shot)}

    def test_scale_two(self):
        single = self.reach_timeline()
        rows = self.ink_rows(single)
        self.assertEqual(0, self.demo.close_console())

        self.scale, self.screen = 2, (2560, 1600)  # for this object's helpers from here on
        self.demo = self.start_demo()
        double = self.reach_timeline()
        # The pane is 2 × 368 pixels wide (checked by reach_timeline), the chat button twice its
        # picture's size, and the rows lie where the unscaled rows lie, at twice the pixels.
        button = self.chat_button(double, (CHAT_SHOWN,))
        self.assertIsNotNone(button)
        self.assertGreaterEqual(button[2] - button[0], 2 * 30)
        doubled = self.ink_rows(double)
        near_rows = sum(1 for y in doubled if set(range(y - 2, y + 3)) & rows)
        self.assertGreater(len(rows), 20)
        self.assertGreaterEqual(near_rows, 0.85 * len(doubled),
                                "the rows at scale 2 do not lie where they lie at scale 1")
        self.assertGreaterEqual(len(doubled), 0.85 * len(rows))


class CloseAndRestore(ConsoleTest):
    def test_close_in_order_and_restore_geometry(self):
        self.reach_timeline()
        d = self.demo
        socket = d.path("home", ".Kestrune", "Operator", ".ks-op.sock")
        self.assertTrue(os.path.exists(socket), "no hand-over socket")

        # Out of the first run's maximised state (a double click on the title bar), then a
        # place and size of our own.
        maximised = self.box()
        x0, y0, x1, y1 = maximised
        self.demo.x(["xdotool", "mousemove", "--sync", str((x0 + x1) // 2), str(max(y0 - 8, 1)), "click",
                     "--repeat", "2", "--delay", "80", "1"], check=False)
        wait_for(lambda: self.box() != maximised, 30, 0.2, "the window out of its maximised state")
        d.x(["xdotool", "windowsize", "--sync", self.wid, "900", "640"], check=False)
        d.x(["xdotool", "windowmove", "--sync", self.wid, "140", "110"], check=False)
        placed = wait_for(lambda: self.box() if self.box()[2:] != maximised[2:] and
                          self.box()[2] - self.box()[0] == 900 else None, 30, 0.2, "the window at its new size")
        self.shot("placed")
        self.assertEqual(0, d.close_console(), "Ctrl+Q did not end the console with status 0")
        self.assertFalse(os.path.exists(socket), "the socket file stayed")
        # A clean start, a session and a clean exit: nothing went wrong, and the log says so.
        self.assertEqual([], self.error_lines())
        self.assertEqual(b"", subprocess.run(["grep", "-v", "^[0-9]\\{8\\}\\.", d.path("console.log")],
                                             capture_output=True).stdout.strip(),
                         "standard error holds lines that are not the log's")

        self.open_console()
        again = wait_for(lambda: self.box() if abs(self.box()[0] - placed[0]) <= 12 else None, 20,
                         what="the window in its old place")
        self.shot("restored")
        for a, b in zip(placed, again):
            self.assertLessEqual(abs(a - b), 12, "geometry %s came back as %s" % (placed, again))


class DemoSetup(unittest.TestCase):
    """The demo's own set-up and tear-down, without the console."""

    def test_setup_and_teardown(self):
        d = Demo(OPTIONS.build, xvfb=True, chatter=0, join_after=0, log=lambda text: None)
        with d:
            folder = d.dir
            pids = [p.pid for p in d.processes.values()]
            self.assertEqual({"xvfb", "dbus", "openbox", "hub", "chat"}, set(d.processes))
            # Every certificate verified against the run's authority: the servers answer TLS
            # for localhost under it, and not under the system's authorities.
            for port in (d.hub_port, d.chat_port, d.backend_port):
                out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername",
                                      "localhost", "-verify_return_error", "-CAfile", d.env["SSL_CERT_FILE"]],
                                     input=b"", capture_output=True, timeout=20)
                self.assertIn(b"Verify return code: 0 (ok)", out.stdout)
            # The settings the console reads, in both stores.
            for store in (d.path("etc", "Kestrune", "Operator"), d.path("home", ".Kestrune", "Operator")):
                with open(os.path.join(store, "main.conf")) as f:
                    text = f.read()
                self.assertIn('"hub_port": "%d"' % d.hub_port, text)
                self.assertIn('"qc_backend_host": "https://localhost:%d"' % d.backend_port, text)
            # The fake browser takes https links from the desktop's opener, inside the folder.
            d.x(["xdg-open", "https://localhost/account"])
            self.assertEqual(["https://localhost/account"], wait_for(d.browser_log, 10, what="the fake browser"))
            # The chat server plays its part and can be ended and started again on its port.
            self.assertTrue(d.command({"cmd": "state"})["ok"])
            port = d.chat_port
            d.kill_chat()
            self.assertEqual(port, d.restart_chat())
            pids.append(d.processes["chat"].pid)
        self.assertFalse(os.path.exists(folder))
        for pid in pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid), "process %d outlived the demo" % pid)


class DemoEndings(unittest.TestCase):
    """What the demo says at its end, as a run on a display and one under Xvfb both end."""

    def test_each_program_is_named_with_how_it_ended(self):
        said = []
        d = Demo(OPTIONS.build, xvfb=True, chatter=0, join_after=0, sharer=True, log=said.append)
        with d:
            d.start_console(demo_module.URL)
            d.window()
            ended = {"console": d.console.pid, "sharing node": d.processes["sharer"].pid}
        self.assertEqual([], d.faults)
        for name, pid in ended.items():
            self.assertIn("%s (pid %d) ended with status 0" % (name, pid), said)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("test")
    OPTIONS = parser.parse_args()
    names = {
        "demo_setup": "DemoSetup.test_setup_and_teardown",
        "demo_endings": "DemoEndings.test_each_program_is_named_with_how_it_ended",
        "url_session": "UrlSession.test_url_session",
        "unread": "Unread.test_unread_and_attention",
        "remote_view": "RemoteView.test_remote_view",
        "hub_restart": "HubRestart.test_hub_killed_and_back",
        "hub_outages": "HubOutages.test_thirty_hub_outages_keep_memory_flat",
        "chat_restart": "ChatServerRestart.test_chat_server_killed_and_back",
        "quick_connect": "QuickConnect.test_quick_connect",
        "quick_again": "QuickConnectAgain.test_end_continue_and_join",
        "invalid_param": "InvalidParam.test_invalid_param",
        "scale_two": "ScaleTwo.test_scale_two",
        "close_restore": "CloseAndRestore.test_close_in_order_and_restore_geometry",
        "close_url_session": "CloseUrlSession.test_close_url_session",
        "close_quick_session": "CloseQuickSession.test_close_quick_session",
        "quick_end_across_outage": "QuickEndAcrossChatOutage.test_end_around_a_chat_outage",
        "server_end_across_outages": "ServerEndAcrossOutages.test_server_end_across_outages",
        "session_again_after_end": "SessionAgainRightAfterItsEnd.test_session_handed_over_right_after_its_end",
        "quick_end_after_orderly_close": "QuickEndAfterOrderlyClose.test_end_after_an_orderly_close",
        "quick_backend_back_first": "QuickBackendBackFirst.test_backend_back_before_the_chat",
        "quick_wait_after_orderly_close": "QuickWaitingAfterOrderlyClose.test_fresh_link_after_an_orderly_close",
        "url_session_through_backend_blips": "UrlSessionThroughBackendBlips.test_url_session_through_backend_blips",
        "quick_retry_after_end": "QuickRetryAfterEnd.test_retry_after_an_end",
        "keyboard_after_leaves": "GrabFollowsPointer.test_keyboard_after_leaves",
        "keyboard_after_reactivation": "GrabFollowsPointer.test_keyboard_after_reactivation",
        "sharer_restarts": "SharerLostAndBack.test_sharer_restarted_ten_times",
        "peer_channel_drop": "SharerLostAndBack.test_peer_channel_dropped_for_a_minute",
    }
    suite = unittest.defaultTestLoader.loadTestsFromName(names[OPTIONS.test], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
