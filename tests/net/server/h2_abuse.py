"""Crafted HTTP/2 frame sequences against a kestle HTTPS server.

Usage: h2_abuse.py PORT SCENARIO. Prints one result line per observation;
the calling test checks them. Scenarios:
  rapid-reset          many streams opened and reset at once
  continuation-flood   one header block continued without end
  too-many-streams     one stream more than the advertised limit
  big-header-list      a header list past the advertised 1 MiB on stream 1,
                       then an ordinary request on stream 3
  long-header-block    a header list within 1 MiB whose block spans 30
                       CONTINUATION frames
  body-with-headers    a request whose body arrives in the same write as its headers
  idle                 one request answered, then nothing: the server's GOAWAY
"""
import socket
import ssl
import sys
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock = ctx.wrap_socket(raw, server_hostname="app.test.local")
    assert sock.selected_alpn_protocol() == "h2", sock.selected_alpn_protocol()
    sock.sendall(PREFACE + SettingsFrame(0).serialize())
    return sock


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk

    def frame(self):
        self._fill(9)
        frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
        self._fill(9 + length)
        frame.parse_body(memoryview(self.buf[9:9 + length]))
        self.buf = self.buf[9 + length:]
        return frame


def request_block(path, extra=()):
    return hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":path", path),
                                   (":authority", "app.test.local")] + list(extra))


def headers(stream_id, block, end_stream=True, end_headers=True):
    f = HeadersFrame(stream_id, data=block)
    if end_stream:
        f.flags.add("END_STREAM")
    if end_headers:
        f.flags.add("END_HEADERS")
    return f.serialize()


def watch(reader, want_stream=None):
    """Reads frames until GOAWAY, EOF, a timeout, or a frame on want_stream."""
    try:
        while True:
            f = reader.frame()
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                reader.sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
            if isinstance(f, GoAwayFrame):
                return "goaway %d" % f.error_code
            if isinstance(f, RstStreamFrame):
                print("reset %d %d" % (f.stream_id, f.error_code))
                if want_stream is not None and f.stream_id == want_stream:
                    return "done"
            if isinstance(f, HeadersFrame) and want_stream is not None and f.stream_id == want_stream:
                status = dict(hpack.Decoder().decode(f.data)).get(":status")
                return "stream %d %s" % (f.stream_id, status)
    except EOFError:
        return "eof"
    except (socket.timeout, TimeoutError):
        return "timeout"
    except (ConnectionError, ssl.SSLError):
        return "eof"


def server_settings(reader):
    while True:
        f = reader.frame()
        if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
            reader.sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
            return f.settings


def rapid_reset(port):
    sock = connect(port)
    reader = Reader(sock)
    block = request_block("/wait")
    try:
        for batch in range(50):
            out = b""
            for i in range(100):
                sid = 1 + 2 * (batch * 100 + i)
                out += headers(sid, block) + RstStreamFrame(sid, error_code=8).serialize()
            sock.sendall(out)
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass
    sock.settimeout(5)
    print(watch(reader))


def continuation_flood(port):
    sock = connect(port)
    reader = Reader(sock)
    enc = hpack.Encoder()
    try:
        sock.sendall(headers(1, request_block("/hello"), end_headers=False))
        piece = enc.encode([("x-flood", "a" * 100)])
        for _ in range(200):
            out = b"".join(ContinuationFrame(1, data=piece).serialize() for _ in range(100))
            sock.sendall(out)
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass
    sock.settimeout(5)
    print(watch(reader))


def too_many_streams(port):
    sock = connect(port)
    reader = Reader(sock)
    settings = server_settings(reader)
    limit = settings.get(SettingsFrame.MAX_CONCURRENT_STREAMS)
    print("max-streams %s" % limit)
    print("max-header-list %s" % settings.get(SettingsFrame.MAX_HEADER_LIST_SIZE))
    print("connect-protocol %s" % settings.get(SettingsFrame.ENABLE_CONNECT_PROTOCOL))
    block = request_block("/wait")
    sock.sendall(b"".join(headers(1 + 2 * i, block) for i in range(limit)))
    # Let the server take the allowed ones before the one too many.
    sock.sendall(headers(1 + 2 * limit, block))
    sock.settimeout(5)
    print(watch(reader, want_stream=1 + 2 * limit))


def big_header_list(port):
    sock = connect(port)
    reader = Reader(sock)
    # Static table entry 16 ("accept-encoding: gzip, deflate") costs one byte
    # on the wire and 60 bytes of header list: 20000 of them pass 1 MiB.
    block = request_block("/hello") + b"\x90" * 20000
    first, rest = block[:16384], block[16384:]
    out = headers(1, first, end_headers=False)
    while rest:
        piece, rest = rest[:16384], rest[16384:]
        f = ContinuationFrame(1, data=piece)
        if not rest:
            f.flags.add("END_HEADERS")
        out += f.serialize()
    sock.sendall(out)
    sock.settimeout(5)
    print(watch(reader, want_stream=1))
    sock.sendall(headers(3, hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"),
                                                    (":path", "/hello"), (":authority", "app.test.local")])))
    print(watch(reader, want_stream=3))


def continued(stream_id, block):
    """HEADERS and CONTINUATION frames of at most 16 KiB carrying `block`."""
    first, rest = block[:16384], block[16384:]
    out = headers(stream_id, first, end_headers=not rest)
    while rest:
        piece, rest = rest[:16384], rest[16384:]
        f = ContinuationFrame(stream_id, data=piece)
        if not rest:
            f.flags.add("END_HEADERS")
        out += f.serialize()
    return out


def long_header_block(port):
    sock = connect(port)
    reader = Reader(sock)
    big = [("x-big-%d" % i, "v" * 12000) for i in range(40)]
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":path", "/hello"),
                                    (":authority", "app.test.local")] + big, huffman=False)
    print("frames %d" % ((len(block) + 16383) // 16384))
    sock.sendall(continued(1, block))
    sock.settimeout(5)
    print(watch(reader, want_stream=1))


def body_with_headers(port):
    sock = connect(port)
    reader = Reader(sock)
    block = hpack.Encoder().encode([(":method", "POST"), (":scheme", "https"), (":path", "/echo"),
                                    (":authority", "app.test.local")])
    data = DataFrame(1, data=b"hello")
    data.flags.add("END_STREAM")
    sock.sendall(headers(1, block, end_stream=False) + data.serialize())
    sock.settimeout(5)
    body = b""
    try:
        while True:
            f = reader.frame()
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
            if isinstance(f, DataFrame) and f.stream_id == 1:
                body += f.data
                if "END_STREAM" in f.flags:
                    break
            if isinstance(f, (GoAwayFrame, RstStreamFrame)):
                break
    except (EOFError, socket.timeout, TimeoutError):
        pass
    print("body %s" % body.decode())


def idle(port):
    sock = connect(port)
    reader = Reader(sock)
    sock.sendall(headers(1, request_block("/hello")))
    print(watch(reader, want_stream=1))
    print(watch(reader))


def rest(port):
    """The same response twice on one connection, with a pause between them long
    enough for the server to give back what an idle connection need not hold."""
    sock = connect(port)
    reader = Reader(sock)
    sock.settimeout(10)
    # Room on the connection for both answers.
    sock.sendall(WindowUpdateFrame(0, window_increment=1 << 20).serialize())
    encoder, decoder = hpack.Encoder(), hpack.Decoder()
    for stream_id in (1, 3):
        sock.sendall(headers(stream_id, encoder.encode([(":method", "GET"), (":scheme", "https"),
                                                        (":path", "/big?n=40000"), (":authority", "app.test.local")])))
        status, body = None, b""
        while True:
            f = reader.frame()
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
            if isinstance(f, (GoAwayFrame, RstStreamFrame)):
                break
            if f.stream_id != stream_id:
                continue
            if isinstance(f, HeadersFrame):
                status = dict(decoder.decode(f.data)).get(":status")
            if isinstance(f, DataFrame):
                body += f.data
            if "END_STREAM" in f.flags:
                break
        pattern = bytes(ord("a") + i % 26 for i in range(16384))
        whole = body == (pattern * 3)[:40000]
        print("stream %d %s %d %s" % (stream_id, status, len(body), "whole" if whole else "damaged"))
        if stream_id == 1:
            time.sleep(1.5)


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    {"rapid-reset": rapid_reset, "continuation-flood": continuation_flood,
     "too-many-streams": too_many_streams, "big-header-list": big_header_list,
     "body-with-headers": body_with_headers, "idle": idle, "rest": rest, "long-header-block": long_header_block}[scenario](port)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
