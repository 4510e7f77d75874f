#!/usr/bin/env python3
"""HTTPS server for the cloud writer's tests, on 127.0.0.1 only.

Every event is one JSON line on standard output:
  {"event": "ready", "port": N}            listening
  {"event": "accepted"}                    a TCP connection came
  {"event": "handshake-failed"}            the client gave up the TLS handshake
  {"event": "request", "method", "path", "headers": [[name, value]...], "body"}
  {"event": "closed"}                      the client closed a connection (modes silent, close)

Modes:
  answer  TLS, records each request and answers 200 with an empty body
  silent  accepts connections and never sends a byte
  close   accepts connections and closes them at once
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading

_out_lock = threading.Lock()


def emit(event):
    with _out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        emit({
            "event": "request",
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        })
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_PUT = _record
    do_POST = _record
    do_GET = _record

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, mode, context):
        self.mode = mode
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        emit({"event": "accepted"})
        if self.mode in ("silent", "close"):
            if self.mode == "silent":
                try:
                    while request.recv(4096):
                        pass
                except OSError:
                    pass
            request.close()
            emit({"event": "closed"})
            return
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            emit({"event": "handshake-failed"})
            return
        try:
            Handler(tls, client_address, self)
        except OSError:
            pass

    def shutdown_request(self, request):
        try:
            request.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        request.close()

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", choices=["answer", "silent", "close"], default="answer")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(args.port, args.mode, context)
    emit({"event": "ready", "port": server.server_address[1]})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends when the test closes our standard input (or kills us).
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
