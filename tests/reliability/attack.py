"""Hostile clients against a running kestle, over TLS on 127.0.0.1.

Usage: attack.py PORT HOST SCENARIO [N]. HOST is the name sent (SNI and Host).
Prints result lines that the calling test checks. Scenarios:
  heads N      N connections each sending an unfinished 1 MiB request head;
               prints "holding <open> refused <431s>" and keeps them open
               until terminated (two minutes at most)
  hosts N      N requests, each for a host name of its own, over a few
               pipelined keep-alive connections; prints "answered <n>"
  chunked      one request per malformed chunked body; prints "<case> <status>"
  h2c          a request asking to upgrade to h2c; prints the status line and
               then the upstream's echo
  hold N       N connections that each send one request and then stay idle;
               prints "holding <n>" and keeps them until terminated
  silent       a TCP connection that sends nothing; prints "closed" or "open"
  idle         one request answered, then nothing; prints "closed" or "open"
  h2-FLOOD     one HTTP/2 flood on one connection (rapid-reset, continuation,
               hpack-bomb, ping, settings, streams, zero-window,
               window-update-zero), bounded in frames and time; prints
               "<flood> sent <n> <outcome>" (see RawH2.outcome)
"""
import resource
import signal
import socket
import ssl
import sys
import time

import hpack
from hyperframe.frame import (ContinuationFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

TIMEOUT = 20


# One context for every connection: making one loads the trust store.
CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
CONTEXT.set_alpn_protocols(["http/1.1"])


def tls(port, host):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return CONTEXT.wrap_socket(raw, server_hostname=host)


def read_all(sock):
    """Everything until the server closes; "open" marks a timeout instead."""
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got, "closed"
            got += chunk
    except (socket.timeout, TimeoutError):
        return got, "open"
    except (ConnectionError, ssl.SSLError, OSError):
        return got, "closed"


def answer_so_far(sock):
    """The bytes the server has sent, without waiting; None when there are none yet."""
    sock.setblocking(False)
    try:
        return sock.recv(65536)
    except ssl.SSLWantReadError:
        return None
    except (ConnectionError, ssl.SSLError, OSError):
        return b""
    finally:
        sock.settimeout(TIMEOUT)


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    parts = line.split(" ")
    return parts[1] if len(parts) > 1 else "none"


def heads(port, host, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
    piece = b"X-Filler: " + b"a" * 8180 + b"\r\n"
    head = b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n"
    # All connections first, then the head a piece at a time to each in
    # turn, as many slow clients would send it.
    socks = [tls(port, host) for _ in range(n)]
    alive, refused = [], 0
    for s in socks:
        s.sendall(head)
        alive.append(s)
    for _ in range(127):  # 127 pieces of 8 KiB: just under 1 MiB, never finished
        still = []
        for s in alive:
            try:
                s.sendall(piece)
                still.append(s)
            except (ConnectionError, ssl.SSLError, OSError):
                refused += 1 if status_of(answer_so_far(s) or b"") == "431" else 0
                s.close()
        # An answer means the head was refused: read it before the server
        # closes, so that it is not lost to a reset.
        alive = []
        for s in still:
            answer = answer_so_far(s)
            if answer is None:
                alive.append(s)
            else:
                refused += 1 if status_of(answer) == "431" else 0
                s.close()
    socks = alive
    print("holding %d refused %d" % (len(socks), refused), flush=True)
    signal.alarm(120)  # held until the test ends it, two minutes at most
    signal.pause()


def hold(port, host, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
    socks = []
    for _ in range(n):
        s = tls(port, host)
        s.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
        socks.append(s)
    for s in socks:
        s.recv(65536)
    print("holding %d" % len(socks), flush=True)
    signal.alarm(600)
    signal.pause()


def hosts(port, host, n):
    answered = 0
    per_connection = 1000
    for start in range(0, n, per_connection):
        s = tls(port, host)
        batch = range(start, min(n, start + per_connection))
        s.sendall(b"".join(b"GET / HTTP/1.1\r\nHost: h%d.%s\r\n\r\n" % (i, host.encode()) for i in batch))
        s.sendall(b"GET / HTTP/1.1\r\nHost: end.%s\r\nConnection: close\r\n\r\n" % host.encode())
        answer, _ = read_all(s)
        answered += answer.count(b"HTTP/1.1 404 ")
        s.close()
    print("answered %d" % answered)


CHUNKED = [
    ("plus-sign", b"+5\r\nhello\r\n0\r\n\r\n"),
    ("hex-prefix", b"0x5\r\nhello\r\n0\r\n\r\n"),
    ("overflow", b"fffffffffffffffff1\r\nhello\r\n0\r\n\r\n"),
    ("bare-lf", b"5\nhello\r\n0\r\n\r\n"),
    ("crlf-in-quoted-extension", b"5;a=\"x\r\ny\"\r\nhello\r\n0\r\n\r\n"),
    ("chunk-longer-than-size", b"3\r\nhello\r\n0\r\n\r\n"),
]


def chunked(port, host):
    for name, body in CHUNKED:
        s = tls(port, host)
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: " + host.encode() +
                  b"\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        answer, state = read_all(s)
        print("%s %s %s" % (name, status_of(answer), state))
        s.close()


def h2c(port, host):
    s = tls(port, host)
    s.sendall(b"GET /echo HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: Upgrade, HTTP2-Settings\r\n"
              b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\nConnection: close\r\n\r\n")
    answer, _ = read_all(s)
    head, _, body = answer.partition(b"\r\n\r\n")
    print(head.split(b"\r\n", 1)[0].decode())
    print(body.decode(errors="replace"))


def silent(port, host):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    print(read_all(s)[1])


def idle(port, host):
    s = tls(port, host)
    s.sendall(b"GET /echo HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
    answer, state = read_all(s)
    print("%s %s" % (status_of(answer), state))


H2_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
H2_CONTEXT.check_hostname = False
H2_CONTEXT.verify_mode = ssl.CERT_NONE
H2_CONTEXT.set_alpn_protocols(["h2"])


class RawH2:
    """An HTTP/2 client connection that writes frames as told, with no flow
    control or checks of its own, and reads what the server sends back."""

    def __init__(self, port, host, settings=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock = H2_CONTEXT.wrap_socket(raw, server_hostname=host)
        self.host = host.encode()
        self.encoder = hpack.Encoder()
        self.buf = b""
        self.seen = {}  # frame type name -> count
        self.goaway = None
        self.closed = False
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.send(SettingsFrame(0, settings or {}))
        # Acknowledge the server's settings before the flood, as a client would.
        while not self.seen.get("SettingsFrame") and not self.closed:
            self.read(1)
        self.send(SettingsFrame(0, flags=["ACK"]))

    def request(self, stream, path="/echo", end_stream=True, end_headers=True):
        block = self.encoder.encode([(":method", "GET"), (":scheme", "https"), (":authority", self.host),
                                     (":path", path)])
        flags = (["END_HEADERS"] if end_headers else []) + (["END_STREAM"] if end_stream else [])
        return HeadersFrame(stream, block, flags=flags)

    def send(self, *frames):
        """False once the server has ended the connection."""
        try:
            self.sock.sendall(b"".join(f.serialize() for f in frames))
            return True
        except (ConnectionError, ssl.SSLError, OSError):
            self.closed = True
            return False

    def read(self, seconds):
        """Reads frames for at most `seconds`, or until the connection ends."""
        deadline = time.monotonic() + seconds
        while not self.closed and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            except (ConnectionError, ssl.SSLError, OSError):
                data = b""
            if not data:
                self.closed = True
                break
            self.buf += data
            while len(self.buf) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
                if len(self.buf) < 9 + length:
                    break
                frame.parse_body(memoryview(self.buf[9:9 + length]))
                self.buf = self.buf[9 + length:]
                name = type(frame).__name__
                self.seen[name] = self.seen.get(name, 0) + 1
                if isinstance(frame, GoAwayFrame):
                    self.goaway = frame.error_code

    def outcome(self):
        """"goaway <code>", "closed" or "open", then the frames seen by type."""
        if self.goaway is not None:
            state = "goaway %d" % self.goaway
        else:
            state = "closed" if self.closed else "open"
        kinds = " ".join("%s=%d" % (k[:-5].lower(), v) for k, v in sorted(self.seen.items()))
        return "%s %s" % (state, kinds)


def h2_flood(port, host, flood):
    """One flood on one connection, for at most `seconds`, then whatever
    the server sends back within a second. The frames sent are counted and
    bounded, so the attack ends even when the server never reacts."""
    seconds = 5
    started = time.monotonic()
    c = RawH2(port, host, {SettingsFrame.INITIAL_WINDOW_SIZE: 0} if flood == "zero-window" else None)
    sent = 0

    def going():
        return not c.closed and c.goaway is None and time.monotonic() - started < seconds

    if flood == "rapid-reset":
        # Each stream opened and cancelled at once (CVE-2023-44487).
        stream = 1
        while going() and sent < 100000:
            frames = []
            for _ in range(100):
                frames += [c.request(stream), RstStreamFrame(stream, error_code=8)]
                stream += 2
            sent += 100 if c.send(*frames) else 0
            c.read(0)
    elif flood == "continuation":
        # One header block that never ends: CONTINUATION frames without END_HEADERS.
        c.send(c.request(1, end_headers=False))
        piece = ContinuationFrame(1, b"\x40\x01x\x81a" * 1000)
        while going() and sent < 20000:
            c.send(*[piece] * 100)
            sent += 100
            c.read(0)
    elif flood == "hpack-bomb":
        # A 4 KiB field put in the dynamic table once and then named by one
        # byte each, 16,000 times a block: 64 MB of fields from 16 KB.
        encoder = hpack.Encoder()
        stream = 1
        while going() and stream < 200:
            block = encoder.encode([(":method", "GET"), (":scheme", "https"), (":authority", host),
                                    (":path", "/echo"), ("x-bomb", "a" * 4000)])
            block += b"\xbe" * 16000  # indexed: the newest dynamic entry (62)
            sent += 1 if c.send(HeadersFrame(stream, block[:16384], flags=["END_STREAM", "END_HEADERS"] if
                                             len(block) <= 16384 else ["END_STREAM"])) else 0
            if len(block) > 16384:
                c.send(ContinuationFrame(stream, block[16384:], flags=["END_HEADERS"]))
            stream += 2
            c.read(0.01)
    elif flood == "ping":
        # PINGs sent and their acknowledgements never read.
        while going() and sent < 200000:
            sent += 1000 if c.send(*[PingFrame(0, b"12345678")] * 1000) else 0
    elif flood == "settings":
        while going() and sent < 200000:
            sent += 1000 if c.send(*[SettingsFrame(0, {SettingsFrame.HEADER_TABLE_SIZE: 4096})] * 1000) else 0
    elif flood == "streams":
        # 1,000 requests at once, more than the connection allows at a time.
        sent = 1000 if c.send(*[c.request(1 + 2 * i) for i in range(1000)]) else 0
    elif flood == "zero-window":
        # 100 answers that can never be sent (a window of 0), held open.
        sent = 100 if c.send(*[c.request(1 + 2 * i) for i in range(100)]) else 0
        while going():
            c.read(0.1)
    elif flood == "window-update-zero":
        # Window updates that open nothing (forbidden: an increment of 0).
        while going() and sent < 10000:
            sent += 100 if c.send(*[WindowUpdateFrame(0, 0)] * 100) else 0
            c.read(0.01)
    c.read(1)
    print("%s sent %d %s" % (flood, sent, c.outcome()), flush=True)


def main():
    port, host, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    if scenario.startswith("h2-"):
        h2_flood(port, host, scenario[3:])
    elif scenario in ("heads", "hosts", "hold"):
        {"heads": heads, "hosts": hosts, "hold": hold}[scenario](port, host, n)
    else:
        {"chunked": chunked, "h2c": h2c, "silent": silent, "idle": idle}[scenario](port, host)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
