#!/usr/bin/python3
"""Socket.IO test server (python-socketio on aiohttp) for the client tests.

Serves TLS on 127.0.0.1 at the chat path "/chat/socket.io/" and the quick-connect backend path
"/ws/socket.io/". Prints "READY <port>" once listening. Every connect, disconnect, received
event and acknowledgement is appended to the events file as one JSON line:
  {"path": "/chat/socket.io/", "sid": "...", "kind": "event", "event": "hello", "args": [...]}
with kind one of connect, refused, disconnect, event, ack. Binary values appear as {"$bin": base64}.

Commands arrive on standard input, one JSON object a line, and each is answered on standard
output with one JSON line ({"ok": true, ...} or {"ok": false, "error": "..."}):
  {"cmd": "emit", "path": P, "event": E, "args": [...], "sid": S?, "ack": bool?}
      emits to S (default: every client on P); with "ack" the client's acknowledgement is
      recorded as kind "ack".
  {"cmd": "reply", "path": P, "event": E, "reply_event": R?, "args": [...]}
      from now on answers every E from a client with R (default E) and these arguments;
      "args": null removes the rule.
  {"cmd": "disconnect", "path": P, "sid": S?}   ends the namespace of S (default: everyone).
  {"cmd": "mute_pings", "path": P, "sid": S?, "on": bool}
      stops (or resumes) sending Engine.IO pings to S (default: everyone on P).
  {"cmd": "refuse", "path": P, "on": bool}      refuses (or accepts again) new clients on P.
  {"cmd": "cut", "path": P, "on": bool}
      an outage of P alone: the connections that came for P are aborted (reset, as a network
      outage does) and new requests on P are answered 503 until "on": false.
  {"cmd": "deaf", "path": P, "on": bool}
      the connections on P now go silent: whatever they send is dropped unrecorded and
      unanswered, as on a connection that died without a word (with "on": false, heard again).
  {"cmd": "clients", "path": P}                 answers {"ok": true, "sids": [...]}.
  {"cmd": "raw", "path": P, "text": T, "binaries": [N, ...]?, "sid": S?}
      sends T as it stands as one Socket.IO packet (an Engine.IO message), followed by binary
      messages of N zero bytes each, to S (default: every client on P).
  {"cmd": "close_session", "path": P, "sid": S?}
      ends the Engine.IO session of S (default: everyone) with a close packet.
Arguments use the same {"$bin": base64} form for binary values.

With --backend-port N the server also listens on port N (0: any free one), named on a line
"BACKEND <port>" before the READY line, so that a test can cut one port and not the other.

With --replies FILE the server starts with the "reply" rules of that file (a JSON list of "reply"
commands), so that a server started again answers as the one before from its first event.

With --scenario FILE the server also plays the conversation of that file (see sio_scenario.py,
which adds its own commands); --join-after and --chatter override the file's delays.
"""

import argparse
import asyncio
import base64
import json
import socket
import ssl
import sys

import socketio
from aiohttp import web
from engineio import packet as eio_packet

PATHS = ("/chat/socket.io/", "/ws/socket.io/")


def to_wire(value):
    if isinstance(value, dict):
        if set(value.keys()) == {"$bin"}:
            return base64.b64decode(value["$bin"])
        return {k: to_wire(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_wire(v) for v in value]
    return value


def to_record(value):
    if isinstance(value, (bytes, bytearray)):
        return {"$bin": base64.b64encode(bytes(value)).decode()}
    if isinstance(value, dict):
        return {k: to_record(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_record(v) for v in value]
    return value


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, record):
        self.file.write(json.dumps(record) + "\n")
        self.file.flush()


class Endpoint:
    def __init__(self, app, path, recorder, ping_interval, ping_timeout):
        self.path = path
        self.scenario = None
        self.recorder = recorder
        self.replies = {}
        self.muted = set()
        self.mute_all = False
        self.refuse = False
        self.deaf = set()
        self.cut = False
        self.transports = set()  # the connections of requests for this path
        self.sio = socketio.AsyncServer(async_mode="aiohttp", ping_interval=ping_interval,
                                        ping_timeout=ping_timeout, logger=False,
                                        engineio_logger=False, cors_allowed_origins=[])
        self.sio.attach(app, socketio_path=path.strip("/"))
        self.sids = []
        self.sio.on("connect", self.on_connect)
        self.sio.on("disconnect", self.on_disconnect)
        self.sio.on("*", self.on_any)

    def record(self, sid, kind, event=None, args=None):
        entry = {"path": self.path, "sid": sid, "kind": kind}
        if event is not None:
            entry["event"] = event
        if args is not None:
            entry["args"] = to_record(list(args))
        self.recorder.write(entry)

    async def on_connect(self, sid, environ, auth=None):
        if self.refuse:
            self.record(sid, "refused")
            return False
        self.sids.append(sid)
        self.patch_pings(sid)
        self.record(sid, "connect")

    async def on_disconnect(self, sid):
        if sid in self.sids:
            self.sids.remove(sid)
        self.record(sid, "disconnect")
        if self.scenario:
            await self.scenario.on_disconnect(self.path, sid)

    async def on_any(self, event, sid, *args):
        if sid in self.deaf:
            return
        self.record(sid, "event", event, args)
        rule = self.replies.get(event)
        if rule is not None:
            await self.sio.emit(rule[0], tuple(to_wire(rule[1])), to=sid)
        elif self.scenario:
            await self.scenario.on_event(self.path, sid, event, args)

    def eio_socket(self, sid):
        eio_sid = self.sio.manager.eio_sid_from_sid(sid, "/")
        return self.sio.eio.sockets.get(eio_sid) if eio_sid else None

    def patch_pings(self, sid):
        sock = self.eio_socket(sid)
        if sock is None:
            return
        original = sock.send
        endpoint = self

        async def send(pkt):
            if pkt.packet_type == eio_packet.PING and (endpoint.mute_all or sid in endpoint.muted):
                sock.last_ping = None
                return
            await original(pkt)

        sock.send = send

    def targets(self, command):
        sid = command.get("sid")
        return [sid] if sid else list(self.sids)

    async def run(self, command):
        cmd = command["cmd"]
        if cmd == "emit":
            args = tuple(to_wire(command.get("args", [])))
            for sid in self.targets(command):
                callback = None
                if command.get("ack"):
                    def callback(*reply, sid=sid, event=command["event"]):
                        self.record(sid, "ack", event, reply)
                await self.sio.emit(command["event"], args, to=sid, callback=callback)
            return {}
        if cmd == "reply":
            if command.get("args") is None:
                self.replies.pop(command["event"], None)
            else:
                self.replies[command["event"]] = (command.get("reply_event", command["event"]),
                                                  command["args"])
            return {}
        if cmd == "disconnect":
            for sid in self.targets(command):
                await self.sio.disconnect(sid)
            return {}
        if cmd == "mute_pings":
            on = bool(command.get("on", True))
            if command.get("sid"):
                (self.muted.add if on else self.muted.discard)(command["sid"])
            else:
                self.mute_all = on
                if not on:
                    self.muted.clear()
            return {}
        if cmd == "refuse":
            self.refuse = bool(command.get("on", True))
            return {}
        if cmd == "cut":
            self.cut = bool(command.get("on", True))
            if self.cut:
                for transport in self.transports:
                    transport.abort()
                self.transports.clear()
            return {}
        if cmd == "deaf":
            self.deaf = set(self.sids) if command.get("on", True) else set()
            return {}
        if cmd == "raw":
            for sid in self.targets(command):
                eio_sid = self.sio.manager.eio_sid_from_sid(sid, "/")
                await self.sio.eio.send(eio_sid, command["text"])
                for size in command.get("binaries", []):
                    await self.sio.eio.send(eio_sid, bytes(size))
            return {}
        if cmd == "close_session":
            for sid in self.targets(command):
                await self.sio.eio.disconnect(self.sio.manager.eio_sid_from_sid(sid, "/"))
            return {}
        if cmd == "clients":
            return {"sids": list(self.sids)}
        if self.scenario:
            return await self.scenario.command(command)
        raise ValueError("unknown command " + cmd)


async def serve(options):
    recorder = Recorder(options.events)
    endpoints = {}

    @web.middleware
    async def outage(request, handler):
        for path, endpoint in endpoints.items():
            if request.path.startswith(path):
                if endpoint.cut:
                    raise web.HTTPServiceUnavailable()
                if request.transport is not None:
                    endpoint.transports = {t for t in endpoint.transports if not t.is_closing()}
                    endpoint.transports.add(request.transport)
        return await handler(request)

    app = web.Application(middlewares=[outage])
    endpoints.update({p: Endpoint(app, p, recorder, options.ping_interval, options.ping_timeout)
                      for p in PATHS})

    if options.replies:
        with open(options.replies) as f:
            for rule in json.load(f):
                await endpoints[rule.get("path", PATHS[0])].run(dict(rule, cmd="reply"))

    if options.scenario:
        from sio_scenario import Scenario
        scenario = Scenario(options.scenario, endpoints, app, options)
        for endpoint in endpoints.values():
            endpoint.scenario = scenario

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.cert, options.key)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", options.port))
    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    site = web.SockSite(runner, sock, ssl_context=context, shutdown_timeout=0.5)
    await site.start()
    if options.backend_port is not None:
        second = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        second.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        second.bind(("127.0.0.1", options.backend_port))
        await web.SockSite(runner, second, ssl_context=context, shutdown_timeout=0.5).start()
        print("BACKEND %d" % second.getsockname()[1], flush=True)
    if options.scenario:
        scenario.port = sock.getsockname()[1]
    print("READY %d" % sock.getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            endpoint = endpoints[command.get("path", PATHS[0])]
            answer = await endpoint.run(command)
            answer["ok"] = True
        except Exception as error:  # reported to the test, which fails on it
            answer = {"ok": False, "error": repr(error)}
        print(json.dumps(answer), flush=True)
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--backend-port", type=int)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--events", required=True)
    parser.add_argument("--ping-interval", type=float, default=25)
    parser.add_argument("--ping-timeout", type=float, default=20)
    parser.add_argument("--replies")
    parser.add_argument("--scenario")
    parser.add_argument("--join-after", type=float)
    parser.add_argument("--chatter", type=float)
    options = parser.parse_args()
    asyncio.run(serve(options))


if __name__ == "__main__":
    main()
