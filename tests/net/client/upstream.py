"""A small HTTP/1.1 upstream for the client-side tests: it reports what it
received and shows the behaviours no stock server shows on demand (a reset in
the middle of a body, an event stream held open, an early answer, a WebSocket
echo). Prints "READY <port>" once it listens.

Usage: upstream.py [--tls CERT KEY]
"""

import base64
import hashlib
import json
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

RELEASE = threading.Event()
GATES = {}
GATES_LOCK = threading.Lock()
LIMIT = 30  # seconds any held-open answer waits at most


def pattern(n):
    block = bytes(i % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        """The request body and its trailers (chunked or Content-Length)."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
            trailers = []
            while True:
                line = self.rfile.readline()
                if line in (b"\r\n", b"\n", b""):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                trailers.append([name, value.strip()])
            return bytes(body), trailers
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length), []

    def send_json(self, code, doc):
        data = json.dumps(doc).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def echo(self):
        body, trailers = self.read_body()
        peer = self.client_address
        self.send_json(200, {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "trailers": trailers,
            "peer": "%s:%d" % (peer[0], peer[1]),
        })

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def handle_one(self):
        path = self.path.split("?")[0]
        if getattr(self, "drop_next", False):
            # Closes a kept-alive connection just as a request arrives on it,
            # as a server does whose idle timeout ran out at that moment.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if path == "/drop-next":
            self.drop_next = True
            self.echo()
        elif path.startswith("/status/"):
            self.read_body()
            code = int(path[len("/status/"):])
            data = b"status %d from upstream" % code
            self.send_response(code)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b"data: first\n\n")
            RELEASE.wait(LIMIT)
            RELEASE.clear()
            self.chunk(b"data: second\n\n")
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/trickle":
            # A declared length whose second half comes only after /release.
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "12")
            self.end_headers()
            self.wfile.write(b"first ")
            self.wfile.flush()
            RELEASE.wait(LIMIT)
            RELEASE.clear()
            self.wfile.write(b"second")
        elif path.startswith("/gate/"):
            # Answers once <n> requests are waiting here together: proof that
            # they travel over as many connections at the same time.
            n = int(path[len("/gate/"):])
            with GATES_LOCK:
                gate = GATES.setdefault(n, threading.Barrier(n))
            try:
                gate.wait(LIMIT)
            except threading.BrokenBarrierError:
                pass
            self.echo()
        elif path == "/release":
            RELEASE.set()
            self.send_json(200, {"released": True})
        elif path in ("/reset", "/truncate"):
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(pattern(1000))
            self.wfile.flush()
            if path == "/reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.connection.shutdown(socket.SHUT_WR)
            self.close_connection = True
        elif path.startswith("/download/"):
            n = int(path[len("/download/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            data = pattern(n)
            for i in range(0, n, 65536):
                self.wfile.write(data[i:i + 65536])
        elif path.startswith("/chunked/"):
            n = int(path[len("/chunked/"):])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = pattern(n)
            for i in range(0, n, 50000):
                self.chunk(data[i:i + 50000])
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/trailers":
            self.read_body()
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            self.chunk(b"hello")
            self.wfile.write(b"0\r\nX-Checksum: abc123\r\n\r\n")
        elif path == "/early":
            self.send_response(413)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
        elif path == "/hang":
            # Answers nothing; ends when the client goes away.
            readable, _, _ = select.select([self.connection], [], [], LIMIT)
            print("HANG-ENDED", flush=True)
            self.close_connection = True
        elif path == "/close":
            self.read_body()
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"ok")
            self.close_connection = True
        elif path == "/names":
            # Field names spelled as no writer would: known and unknown
            # ones, in the head and in the trailers.
            self.wfile.write(b"HTTP/1.1 200 OK\r\ncontent-TYPE: text/plain\r\nWWW-AUTHENTICATE: Basic\r\n"
                             b"etag: \"1\"\r\nx-odd-NAME: 1\r\ntransfer-encoding: chunked\r\n\r\n"
                             b"2\r\nok\r\n0\r\ncontent-md5: x\r\nx-sum: 2\r\n\r\n")
        elif path == "/ws":
            self.websocket()
        else:
            self.echo()

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        names = [k for k, _ in self.headers.items()]
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        # A first frame in the same write as the head: it must survive the handover.
        hello = json.dumps({"names": names}).encode()
        self.wfile.write(self.frame(hello))
        self.wfile.flush()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                break
            opcode = head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack("!H", self.rfile.read(2))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if opcode == 8:
                self.wfile.write(b"\x88\x00")
                self.wfile.flush()
                break
            self.wfile.write(self.frame(payload))
            self.wfile.flush()
        self.close_connection = True

    @staticmethod
    def frame(payload):
        if len(payload) < 126:
            return bytes([0x81, len(payload)]) + payload
        return bytes([0x81, 126]) + struct.pack("!H", len(payload)) + payload

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        context.set_alpn_protocols(["http/1.1"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
