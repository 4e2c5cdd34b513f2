#!/usr/bin/python3
"""A stand-in for the local Ollama service on a loopback port.

    fake_ollama.py PORT_FILE SCRIPT_FILE

SCRIPT_FILE is JSON: {"tags": <object or text for /api/tags>, "chat": [lines],
"pause": seconds between chat lines, "close_after_tags": bool,
"chat_status": int}. Each chat request body is appended, one JSON line, to
SCRIPT_FILE + ".requests". The chosen port is written to PORT_FILE.
"""
import http.server
import json
import os
import sys
import time

port_file, script_file = sys.argv[1], sys.argv[2]


def script():
    with open(script_file) as f:
        return json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        s = script()
        if self.path != "/api/tags":
            self.send_error(404)
            return
        tags = s.get("tags", {"models": []})
        body = (tags if isinstance(tags, str) else json.dumps(tags)).encode()
        if s.get("close_after_tags"):
            # The service goes away once it has answered: every later
            # connection is refused.
            self.server.socket.close()
            self.server.shutdown_after = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self):
        s = script()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(script_file + ".requests", "ab") as f:
            f.write(body + b"\n")
        status = s.get("chat_status", 200)
        self.send_response(status)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for i, line in enumerate(s.get("chat", [])):
                if i and s.get("pause"):
                    time.sleep(s["pause"])
                data = (line if isinstance(line, str) else json.dumps(line)).encode() + b"\n"
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(http.server.HTTPServer):
    shutdown_after = False


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    server.handle_request()
    if server.shutdown_after:
        while True:
            time.sleep(3600)
