"""A conversation played by sio_server.py (option --scenario FILE).

At "/chat/socket.io/" the server acts as the chat server of one support conversation: it
answers hello, get_client_info, get_history, get_nodes_info, send_msg (echoed as new_msg),
delete_msg (answered, then announced as msg_deleted), remote_request and end_session, reports
the client's request statuses, and lets the client write a message every few seconds. At
"/ws/socket.io/" it acts as the quick-connect backend (hello, create_company, create_client,
refresh_token); a console that then says hello in the chat for the quick-connect client sees
that client join some seconds later and allow the remote access the console asks for. Each
one-time link serves one client: the client who came through a link leaves when the console ends
the session or a newer link is given out, and only the newest link is opened by a client. The
pictures named in the file are drawn here and served over the same HTTPS port at
"/pictures/<name>".

Besides the commands of sio_server.py, the command input takes:
  {"cmd": "client_says", "text": T}   the client writes T in every ordinary conversation
                                      (with "quick": true, the quick-connect client instead).
  {"cmd": "chatter", "every": S}      the client's message every S seconds (0: never).
  {"cmd": "join"}                     the quick-connect client joins now.
  {"cmd": "state"}                    answers what the server knows: the conversation's messages
                                      {id: text}, the chats, whether the quick-connect client
                                      joined, the links given out.
"""

import asyncio
import json
import secrets
import struct
import time
import zlib
from datetime import datetime, timedelta

from aiohttp import web

CHAT = "/chat/socket.io/"
BACKEND = "/ws/socket.io/"


def png(width, height, pixel):
    """A PNG of RGBA pixels; pixel(x, y) gives (r, g, b, a)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def picture(look, size=96):
    """A person's silhouette (head and shoulders) or a square mark on a plain background."""
    bg = colour(look.get("background", "#777777"))
    fg = colour(look.get("figure", "#FFFFFF"))
    c = size / 2.0

    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        if look.get("shape") == "square":
            inside = abs(px - c) < size * 0.22 and abs(py - c) < size * 0.22
        else:
            head = (px - c) ** 2 + (py - size * 0.38) ** 2 < (size * 0.17) ** 2
            body = ((px - c) / (size * 0.32)) ** 2 + ((py - size * 0.92) / (size * 0.30)) ** 2 < 1
            inside = head or body
        return (*(fg if inside else bg), 255)

    return png(size, size, pixel)


def when(entry, start):
    """Unix time of a history entry."""
    day = datetime.fromtimestamp(start).replace(hour=0, minute=0, second=0, microsecond=0)
    if "ago" in entry:
        # "Minutes ago" (under an hour) means today's conversation: in the first hour of a day
        # the entries are pressed into the time since midnight, in their order, rather than
        # falling on the day before.
        midnight = day.timestamp()
        if start - 3600 < midnight:
            return int(midnight + (start - midnight) * (1 - entry["ago"] / 60.0))
        return int(start - 60 * entry["ago"])
    hour, minute = (int(v) for v in entry.get("at", "12:00").split(":"))
    return int((day + timedelta(days=entry.get("day", 0), hours=hour, minutes=minute)).timestamp())


class Scenario:
    def __init__(self, path, endpoints, app, options):
        with open(path, encoding="utf-8") as f:
            self.data = json.load(f)
        self.endpoints = endpoints
        self.port = 0
        self.start = time.time()
        self.next_id = 9000
        self.messages = {}  # message id -> text, of the conversation as it stands
        self.live = []      # messages written since the server started, for later history replies
        self.chats = {}     # chat sid -> {"client_id", "quick", "nid"}
        self.tokens = set()  # operator tokens issued by the backend
        self.links = []      # one-time client links given out, oldest first
        quick = self.data["quick"]
        self.join_after = options.join_after if options.join_after is not None else quick.get("join_after", 8)
        chatter = self.data.get("chatter", {})
        self.chatter_every = options.chatter if options.chatter is not None else chatter.get("every", 0)
        self.chatter_index = 0
        self.joined = False      # the client of the newest link is in the chat
        self.quick_request = ""  # the remote access the console asked of that client, and its state
        self.quick_rc = "not_requested"
        self.tasks = set()
        self.pictures = {name: picture(look) for name, look in self.data.get("pictures", {}).items()}
        app.router.add_get("/pictures/{name}", self.serve_picture)

    # Text with the run's values in place of {base} and {operator_nid}.
    def fill(self, value, nid=""):
        if isinstance(value, str):
            return value.replace("{base}", "https://localhost:%d" % self.port).replace("{operator_nid}", nid)
        if isinstance(value, dict):
            return {k: self.fill(v, nid) for k, v in value.items()}
        if isinstance(value, list):
            return [self.fill(v, nid) for v in value]
        return value

    async def serve_picture(self, request):
        data = self.pictures.get(request.match_info["name"])
        if data is None:
            raise web.HTTPNotFound()
        return web.Response(body=data, content_type="image/png")

    def spawn(self, coroutine):
        task = asyncio.get_running_loop().create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def new_id(self):
        self.next_id += 1
        return self.next_id

    @property
    def client(self):
        return self.data["client"]

    @property
    def quick(self):
        return self.data["quick"]

    async def emit(self, path, event, obj, sid):
        await self.endpoints[path].sio.emit(event, obj, to=sid)

    async def reply(self, path, event, request, sid, **members):
        obj = {"_": event, "_t": request.get("_t", ""), "_e": "ok"}
        obj.update(members)
        await self.emit(path, event, obj, sid)

    # --- chat server -------------------------------------------------------------------------

    def history(self, nid):
        entries = []
        client_id = self.client["client_id"]
        for entry in self.data.get("history", []):
            author = client_id if entry.get("author") == "client" else self.data["operator"]["user_id"]
            msg = self.fill(entry.get("msg", ""), nid)
            if not isinstance(msg, str):
                msg = json.dumps(msg)
            item = {"client_id": client_id, "type": entry["type"], "author_id": author,
                    "ts": when(entry, self.start), "msg": msg, "msg_id": self.new_id()}
            if "nid" in entry:
                item["nid"] = entry["nid"]
            if entry["type"] in ("msg", "bot", "demo_msg"):
                self.messages[item["msg_id"]] = msg
            entries.append(item)
        return entries + [m for m in self.live if m["msg_id"] in self.messages]

    def written(self, client_id, author_id, text, nid=None):
        """A new message of the conversation: kept for history replies, returned as new_msg."""
        message = {"client_id": client_id, "type": "msg", "author_id": author_id, "ts": int(time.time()),
                   "msg": text, "msg_id": self.new_id()}
        if nid is not None:
            message["nid"] = nid
        self.messages[message["msg_id"]] = text
        if client_id == self.client["client_id"]:
            self.live.append(message)
        return dict(message, _="new_msg")

    def nodes(self, chat):
        if chat["quick"]:
            return [dict(self.quick["node"], st="online", rc_status=self.quick_rc)] if self.joined else []
        return self.client["nodes"]

    async def on_chat(self, sid, event, request):
        chat = self.chats.setdefault(sid, {"client_id": 0, "quick": False, "nid": ""})
        if event == "hello":
            chat["client_id"] = request.get("client_id", 0)
            chat["quick"] = chat["client_id"] == self.quick["client_id"]
            chat["nid"] = str(request.get("nid", ""))
            operator = self.fill(self.data["operator"], chat["nid"])
            if chat["quick"]:
                operator["user_id"] = self.quick["operator_id"]
            await self.reply(CHAT, "hello", request, sid, **operator)
            if chat["quick"] and not self.joined and self.join_after > 0:
                self.spawn(self.join_later(self.join_after, len(self.links)))
        elif event == "get_client_info":
            name = self.quick["client_name"] if chat["quick"] else self.client["name"]
            await self.reply(CHAT, "get_client_info", request, sid, client_id=chat["client_id"], name=name,
                             nodes_info=self.nodes(chat))
            if not chat["quick"]:
                for report in self.client.get("statuses", []):
                    await self.emit(CHAT, "status_changed", {"_": "status_changed", "client_id": chat["client_id"],
                                                             "nid": report["nid"], "status": report["status"]}, sid)
        elif event == "get_history":
            messages = self.history(chat["nid"]) if request.get("client_id") == self.client["client_id"] else []
            await self.reply(CHAT, "get_history", request, sid, client_id=request.get("client_id", 0),
                             messages=messages)
            if not chat.get("chatting"):
                chat["chatting"] = True
                self.spawn(self.chatter(sid))
        elif event == "get_nodes_info":
            wanted = set(str(n) for n in request.get("nodes", []))
            found = [n for n in self.nodes(chat) if str(n["nid"]) in wanted]
            await self.reply(CHAT, "get_nodes_info", request, sid, nodes_info=found)
        elif event == "send_msg":
            await self.emit(CHAT, "new_msg", self.written(chat["client_id"], self.operator_id(chat),
                                                          request.get("msg", "")), sid)
        elif event == "delete_msg":
            ids = [i for i in request.get("msgs", []) if i in self.messages]
            for i in ids:
                del self.messages[i]
            await self.reply(CHAT, "delete_msg", request, sid)
            await self.emit(CHAT, "msg_deleted", {"_": "msg_deleted", "client_id": chat["client_id"], "msgs": ids},
                            sid)
        elif event == "remote_request":
            await self.reply(CHAT, "remote_request", request, sid)
            nid = request.get("nid", 0)
            await self.emit(CHAT, "status_changed", {"_": "status_changed", "client_id": chat["client_id"],
                                                     "nid": nid, "status": {request.get("req_id", ""): "pending"}},
                            sid)
            if chat["quick"] and self.joined:
                self.quick_request, self.quick_rc = request.get("req_id", ""), "pending"
                await self.node_changed(sid, "pending")
                self.spawn(self.grant_later(sid, request.get("req_id", ""), nid))
        elif event == "end_session":
            await self.emit(CHAT, "session_status", {"_": "session_status", "client_id": chat["client_id"],
                                                     "status": "end"}, sid)
            if chat["quick"]:
                # The one-time link is spent: its client is gone.
                await self.leave()

    def operator_id(self, chat):
        return self.quick["operator_id"] if chat["quick"] else self.data["operator"]["user_id"]

    async def node_changed(self, sid, rc_status):
        node = self.quick["node"]
        info = {k: v for k, v in node.items() if k not in ("nid", "client_id")}
        await self.emit(CHAT, "node_changed", {"_": "node_changed", "nid": node["nid"], "st": "online",
                                               "rc_status": rc_status, "client_id": node["client_id"],
                                               "info": info}, sid)

    async def client_says(self, text, quick=False):
        for sid, chat in list(self.chats.items()):
            if chat["quick"] != quick or chat["client_id"] == 0:
                continue
            nid = None if quick else self.data.get("chatter", {}).get("nid", 0)
            await self.emit(CHAT, "new_msg", self.written(chat["client_id"], chat["client_id"], text, nid), sid)

    async def chatter(self, sid):
        texts = self.data.get("chatter", {}).get("texts", [])
        while sid in self.chats and texts:
            await asyncio.sleep(self.chatter_every if self.chatter_every > 0 else 1)
            if self.chatter_every <= 0 or sid not in self.chats:
                continue
            text = texts[self.chatter_index % len(texts)]
            self.chatter_index += 1
            chat = self.chats[sid]
            await self.emit(CHAT, "new_msg", self.written(chat["client_id"], chat["client_id"], text,
                                                          self.data["chatter"].get("nid", 0)), sid)

    async def grant_later(self, sid, req_id, nid, seconds=1):
        """The quick-connect client allows the remote access asked for, a moment later."""
        await asyncio.sleep(seconds)
        if sid not in self.chats or not self.joined or self.quick_request != req_id:
            return
        self.quick_rc = "allowed"
        await self.emit(CHAT, "status_changed", {"_": "status_changed", "client_id": self.chats[sid]["client_id"],
                                                 "nid": nid, "status": {req_id: "allowed"}}, sid)
        await self.node_changed(sid, "allowed")

    async def join_later(self, seconds, links):
        """The client opens the newest link some seconds later, unless a newer one came meanwhile."""
        await asyncio.sleep(seconds)
        if len(self.links) == links:
            await self.join()

    async def join(self):
        """The quick-connect client opens the link: their node comes online in the chat."""
        if self.joined:
            return
        self.joined = True
        self.quick_request, self.quick_rc = "", "not_requested"
        for sid, chat in list(self.chats.items()):
            if chat["quick"]:
                await self.node_changed(sid, "not_requested")
        await self.client_says(self.quick["greeting"], quick=True)

    async def leave(self):
        """The quick-connect client leaves: their node goes offline in the chat."""
        if not self.joined:
            return
        self.joined = False
        self.quick_request, self.quick_rc = "", "not_requested"
        node = self.quick["node"]
        for sid, chat in list(self.chats.items()):
            if chat["quick"]:
                await self.emit(CHAT, "node_changed", {"_": "node_changed", "nid": node["nid"], "st": "offline",
                                                       "rc_status": "not_requested",
                                                       "client_id": node["client_id"]}, sid)

    # --- quick-connect backend ----------------------------------------------------------------

    def link(self):
        self.links.append(self.quick["link"] + secrets.token_urlsafe(12))
        return self.links[-1]

    async def on_backend(self, sid, event, request):
        if event == "hello":
            auth = request.get("auth", "")
            if auth == "anonymous":
                token = "qc-" + secrets.token_hex(16)
                self.tokens.add(token)
                await self.reply(BACKEND, "hello", request, sid, token=token)
            elif auth in self.tokens:
                await self.reply(BACKEND, "hello", request, sid)
            else:
                await self.reply(BACKEND, "hello", request, sid, _e="backend/no_user")
                await self.endpoints[BACKEND].sio.disconnect(sid)
        elif event == "create_company":
            await self.reply(BACKEND, "create_company", request, sid, user_id=self.quick["operator_id"])
        elif event == "create_client":
            await self.reply(BACKEND, "create_client", request, sid,
                             info={"user_id": self.quick["client_id"], "link": self.link()})
        elif event == "refresh_token":
            # A new link voids the earlier ones: whoever came through one of them is gone.
            await self.leave()
            await self.reply(BACKEND, "refresh_token", request, sid, link=self.link())

    # --- hooks of sio_server.py ---------------------------------------------------------------

    async def on_event(self, path, sid, event, args):
        request = args[0] if args and isinstance(args[0], dict) else {}
        if path == CHAT:
            await self.on_chat(sid, event, request)
        else:
            await self.on_backend(sid, event, request)

    async def on_disconnect(self, path, sid):
        if path == CHAT:
            self.chats.pop(sid, None)

    async def command(self, command):
        cmd = command["cmd"]
        if cmd == "client_says":
            await self.client_says(command["text"], bool(command.get("quick", False)))
            return {}
        if cmd == "chatter":
            self.chatter_every = float(command.get("every", 0))
            return {}
        if cmd == "join":
            await self.join()
            return {}
        if cmd == "state":
            return {"messages": {str(k): v for k, v in self.messages.items()},
                    "chats": list(self.chats.values()), "joined": self.joined, "links": self.links}
        raise ValueError("unknown command " + cmd)
