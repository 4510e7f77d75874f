#!/usr/bin/python3
"""A stand-in for the desktop portal on a private session bus, for tests.

Owns org.freedesktop.portal.Desktop and serves, at /org/freedesktop/portal/desktop, the
RemoteDesktop, ScreenCast, Clipboard and GlobalShortcuts interfaces together with the Request and Session objects
they create. Every Response is sent to the caller alone. The script (first argument, JSON) sets,
per method, the Response code ("code"; with "code_after": n only from the n+1st call on, and
with "code_times": m for m calls only), a D-Bus error instead of a reply ("error"; with
"error_after": n only from the n+1st call on, and with "error_times": m for m calls only), a Response
held back until Release ("hold"; with "hold_times": m for the first m calls only), a whole answer
(reply and Response, or the error) of the first n calls held back until Release ("hold_call": n) or, for SelectionWrite, a reader closed at once ("close"), the RemoteDesktop version ("rd_version"), the streams of the
Start response ("streams": [node, left, top, width, height], without position when left is null)
and the devices it grants ("devices", default 7).

A control interface (ks.PortalStandin at /ks/standin) lets the test read the record of every call
(Calls, JSON), set what SelectionRead hands out (SetContent, or SetLargeContent for that many bytes), emit the clipboard signals and the shortcut signals (EmitShortcut), release held
Responses and answers (Release, the oldest held answer first) and send a Response of its own to
any request path (Respond: destination, path, code; empty results). Prints "ready" once the name is owned.
"""

import base64
import json
import os
import socket
import sys
import threading

from gi.repository import Gio, GLib

DESKTOP = "/org/freedesktop/portal/desktop"

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxis"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Clipboard">
    <method name="RequestClipboard"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="SetSelection"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <method name="SelectionRead"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <method name="SelectionWrite"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="h" direction="out"/></method>
    <method name="SelectionWriteDone"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <signal name="SelectionOwnerChanged"><arg type="o"/><arg type="a{sv}"/></signal>
    <signal name="SelectionTransfer"><arg type="o"/><arg type="s"/><arg type="u"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REQUEST_XML = """
<node>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>
"""

CONTROL_XML = """
<node>
  <interface name="ks.PortalStandin">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Ping"/>
    <method name="SetContent"><arg type="ay" direction="in"/><arg type="b" direction="in"/></method>
    <method name="SetLargeContent"><arg type="t" direction="in"/></method>
    <method name="EmitOwnerChanged"><arg type="s" direction="in"/></method>
    <method name="EmitTransfer"><arg type="s" direction="in"/><arg type="u" direction="in"/></method>
    <method name="Release"><arg type="s" direction="in"/></method>
    <method name="Respond"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="in"/></method>
    <method name="EmitShortcut"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="t" direction="in"/></method>
  </interface>
</node>
"""

script = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
steps = script.get("steps", {})
versions = {
    "org.freedesktop.portal.RemoteDesktop": script.get("rd_version", 2),
    "org.freedesktop.portal.ScreenCast": 4,
    "org.freedesktop.portal.Clipboard": 1,
    "org.freedesktop.portal.GlobalShortcuts": 1,
}

lock = threading.Lock()
calls = []
held = {}          # method -> (sender, path, code, results)
held_calls = {}    # method -> answers (functions) of calls held back, oldest first
answered = {}      # method -> how often it was called
content = {"data": b"", "close": True, "size": None}
open_writers = []  # write ends kept open on purpose
session = {"owner": None, "path": None}
conn = None
request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML)


def record(entry):
    with lock:
        calls.append(entry)


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def sender_form(sender):
    return sender[1:].replace(".", "_")


def on_handle_call(connection, sender, path, interface, method, parameters, invocation):
    record({"iface": interface.rsplit(".", 1)[-1], "method": method, "path": path, "sender": sender})
    invocation.return_value(None)


def export_handle(path):
    for iface in request_info.interfaces:
        try:
            conn.register_object(path, iface, on_handle_call, None, None)
        except GLib.Error:
            pass


def respond(sender, path, code, results):
    conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                     GLib.Variant("(ua{sv})", (code, results)))


def failing(method, step):
    """Counts the call; true when the script answers this one with its D-Bus error."""
    answered[method] = answered.get(method, 0) + 1
    after = step.get("error_after", 0)
    return ("error" in step and answered[method] > after and
            ("error_times" not in step or answered[method] <= after + step["error_times"]))


def request(invocation, sender, method, options, results):
    """Answers a method that replies with a request handle, then sends its Response; what the
    script says for the call is decided when it comes, also for an answer held back."""
    step = steps.get(method, {})
    fails = failing(method, step)
    n = answered[method]

    def answer():
        if fails:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", step["error"])
            return
        path = "%s/request/%s/%s" % (DESKTOP, sender_form(sender), options.get("handle_token", "t"))
        export_handle(path)
        invocation.return_value(GLib.Variant("(o)", (path,)))
        code = step.get("code", 0)
        after = step.get("code_after", 0)
        if n <= after or ("code_times" in step and n > after + step["code_times"]):
            code = 0
        if step.get("hold") and n <= step.get("hold_times", n):
            held[method] = (sender, path, code, results)
        else:
            respond(sender, path, code, results)

    if n <= step.get("hold_call", 0):
        held_calls.setdefault(method, []).append(answer)
    else:
        answer()


def start_results():
    results = {}
    if versions["org.freedesktop.portal.RemoteDesktop"] > 1:
        results["restore_token"] = GLib.Variant("s", "standin-restore-token")
    streams = []
    for node, left, top, width, height in script.get("streams", []):
        props = {"size": GLib.Variant("(ii)", (width, height))}
        if left is not None:
            props["position"] = GLib.Variant("(ii)", (left, top))
        streams.append((node, props))
    results["streams"] = GLib.Variant("a(ua{sv})", streams)
    results["devices"] = GLib.Variant("u", script.get("devices", 7))
    return results


def reply_fd(invocation, fd):
    fds = Gio.UnixFDList.new()
    index = fds.append(fd)
    os.close(fd)
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)


def feed(fd, data, close, size=None):
    try:
        block = b"x" * 65536
        while size:  # size bytes made on the way rather than held
            n = os.write(fd, block[:min(size, len(block))])
            size -= n
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
    except OSError:
        close = True
    if close:
        os.close(fd)
    else:
        open_writers.append(fd)


def drain(fd, serial):
    chunks = []
    while True:
        block = os.read(fd, 65536)
        if not block:
            break
        chunks.append(block)
    os.close(fd)
    record({"method": "written", "serial": serial, "data": base64.b64encode(b"".join(chunks)).decode()})


def on_portal_call(connection, sender, path, interface, method, parameters, invocation):
    args = parameters.unpack()
    record({"iface": interface.rsplit(".", 1)[-1], "method": method, "path": path, "sender": sender,
            "args": plain(list(args))})
    step = steps.get(method, {})
    if method == "CreateSession":
        options = args[0]
        handle = "%s/session/%s/%s" % (DESKTOP, sender_form(sender), options.get("session_handle_token", "s"))
        export_handle(handle)
        session["owner"], session["path"] = sender, handle
        request(invocation, sender, method, options, {"session_handle": GLib.Variant("s", handle)})
    elif method in ("SelectDevices", "SelectSources"):
        request(invocation, sender, method, args[1], {})
    elif method == "Start":
        request(invocation, sender, method, args[2], start_results())
    elif method == "BindShortcuts":
        request(invocation, sender, method, args[3], {})
    elif failing(method, step):
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", step["error"])
    elif method == "OpenPipeWireRemote":
        if script.get("pipewire") == "silent":  # a socket whose far end never answers
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            open_writers.append(ours.detach())
            reply_fd(invocation, theirs.detach())
        else:
            r, w = os.pipe()
            open_writers.append(w)
            reply_fd(invocation, r)
    elif method == "SelectionRead":
        r, w = os.pipe()
        reply_fd(invocation, r)
        threading.Thread(target=feed, args=(w, content["data"], content["close"], content["size"]), daemon=True).start()
    elif method == "SelectionWrite":
        r, w = os.pipe()
        reply_fd(invocation, w)
        if step.get("close"):  # a reader that goes away at once
            os.close(r)
        else:
            threading.Thread(target=drain, args=(r, args[1]), daemon=True).start()
    else:
        invocation.return_value(None)


def on_portal_property(connection, sender, path, interface, name):
    return GLib.Variant("u", versions[interface])


def on_control_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "SetContent":
        # The bytes straight from the message: unpack() makes a Python object of each byte, which
        # for a megabyte takes minutes on a busy machine and outlasts the caller's time-out.
        data = parameters.get_child_value(0).get_data_as_bytes().get_data()
        content["data"], content["close"], content["size"] = bytes(data), parameters.get_child_value(1).get_boolean(), None
        invocation.return_value(None)
        return
    args = parameters.unpack()
    if method == "Calls":
        with lock:
            text = json.dumps(calls)
        invocation.return_value(GLib.Variant("(s)", (text,)))
        return
    if method == "SetLargeContent":
        content["data"], content["close"], content["size"] = b"", True, args[0]
    elif method == "EmitOwnerChanged":
        owner_change = json.loads(args[0])
        options = {}
        if "session_is_owner" in owner_change:
            options["session_is_owner"] = GLib.Variant("b", owner_change["session_is_owner"])
        if "mime_types" in owner_change:
            options["mime_types"] = GLib.Variant("(as)", (owner_change["mime_types"],))
        conn.emit_signal(session["owner"], DESKTOP, "org.freedesktop.portal.Clipboard", "SelectionOwnerChanged",
                         GLib.Variant("(oa{sv})", (session["path"], options)))
    elif method == "EmitTransfer":
        conn.emit_signal(session["owner"], DESKTOP, "org.freedesktop.portal.Clipboard", "SelectionTransfer",
                         GLib.Variant("(osu)", (session["path"], args[0], args[1])))
    elif method == "EmitShortcut":  # "Activated" or "Deactivated", shortcut id, time stamp
        conn.emit_signal(session["owner"], DESKTOP, "org.freedesktop.portal.GlobalShortcuts", args[0],
                         GLib.Variant("(osta{sv})", (session["path"], args[1], args[2], {})))
    elif method == "Release":
        if held_calls.get(args[0]):
            held_calls[args[0]].pop(0)()
        elif args[0] in held:
            respond(*held.pop(args[0]))
    elif method == "Respond":
        respond(args[0], args[1], args[2], {})
    invocation.return_value(None)


def on_bus(connection, name):
    global conn
    conn = connection
    portal = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
    for iface in portal.interfaces:
        connection.register_object(DESKTOP, iface, on_portal_call, on_portal_property, None)
    control = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML)
    connection.register_object("/ks/standin", control.interfaces[0], on_control_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("name lost", flush=True)
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
loop.run()
