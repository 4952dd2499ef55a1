#!/usr/bin/env python3
"""Hold N idle TLS keep-alive connections open against a proxy.

Each connection completes a TLS handshake (SNI = host; ALPN http/1.1, or h2
with --h2), sends one request (HTTP/1.1, or one HTTP/2 stream), reads the whole
response and then stays open and idle.
When all are open the script prints "ready N" on standard output, holds them
for --hold seconds and closes them. Used to measure a proxy's memory per idle
client connection.
"""
import argparse
import socket
import ssl
import struct
import sys
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_RST_STREAM, H2_SETTINGS, H2_PING, H2_GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
H2_END_STREAM, H2_ACK, H2_END_HEADERS = 0x1, 0x1, 0x4


def read_response(conn):
    """Read one HTTP/1.1 response (Content-Length or chunked); return the status code."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed before response headers")
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower()] = v.strip().lower()
    if b"content-length" in headers:
        need = int(headers[b"content-length"])
        while len(body) < need:
            chunk = conn.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside body")
            body += chunk
    elif headers.get(b"transfer-encoding") == b"chunked":
        while not body.endswith(b"0\r\n\r\n"):
            chunk = conn.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside chunked body")
            body += chunk
    return status


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def h2_request(host):
    """Client preface, empty SETTINGS and one GET / on stream 1 (HPACK without Huffman:
    :method GET, :scheme https, :path / from the static table, :authority as a literal)."""
    name = host.encode()
    block = bytes([0x82, 0x87, 0x84, 0x01, len(name)]) + name
    return (H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0) +
            h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, block))


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed by the server")
        buf += chunk
    return buf


def read_h2_response(conn):
    """Read frames until stream 1 ends, answering SETTINGS and PING; return the status
    (200 when the response header block starts with the static-table entry for it)."""
    status = None
    while True:
        head = recv_exact(conn, 9)
        length = int.from_bytes(head[:3], "big")
        ftype, flags = head[3], head[4]
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        payload = recv_exact(conn, length)
        if ftype == H2_SETTINGS and not flags & H2_ACK:
            conn.sendall(h2_frame(H2_SETTINGS, H2_ACK, 0))
        elif ftype == H2_PING and not flags & H2_ACK:
            conn.sendall(h2_frame(H2_PING, H2_ACK, 0, payload))
        elif ftype in (H2_RST_STREAM, H2_GOAWAY):
            raise ConnectionError(f"stream refused (frame type {ftype})")
        elif stream == 1 and ftype == H2_HEADERS and status is None:
            status = 200 if payload[:1] == b"\x88" else -1
        if stream == 1 and ftype in (H2_HEADERS, H2_DATA) and flags & H2_END_STREAM:
            return status


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", required=True, help="SNI and Host header")
    ap.add_argument("-n", type=int, default=1000, help="connections")
    ap.add_argument("--hold", type=float, default=5.0, help="seconds to hold them")
    ap.add_argument("--h2", action="store_true", help="HTTP/2 (ALPN h2) instead of HTTP/1.1")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"] if args.h2 else ["http/1.1"])
    if args.h2:
        request, read = h2_request(args.host), read_h2_response
    else:
        request, read = f"GET / HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode(), read_response

    conns = []
    for _ in range(args.n):
        raw = socket.create_connection((args.addr, args.port), timeout=10)
        # Without this, Nagle's algorithm and the server's delayed ACK can hold
        # the request back ~40 ms per connection.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = ctx.wrap_socket(raw, server_hostname=args.host)
        if args.h2 and conn.selected_alpn_protocol() != "h2":
            sys.exit(f"server chose {conn.selected_alpn_protocol()!r} instead of h2")
        conn.sendall(request)
        status = read(conn)
        if status != 200:
            sys.exit(f"unexpected status {status}")
        conns.append(conn)
    print(f"ready {len(conns)}", flush=True)
    time.sleep(args.hold)
    for conn in conns:
        conn.close()


if __name__ == "__main__":
    main()
