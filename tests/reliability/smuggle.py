"""Request-smuggling and desync shapes against a running kestle, over TLS on
127.0.0.1, each on a connection of its own.

Usage: smuggle.py PORT HOST. HOST is the name sent (SNI, Host, :authority).
Prints one line per shape: "<name> <outcome>", where the outcome is what the
client got: "<status> <closed|open>" for HTTP/1.1 ("none" when no answer came),
and for HTTP/2 "<status>", "reset <code>" or "goaway <code>".

Every request a shape sends for its own sake targets /s/<name>/front, and every
request hidden inside it (in a body, a header, after a framing error) targets
/s/<name>/smuggled, so the upstream's access log tells which of them reached it.
"""
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events

TIMEOUT = 2  # seconds to wait for an answer; a shape that gets none prints "none"


def context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


H1 = context("http/1.1")
H2 = context("h2")


def tls(port, host, ctx):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return ctx.wrap_socket(raw, server_hostname=host)


def h1(port, host, data):
    """Sends the bytes, reads until the server closes or goes quiet."""
    s = tls(port, host, H1)
    s.sendall(data)
    got, state = b"", "open"
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                state = "closed"
                break
            got += chunk
    except (socket.timeout, TimeoutError):
        pass
    except (ConnectionError, ssl.SSLError, OSError):
        state = "closed"
    s.close()
    statuses = [line.split(b" ")[1].decode() for line in got.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
    return "%s %s" % (",".join(statuses) or "none", state)


def smuggled(name, host):
    return b"GET /s/%s/smuggled HTTP/1.1\r\nHost: %s\r\n\r\n" % (name.encode(), host)


def h1_shapes(host):
    """(name, head fields after Host, body) for a POST to /s/<name>/front."""
    def inner(name):
        return smuggled(name, host)

    def chunked_inner(name):
        return b"0\r\n\r\n" + inner(name)

    def sized(name):  # a chunk holding the hidden request, then the end
        data = inner(name)
        return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)

    return [
        # Content-Length and Transfer-Encoding together, either one meant to win.
        ("cl-te", lambda n: b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(chunked_inner(n)),
         chunked_inner),
        ("te-cl", lambda n: b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", sized),
        # Transfer-Encoding written so that one reader sees chunked and another does not.
        ("te-te-second-value", lambda n: b"Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n", chunked_inner),
        ("te-unknown-coding", lambda n: b"Transfer-Encoding: xchunked\r\n", chunked_inner),
        ("te-chunked-not-last", lambda n: b"Transfer-Encoding: chunked, identity\r\n", chunked_inner),
        ("te-space-before-colon", lambda n: b"Transfer-Encoding : chunked\r\n", chunked_inner),
        ("te-tab-value", lambda n: b"Transfer-Encoding:\tchunked\r\n", sized),
        ("te-upper-case", lambda n: b"Transfer-Encoding: CHUNKED\r\n", sized),
        ("te-quoted", lambda n: b"Transfer-Encoding: \"chunked\"\r\n", chunked_inner),
        ("te-folded", lambda n: b"X-Pad: a\r\n Transfer-Encoding: chunked\r\n", chunked_inner),
        ("te-vertical-tab", lambda n: b"Transfer-Encoding:\x0bchunked\r\n", chunked_inner),
        ("te-with-cl-zero", lambda n: b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", chunked_inner),
        # Content-Length written twice, as a list, with signs, spaces or other bases.
        ("cl-duplicate-equal", lambda n: b"Content-Length: %d\r\nContent-Length: %d\r\n" % ((len(inner(n)),) * 2),
         inner),
        ("cl-duplicate-conflict", lambda n: b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(inner(n)), inner),
        ("cl-list", lambda n: b"Content-Length: 0, %d\r\n" % len(inner(n)), inner),
        ("cl-plus-sign", lambda n: b"Content-Length: +%d\r\n" % len(inner(n)), inner),
        ("cl-minus-sign", lambda n: b"Content-Length: -1\r\n", inner),
        ("cl-inner-space", lambda n: b"Content-Length: 0 %d\r\n" % len(inner(n)), inner),
        ("cl-hex", lambda n: b"Content-Length: 0x%x\r\n" % len(inner(n)), inner),
        ("cl-overflow", lambda n: b"Content-Length: 18446744073709551617\r\n", inner),
        ("cl-space-before-colon", lambda n: b"Content-Length : %d\r\n" % len(inner(n)), inner),
        ("cl-folded", lambda n: b"Content-Length: 0\r\n %d\r\n" % len(inner(n)), inner),
        # The body is exactly the declared length: what follows is a request of
        # its own, read after the answer, and never part of the first.
        ("cl-body-holds-request", lambda n: b"Content-Length: %d\r\n" % len(inner(n)), inner),
        # Chunk-size tricks.
        ("chunk-size-plus", lambda n: b"Transfer-Encoding: chunked\r\n", lambda n: b"+0\r\n\r\n" + inner(n)),
        ("chunk-size-hex-prefix", lambda n: b"Transfer-Encoding: chunked\r\n",
         lambda n: b"0x%x\r\n%s\r\n0\r\n\r\n" % (len(inner(n)), inner(n))),
        ("chunk-size-overflow", lambda n: b"Transfer-Encoding: chunked\r\n",
         lambda n: b"10000000000000000%x\r\n%s\r\n0\r\n\r\n" % (len(inner(n)), inner(n))),
        ("chunk-size-bare-lf", lambda n: b"Transfer-Encoding: chunked\r\n", lambda n: b"0\n\r\n" + inner(n)),
        ("chunk-ext-bare-cr", lambda n: b"Transfer-Encoding: chunked\r\n", lambda n: b"0;a\rb\r\n\r\n" + inner(n)),
        ("chunk-longer-than-size", lambda n: b"Transfer-Encoding: chunked\r\n",
         lambda n: b"1\r\nAB\r\n0\r\n\r\n" + inner(n)),
        ("chunk-trailer-bare-lf", lambda n: b"Transfer-Encoding: chunked\r\n",
         lambda n: b"0\r\nX: y\n\r\n" + inner(n)),
        # Line ends and bytes some readers take and others refuse.
        ("head-bare-lf", lambda n: b"X-Pad: a\nTransfer-Encoding: chunked\r\n", chunked_inner),
        ("head-bare-cr", lambda n: b"X-Pad: a\rTransfer-Encoding: chunked\r\n", chunked_inner),
        ("head-nul-in-value", lambda n: b"X-Pad: a\x00b\r\nContent-Length: %d\r\n" % len(inner(n)), inner),
        # A head refused for its framing, with a whole request pipelined after it.
        ("pipelined-after-rejected", lambda n: b"Content-Length: 1\r\nContent-Length: 2\r\n", lambda n: inner(n)),
    ]


def h1_request(name, host, fields, body):
    return (b"POST /s/%s/front HTTP/1.1\r\nHost: %s\r\n" % (name.encode(), host) + fields + b"\r\n" + body)


def h2_exchange(port, host, headers, body=b"", end=True, extra_data=None):
    """One HTTP/2 request sent as given (no checks or fixes by the client's
    library); returns what the server did with it."""
    s = tls(port, host, H2)
    config = h2.config.H2Configuration(client_side=True, header_encoding=None, validate_outbound_headers=False,
                                       normalize_outbound_headers=False, validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, headers, end_stream=not body and end)
    if body:
        conn.send_data(stream, body, end_stream=end)
    if extra_data:
        conn.send_data(stream, extra_data, end_stream=True)
    s.sendall(conn.data_to_send())
    outcome = "none"
    try:
        while outcome == "none":
            data = s.recv(65536)
            if not data:
                outcome = "closed"
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                    outcome = dict(event.headers)[b":status"].decode()
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                    outcome = "reset %s" % event.error_code.name
                elif isinstance(event, h2.events.ConnectionTerminated):
                    outcome = "goaway %s" % event.error_code.name
            s.sendall(conn.data_to_send())
    except (socket.timeout, TimeoutError, ConnectionError, ssl.SSLError, OSError):
        pass
    except Exception as e:  # the library refusing what the server sent back
        outcome = "error %s" % type(e).__name__
    s.close()
    return outcome


def h2_shapes(host):
    def base(name, method=b"POST"):
        return [(b":method", method), (b":scheme", b"https"), (b":authority", host),
                (b":path", b"/s/%s/front" % name.encode())]

    def inner(name):
        return smuggled(name, host)

    return [
        # Declared length and DATA disagree, either way.
        ("h2-cl-shorter-than-data", lambda n: (base(n) + [(b"content-length", b"0")], inner(n))),
        ("h2-cl-longer-than-data", lambda n: (base(n) + [(b"content-length", b"%d" % (len(inner(n)) + 10))],
                                              inner(n))),
        ("h2-cl-duplicate-conflict", lambda n: (base(n) + [(b"content-length", b"0"),
                                                           (b"content-length", b"%d" % len(inner(n)))], inner(n))),
        # Fields that only mean something on one hop of HTTP/1.1.
        ("h2-transfer-encoding", lambda n: (base(n) + [(b"transfer-encoding", b"chunked")], b"0\r\n\r\n" + inner(n))),
        ("h2-connection", lambda n: (base(n) + [(b"connection", b"keep-alive")], b"")),
        ("h2-keep-alive", lambda n: (base(n) + [(b"keep-alive", b"timeout=5")], b"")),
        ("h2-upgrade", lambda n: (base(n) + [(b"upgrade", b"websocket")], b"")),
        ("h2-te-not-trailers", lambda n: (base(n) + [(b"te", b"chunked")], b"")),
        # CR, LF and other bytes that would split a request on the HTTP/1.1 side.
        ("h2-crlf-in-value", lambda n: (base(n) + [(b"x-pad", b"a\r\n\r\n" + inner(n).rstrip(b"\r\n"))], b"")),
        ("h2-lf-in-value", lambda n: (base(n) + [(b"x-pad", b"a\nTransfer-Encoding: chunked")], b"")),
        ("h2-crlf-in-name", lambda n: (base(n) + [(b"x-pad\r\ntransfer-encoding", b"chunked")], b"")),
        ("h2-crlf-in-path", lambda n: ([(b":method", b"GET"), (b":scheme", b"https"), (b":authority", host),
                                        (b":path", b"/s/%s/front HTTP/1.1\r\nHost: %s\r\n\r\nGET /s/%s/smuggled"
                                         % (n.encode(), host, n.encode()))], b"")),
        ("h2-space-in-method", lambda n: ([(b":method", b"GET /s/%s/smuggled HTTP/1.1\r\nX:" % n.encode()),
                                           (b":scheme", b"https"), (b":authority", host),
                                           (b":path", b"/s/%s/front" % n.encode())], b"")),
        ("h2-crlf-in-authority", lambda n: ([(b":method", b"GET"), (b":scheme", b"https"),
                                             (b":authority", host + b"\r\nX: y"),
                                             (b":path", b"/s/%s/front" % n.encode())], b"")),
        ("h2-upper-case-name", lambda n: (base(n) + [(b"Content-Length", b"0")], inner(n))),
        ("h2-colon-in-name", lambda n: (base(n) + [(b"x:y", b"z")], b"")),
        ("h2-pseudo-after-regular", lambda n: (base(n)[:3] + [(b"x-pad", b"a"), base(n)[3]], b"")),
        # A body that holds HTTP/1.1 framing stays a body.
        ("h2-body-holds-request", lambda n: (base(n) + [(b"content-length", b"%d" % len(inner(n)))], inner(n))),
        ("h2-body-without-length", lambda n: (base(n), b"0\r\n\r\n" + inner(n))),
    ]


def main():
    port, host = int(sys.argv[1]), sys.argv[2].encode()
    for name, fields, body in h1_shapes(host):
        print("%s %s" % (name, h1(port, host, h1_request(name, host, fields(name), body(name)))), flush=True)
    for name, make in h2_shapes(host):
        headers, body = make(name)
        print("%s %s" % (name, h2_exchange(port, host, headers, body)), flush=True)


if __name__ == "__main__":
    main()
