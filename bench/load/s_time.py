#!/usr/bin/env python3
"""TLS handshakes per connection against the redirector and nginx, side by side in one run, with
`openssl s_time`: `-new` (a full handshake per connection) and `-reuse` (each connection resumes the
session of the first). For each server and mode: connections made, how many resumed, and the
server's CPU time per connection (user plus system time of its processes from /proc over the run).

Both servers run on loopback with the same threads / worker processes, certificate (P-256) and map
(gen.py); every connection asks for one code with HTTP/1.0 (`-www`). Runs alternate service /
nginx, the order flipping each round.

Run it under the benchmark lock, on a release build:
  flock /tmp/hopgate-bench.lock python3 bench/load/s_time.py [--time 10] [--rounds 3]
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the load benchmark's server helpers)


def s_time(port, mode, secs, path):
    """(connections, resumed) of one `openssl s_time` run."""
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-" + mode,
                          "-time", str(secs), "-www", path],
                         capture_output=True, text=True, timeout=secs + 60).stdout
    # One character per connection: 'r' resumed, '*' (or a version letter) a full handshake.
    marks = "".join(line for line in out.splitlines()
                    if line and set(line) <= set("r*t3"))
    return len(marks), marks.count("r")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(run.ROOT, "build/release/cmd/redirector/redirector"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--time", type=int, default=10, help="seconds per s_time run")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default="")
    args = ap.parse_args()

    work, code, cert, key = run.small_map(args, "hopgate-stime-")
    print("load average at start: %s" % open("/proc/loadavg").read().split(" ", 3)[:3], flush=True)

    svc = run.start_service(args, work, args.threads, cert, key, None, True)
    ngx = run.start_nginx(args, work, args.threads, cert, key, None)
    servers = [("service", svc), ("nginx", ngx)]
    res = {}  # (mode, name) -> [(conns, resumed, cpu us per conn)]
    try:
        for rnd in range(args.rounds):
            for mode in ("new", "reuse"):
                for name, proc in (servers if rnd % 2 == 0 else servers[::-1]):
                    cpu0 = proc.cpu()
                    conns, resumed = s_time(proc.tls_port, mode, args.time, code)
                    cpu = proc.cpu() - cpu0
                    per = cpu * 1e6 / conns if conns else float("nan")
                    res.setdefault((mode, name), []).append((conns, resumed, per))
                    print("  round %d %-5s %-7s %6d connections, %6d resumed, %.0f us CPU per connection" % (
                        rnd + 1, mode, name, conns, resumed, per), flush=True)
    finally:
        svc.stop()
        ngx.stop()

    print()
    print("| s_time | server | connections (median) | resumed (median) | server CPU us/conn (median, min-max) |")
    print("|---|---|---|---|---|")
    for mode in ("new", "reuse"):
        for name, _ in servers:
            r = res[(mode, name)]
            cpu = [x[2] for x in r]
            print("| -%s | %s | %d | %d | %.0f (%.0f-%.0f) |" % (
                mode, name, statistics.median(x[0] for x in r), statistics.median(x[1] for x in r),
                statistics.median(cpu), min(cpu), max(cpu)))
        s = statistics.median(x[2] for x in res[(mode, "service")])
        n = statistics.median(x[2] for x in res[(mode, "nginx")])
        print("| -%s | service/nginx CPU per connection | | | %.2f |" % (mode, s / n))
    print("load average at end: %s" % open("/proc/loadavg").read().split(" ", 3)[:3])


if __name__ == "__main__":
    main()
