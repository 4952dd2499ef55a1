#!/usr/bin/env python3
"""Parse load-generator output and summarise a run of run.sh.

  report.py parse wrk|h2load|ab FILE   one tab-separated line:
      requests rps mibps p50_ms p99_ms mean_ms max_ms errors   ("-" = not given)
  report.py summarize OUTDIR        Markdown summary of OUTDIR/raw.tsv and mem.tsv
"""
import csv
import re
import statistics
import sys
from collections import defaultdict

_TIME = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}
_SIZE = {"B": 1 / 2**20, "KB": 1 / 2**10, "MB": 1.0, "GB": 2**10, "TB": 2**20}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * _TIME[m.group(2)]


def _mib(text):
    m = re.fullmatch(r"([\d.]+)([KMGT]?B)", text)
    return float(m.group(1)) * _SIZE[m.group(2)]


def parse_wrk(out):
    requests = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
    rps = float(re.search(r"^Requests/sec:\s*([\d.]+)", out, re.M).group(1))
    mibps = _mib(re.search(r"^Transfer/sec:\s*(\S+)", out, re.M).group(1))
    lat = re.search(r"^\s*Latency\s+(\S+)\s+\S+\s+(\S+)", out, re.M)
    p50 = re.search(r"^\s*50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s*99%\s+(\S+)", out, re.M)
    errors = 0
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if sock:
        errors += sum(int(x) for x in sock.groups())
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        errors += int(non2xx.group(1))
    return [requests, rps, mibps, _ms(p50.group(1)), _ms(p99.group(1)),
            _ms(lat.group(1)), _ms(lat.group(2)), errors]


def parse_h2load(out):
    fin = re.search(r"^finished in \S+, ([\d.]+) req/s, (\S+)/s", out, re.M)
    req = re.search(r"^requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, "
                    r"(\d+) failed, (\d+) errored, (\d+) timeout", out, re.M)
    codes = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out, re.M)
    treq = re.search(r"^time for request:\s+(\S+)\s+(\S+)\s+(\S+)", out, re.M)
    errors = sum(int(x) for x in req.groups()[1:]) + sum(int(x) for x in codes.groups()[1:])
    return [int(req.group(1)), float(fin.group(1)), _mib(fin.group(2)), "-", "-",
            _ms(treq.group(3)), _ms(treq.group(2)), errors]


def parse_ab(out):
    requests = int(re.search(r"^Complete requests:\s*(\d+)", out, re.M).group(1))
    rps = float(re.search(r"^Requests per second:\s*([\d.]+)", out, re.M).group(1))
    kib = float(re.search(r"^Transfer rate:\s*([\d.]+) \[Kbytes/sec\]", out, re.M).group(1))
    mean = float(re.search(r"^Time per request:\s*([\d.]+) \[ms\] \(mean\)$", out, re.M).group(1))
    pct = dict(re.findall(r"^\s*(\d+)%\s+(\d+)", out, re.M))
    errors = int(re.search(r"^Failed requests:\s*(\d+)", out, re.M).group(1))
    for pattern in (r"^Non-2xx responses:\s*(\d+)", r"^Write errors:\s*(\d+)"):
        m = re.search(pattern, out, re.M)
        if m:
            errors += int(m.group(1))
    return [requests, rps, kib / 1024, float(pct["50"]), float(pct["99"]), mean, float(pct["100"]), errors]


def fmt(v):
    if isinstance(v, float):
        return f"{v:.3f}" if v < 100 else f"{v:.1f}"
    return str(v)


# ------------------------------------------------------------------ summary --
SCENARIO_TITLES = {
    "h1": "HTTPS HTTP/1.1 keep-alive, small body (wrk)",
    "h2": "HTTPS HTTP/2, small body (h2load)",
    "big": "HTTPS HTTP/1.1 keep-alive, 64 KiB body (wrk)",
    "conn": "new TLS connection per request, full handshake (ab, HTTP/1.0)",
    "resume": "new TLS connection per request, resumed TLS session (wrk, Connection: close)",
    "lat": "one connection, one request at a time (wrk -c1)",
}


def num(x):
    return None if x in ("-", "", None) else float(x)


def spread(xs, digits=0):
    """'median (min–max)' of the values that exist, or '–'."""
    xs = [x for x in xs if x is not None]
    if not xs:
        return "–"
    f = f"{{:.{digits}f}}".format
    if len(xs) == 1:
        return f(xs[0])
    return f"{f(statistics.median(xs))} ({f(min(xs))}–{f(max(xs))})"


def per_round(rows, proxy, ref, value, combine):
    """combine(value(proxy row), value(ref row)) for each round both were measured in."""
    a = {r["round"]: value(r) for r in rows if r["proxy"] == proxy}
    b = {r["round"]: value(r) for r in rows if r["proxy"] == ref}
    out = []
    for k in a:
        if k in b and a[k] is not None and b[k] is not None:
            out.append(combine(a[k], b[k]))
    return out


def ratio(a, b):
    return a / b if b else None


def cpu_per_req(r):
    """Proxy CPU microseconds per request, or None (direct, or nothing done)."""
    cpu = num(r["cpu_s"])
    n = int(r["requests"])
    return cpu / n * 1e6 if cpu is not None and n else None


def busy(rows):
    """Median busy fraction of each CPU, as 'a/b'."""
    cols = [[float(x) for x in r["cpu_busy"].split("/")] for r in rows if r.get("cpu_busy")]
    if not cols:
        return "–"
    return "/".join(f"{statistics.median(c):.2f}" for c in zip(*cols))


def rps(r):
    return num(r["rps"])


def upstream_conns_per_k(r):
    """New upstream connections per 1000 requests served (None where not recorded)."""
    n = int(r["requests"])
    c = num(r.get("upstream_conns"))
    return c / n * 1000 if c is not None and n else None


def p99(r):
    """The tail latency figure of a run: p99 where the tool gives percentiles, else the mean."""
    return num(r["p99_ms"]) if r["p99_ms"] != "-" else num(r["mean_ms"])


SUT = "kestle"
PEERS = ("nginx", "caddy", "haproxy")


def versus_best(rows, value, better):
    """Per round: the system under test's value divided by the best peer's value in that
    round (better = max or min), and the names of the peers that were best."""
    ratios, winners = [], []
    for rnd in dict.fromkeys(r["round"] for r in rows):
        mine = [value(r) for r in rows if r["round"] == rnd and r["proxy"] == SUT]
        peers = [(value(r), r["proxy"]) for r in rows
                 if r["round"] == rnd and r["proxy"] in PEERS and value(r) is not None]
        if not mine or mine[0] is None or not peers:
            continue
        best, name = better(peers)
        if best:
            ratios.append(mine[0] / best)
            winners.append(name)
    return ratios, winners


def best_table(rows_w, scenarios):
    """Headline: the system under test against the best peer of each round."""
    out = [f"{SUT} ÷ best peer ({', '.join(PEERS)}) of the same round, median (min–max) over "
           "rounds; the best peer's name in brackets. req/s: higher is better (goal ≥ 1). "
           "CPU µs/req and p99 (h2: mean): lower is better (goal ≤ 1).", "",
           "| scenario | req/s ÷ best | CPU/req ÷ best | p99 ÷ best |", "|---|---|---|---|"]
    for s in scenarios:
        rows = [r for r in rows_w if r["scenario"] == s]
        cells = [s]
        for value, better in ((rps, max), (cpu_per_req, min), (p99, min)):
            ratios, winners = versus_best(rows, value, better)
            if not ratios:
                cells.append("–")
                continue
            top = statistics.mode(winners)
            cells.append(f"{spread(ratios, 2)} [{top}]")
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    return out


def summarize(outdir):
    env = open(f"{outdir}/env.txt").read()
    duration = float(re.search(r"DURATION=(\d+)", env).group(1))
    with open(f"{outdir}/raw.tsv") as f:
        raw = list(csv.DictReader(f, delimiter="\t"))
    with open(f"{outdir}/mem.tsv") as f:
        mem = list(csv.DictReader(f, delimiter="\t"))
    out = ["# Proxy benchmark summary", "", "```", env.strip(), "```", "",
           "Cells: median (min–max) over rounds. Ratios are taken per round between runs "
           "measured side by side (same round, same scenario), then summarised. "
           "`direct`: load generator against the upstream in clear text (no TLS, no proxy). "
           "`origin`: nginx terminating TLS and answering by itself (no upstream hop). "
           "CPU: CPU time of the proxy's process group during the measured run, per request "
           "and in cores. CPUs busy: whole-machine busy fraction of each CPU (other tenants "
           "included). RSS summed over the proxy's processes.", ""]
    for w in dict.fromkeys(r["workers"] for r in raw + mem):
        rows_w = [r for r in raw if r["workers"] == w]
        scenarios = list(dict.fromkeys(r["scenario"] for r in rows_w))
        proxies = list(dict.fromkeys(r["proxy"] for r in rows_w))
        out += [f"## workers = {w}", ""]
        if SUT in proxies and any(p in proxies for p in PEERS) and scenarios:
            out += best_table(rows_w, scenarios)
        if "nginx" in proxies and scenarios:
            # Headline: req/s and CPU per request relative to nginx, per scenario.
            out.append("Relative to nginx, median of per-round ratios: req/s ×nginx · CPU per request ×nginx")
            out.append("")
            out.append("| proxy | " + " | ".join(scenarios) + " |")
            out.append("|---|" + "---|" * len(scenarios))
            for p in proxies:
                cells = [p]
                for s in scenarios:
                    rows = [r for r in rows_w if r["scenario"] == s]
                    a = per_round(rows, p, "nginx", rps, ratio)
                    c = per_round(rows, p, "nginx", cpu_per_req, ratio)
                    ta = f"{statistics.median(a):.2f}" if a else "–"
                    tc = f"{statistics.median(c):.2f}" if c else "–"
                    cells.append(f"{ta} · {tc}")
                out.append("| " + " | ".join(cells) + " |")
            out.append("")
        for s in scenarios:
            rows = [r for r in rows_w if r["scenario"] == s]
            names = list(dict.fromkeys(r["proxy"] for r in rows))
            has_pct = any(r["p50_ms"] != "-" for r in rows)
            head = ["proxy", "req/s"]
            if s == "big":
                head.append("MiB/s")
            head += ["×nginx", "×direct"]
            head += ["p50 ms", "p99 ms"] if has_pct else ["mean ms", "max ms"]
            if s == "lat":
                head.append("p50 added µs vs direct")
            head += ["CPU µs/req", "CPU/req ×nginx", "proxy CPU cores", "CPUs busy",
                     "threads busy/all", "upstream conns per 1k req", "peak RSS MiB", "errors"]
            out += [f"### {s}: {SCENARIO_TITLES.get(s, s)}", "",
                    "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
            for p in names:
                pr = [r for r in rows if r["proxy"] == p]
                cells = [p, spread([rps(r) for r in pr])]
                if s == "big":
                    cells.append(spread([num(r["mbps"]) for r in pr], 1))
                cells.append(spread(per_round(rows, p, "nginx", rps, ratio), 2))
                cells.append(spread(per_round(rows, p, "direct", rps, ratio), 2))
                if has_pct:
                    cells += [spread([num(r["p50_ms"]) for r in pr], 3),
                              spread([num(r["p99_ms"]) for r in pr], 2)]
                else:
                    cells += [spread([num(r["mean_ms"]) for r in pr], 2),
                              spread([num(r["max_ms"]) for r in pr], 1)]
                if s == "lat":
                    cells.append(spread(per_round(rows, p, "direct", lambda r: num(r["p50_ms"]),
                                                  lambda a, b: (a - b) * 1000), 0))
                cells += [spread([cpu_per_req(r) for r in pr], 1),
                          spread(per_round(rows, p, "nginx", cpu_per_req, ratio), 2),
                          spread([num(r["cpu_s"]) / duration if num(r["cpu_s"]) is not None else None
                                  for r in pr], 2),
                          busy(pr),
                          ", ".join(dict.fromkeys(r.get("threads") or "–" for r in pr)),
                          spread([upstream_conns_per_k(r) for r in pr], 1),
                          spread([num(r["peak_rss_kb"]) / 1024 if num(r["peak_rss_kb"]) is not None
                                  else None for r in pr], 1),
                          str(sum(int(r["errors"]) for r in pr))]
                out.append("| " + " | ".join(cells) + " |")
            out.append("")
        for proto in dict.fromkeys(r.get("proto", "h1") for r in mem if r["workers"] == w):
            mem_w = [r for r in mem if r["workers"] == w and r.get("proto", "h1") == proto]
            n = mem_w[0]["conns"]
            names = list(dict.fromkeys(r["proxy"] for r in mem_w))
            has_pss = "idle_pss_kb" in mem_w[0]
            label = {"h1": "HTTP/1.1", "h2": "HTTP/2"}.get(proto, proto)
            out += [f"### mem ({label}): memory at idle and with idle keep-alive TLS connections", "",
                    "RSS summed over the proxy's processes; PSS charges shared pages once. "
                    "KiB per conn = growth of PSS (RSS in older runs) divided by the connections.", ""]
            head = ["proxy", "idle RSS MiB"]
            if has_pss:
                head.append("idle PSS MiB")
            head += [f"RSS with {n} idle conns MiB", "KiB per conn"]
            head += ["idle PSS ×nginx" if has_pss else "idle RSS ×nginx", "per conn ×nginx"]
            out += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
            idle_key = "idle_pss_kb" if has_pss else "idle_rss_kb"
            for p in names:
                pr = [r for r in mem_w if r["proxy"] == p]
                cells = [p, spread([num(r["idle_rss_kb"]) / 1024 for r in pr], 1)]
                if has_pss:
                    cells.append(spread([num(r["idle_pss_kb"]) / 1024 for r in pr], 1))
                cells += [spread([num(r["conns_rss_kb"]) / 1024 for r in pr], 1),
                          spread([num(r["per_conn_kb"]) for r in pr], 1),
                          spread(per_round(mem_w, p, "nginx", lambda r: num(r[idle_key]), ratio), 2),
                          spread(per_round(mem_w, p, "nginx", lambda r: num(r["per_conn_kb"]), ratio), 2)]
                out.append("| " + " | ".join(cells) + " |")
            out.append("")
    return "\n".join(out)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "parse":
        text = open(sys.argv[3], errors="replace").read()
        row = {"wrk": parse_wrk, "h2load": parse_h2load, "ab": parse_ab}[sys.argv[2]](text)
        print("\t".join(fmt(v) for v in row))
    elif len(sys.argv) == 3 and sys.argv[1] == "summarize":
        print(summarize(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
