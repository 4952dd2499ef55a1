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
"""
import resource
import signal
import socket
import ssl
import sys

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


def main():
    port, host, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    if scenario in ("heads", "hosts", "hold"):
        {"heads": heads, "hosts": hosts, "hold": hold}[scenario](port, host, n)
    else:
        {"chunked": chunked, "h2c": h2c, "silent": silent, "idle": idle}[scenario](port, host)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
