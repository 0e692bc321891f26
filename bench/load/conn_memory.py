#!/usr/bin/env python3
"""Memory per connection of the redirector and of nginx, side by side in one run, and the cost of a
metrics scrape against open connections.

Both servers run on loopback with the same number of threads / worker processes and the same map
(gen.py), started afresh for each kind of connection. For each kind, N connections are opened to
one server and held idle, and the server's resident memory (VmRSS of all its processes, from
/proc) is read before and after: the difference over N is the memory one idle connection costs. Then all N are closed and RSS is
read again after a short wait (a server that keeps the memory of closed connections shows it
there). Kinds:

  tls-h1   TLS, HTTP/1.1 keep-alive, idle after one request
  tls-h2   TLS, HTTP/2, idle after one request (its stream ended)
  plain    plain HTTP/1.1, idle after one request
  plain-0  plain, connected and silent (no request yet)

Then a flood: --flood TLS HTTP/1.1 connections at once, each after one request, all closed
together; RSS before, with them open, and after they closed.

The service runs as deployed: with the GLIBC_TUNABLES of deploy/hopgate-redirector.service (the
container image sets the same), which decide whether the memory of a flood comes back. The flood
is also measured with glibc's defaults, the service's second row.

Last, the service's /metrics with the metrics listener on: the median time of a scrape with no
connection open and with --flood plain connections open.

Run it under the benchmark lock, on a release build:
  flock /tmp/hopgate-bench.lock python3 bench/load/conn_memory.py [--conns 2000] [--flood 5000]
"""
import argparse
import os
import resource
import socket
import ssl
import statistics
import struct
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the load benchmark's server helpers)

# Time for a server to settle after connections open or close: its sweep runs every second.
SETTLE = 3.0


def deployed_env():
    """The allocator settings the systemd unit gives the service."""
    with open(os.path.join(run.ROOT, "deploy", "hopgate-redirector.service"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("Environment=GLIBC_TUNABLES="):
                return {"GLIBC_TUNABLES": line.strip().split("=", 2)[2]}
    return {}


def rss_kb(proc):
    return proc.rss_kb("VmRSS")


def settled_rss_kb(proc, limit=15.0):
    """RSS once it has stopped falling (two equal readings 0.5 s apart), after SETTLE and at most
    `limit` seconds more: on a busy machine the last closes take longer than SETTLE."""
    time.sleep(SETTLE)
    last, end = rss_kb(proc), time.monotonic() + limit
    while time.monotonic() < end:
        time.sleep(0.5)
        now = rss_kb(proc)
        if now >= last:
            return now
        last = now
    return last


def read_http1(sock):
    """Reads one HTTP/1.1 response framed by Content-Length."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before a response")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(65536)


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def h2_get(path):
    """HEADERS for GET https://localhost<path> on stream 1, END_STREAM: static-table indices and
    literals without indexing, so no HPACK state is needed."""
    block = b"\x82\x87\x04" + bytes([len(path)]) + path.encode() + b"\x01\x09localhost"
    return h2_frame(1, 0x5, 1, block)


def read_h2_until_stream_end(sock):
    """Reads frames until stream 1 ends (a frame of it with END_STREAM); acknowledges SETTINGS."""
    buf = b""
    while True:
        while len(buf) < 9:
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("closed before the answer")
            buf += chunk
        length = int.from_bytes(buf[0:3], "big")
        while len(buf) < 9 + length:
            buf += sock.recv(65536)
        ftype, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff
        buf = buf[9 + length:]
        if ftype == 4 and not flags & 1:
            sock.sendall(h2_frame(4, 1, 0))
        if stream == 1 and flags & 1 and ftype in (0, 1):
            return


class Opener:
    def __init__(self, code):
        self.code = code
        self.h1 = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.h1.check_hostname = False
        self.h1.verify_mode = ssl.CERT_NONE
        self.h1.set_alpn_protocols(["http/1.1"])
        self.h2 = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.h2.check_hostname = False
        self.h2.verify_mode = ssl.CERT_NONE
        self.h2.set_alpn_protocols(["h2"])

    def open(self, kind, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        if kind == "plain-0":
            return s
        req = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % self.code).encode()
        if kind == "plain":
            s.sendall(req)
            read_http1(s)
            return s
        if kind == "tls-h1":
            t = self.h1.wrap_socket(s, server_hostname="localhost")
            t.sendall(req)
            read_http1(t)
            return t
        t = self.h2.wrap_socket(s, server_hostname="localhost")
        if t.selected_alpn_protocol() != "h2":
            raise RuntimeError("no h2")
        t.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0) + h2_get(self.code))
        read_h2_until_stream_end(t)
        return t


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def measure_kind(proc, port, kind, n, opener):
    """(KB per connection while open, RSS KB before, RSS KB after they closed)."""
    time.sleep(SETTLE)
    before = rss_kb(proc)
    socks = [opener.open(kind, port) for _ in range(n)]
    time.sleep(SETTLE)
    during = rss_kb(proc)
    close_all(socks)
    time.sleep(SETTLE)
    after = rss_kb(proc)
    return (during - before) / n, before, after


def scrape_ms(port, times=15):
    out = []
    for _ in range(times):
        t0 = time.perf_counter()
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as r:
            r.read()
        out.append((time.perf_counter() - t0) * 1000)
    return statistics.median(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(run.ROOT, "build/release/cmd/redirector/redirector"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--conns", type=int, default=2000, help="connections per kind")
    ap.add_argument("--flood", type=int, default=5000, help="connections of the flood and of the scrape")
    ap.add_argument("--kinds", default="tls-h1,tls-h2,plain,plain-0")
    ap.add_argument("--work", default="")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * args.flood + 1000
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))  # the servers inherit it

    work, code, cert, key = run.small_map(args, "hopgate-connmem-")
    opener = Opener(code)
    print("load average at start: %s; %d connections per kind, flood of %d" % (
        open("/proc/loadavg").read().split(" ", 3)[:3], args.conns, args.flood), flush=True)

    # Fresh servers for every measurement: an allocator that kept the memory of earlier
    # connections would serve new ones from it and show them as free.
    deployed = deployed_env()
    print("service environment as deployed: %s" % (deployed or "nothing added"), flush=True)

    def fresh(tls, defaults_too=False):
        svc = run.start_service(args, work, args.threads, cert, key, None, tls, extra_env=deployed)
        ngx = run.start_nginx(args, work, args.threads, cert, key, None)
        servers = [("service", svc, svc.tls_port if tls else svc.port)]
        if defaults_too:
            plain = run.start_service(args, work, args.threads, cert, key, None, tls, name="service-defaults")
            servers.append(("service, glibc defaults", plain, plain.tls_port if tls else plain.port))
        return servers + [("nginx", ngx, ngx.tls_port if tls else ngx.port)]

    rows = []
    for kind in [k for k in args.kinds.split(",") if k]:
        servers = fresh(kind.startswith("tls"))
        res = {}
        try:
            for name, proc, port in servers:
                res[name] = measure_kind(proc, port, kind, args.conns, opener)
                print("  %-8s %-7s %7.1f KB/conn  RSS %6d KB before, %6d KB after close" % (
                    kind, name, res[name][0], res[name][1], res[name][2]), flush=True)
        finally:
            for _, proc, _ in servers:
                proc.stop()
        rows.append((kind, res["service"][0], res["nginx"][0]))

    flood = {}
    servers = fresh(True, defaults_too=True)
    try:
        for name, proc, port in servers:
            time.sleep(SETTLE)
            before = rss_kb(proc)
            socks = [opener.open("tls-h1", port) for _ in range(args.flood)]
            time.sleep(SETTLE)
            peak = rss_kb(proc)
            close_all(socks)
            after = settled_rss_kb(proc)
            flood[name] = (before, peak, after)
            print("  flood    %-23s RSS %6d KB before, %6d KB with %d open, %6d KB after close (%+.1f%%)" % (
                name, before, peak, args.flood, after, 100.0 * (after - before) / before), flush=True)
    finally:
        for _, proc, _ in servers:
            proc.stop()

    # The scrape: the service with its metrics listener, plain connections held open.
    mport = run.free_port()
    msvc = run.start_service(args, work, args.threads, cert, key, None, False, name="service-metrics",
                             metrics_port=mport, extra_env=deployed)
    try:
        run.wait_port(mport, msvc.proc)
        idle_ms = scrape_ms(mport)
        socks = [opener.open("plain-0", msvc.port) for _ in range(args.flood)]
        time.sleep(SETTLE)
        loaded_ms = scrape_ms(mport)
        close_all(socks)
    finally:
        msvc.stop()

    print()
    print("| connection, idle | service KB/conn | nginx KB/conn | ratio |")
    print("|---|---|---|---|")
    for kind, s, n in rows:
        print("| %s | %.1f | %.1f | %.2f |" % (kind, s, n, s / n if n > 0 else float("nan")))
    print()
    print("| flood of %d TLS connections | RSS before | with them open | after they closed | after/before |" % args.flood)
    print("|---|---|---|---|---|")
    for name in flood:
        b, p, a = flood[name]
        print("| %s | %d KB | %d KB | %d KB | %.3f |" % (name, b, p, a, a / b))
    print()
    print("| /metrics scrape (median of 15) | no connection | %d connections open |" % args.flood)
    print("|---|---|---|")
    print("| service | %.2f ms | %.2f ms |" % (idle_ms, loaded_ms))
    print("load average at end: %s" % open("/proc/loadavg").read().split(" ", 3)[:3])


if __name__ == "__main__":
    main()
