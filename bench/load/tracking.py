#!/usr/bin/env python3
"""Redirect throughput with every code tracked "full" against every code "none", side by side.

Starts its own throwaway PostgreSQL (scripts/pg) and the service (Release build) on loopback with
N codes, then alternates: set every code's tracking to 'none' (or 'full'), wait until the service
has reloaded, run wrk (HTTP/1.1 keep-alive, 2 threads, 64 connections, random codes) for D
seconds. The flush interval is set to an hour, so a run measures the request path (the hit built
and recorded in memory), not the database's insert speed on the same two cores: with the default
minute, a flush of some 600,000 events lands inside a run and PostgreSQL takes its CPU.

With --extensions, every code is "full" and two services run side by side on the same database,
both trusting the loopback peer: one with every extension of the redirect path unset, one with
all of them set (TRACKING_SKIP_BOTS, TRACKING_ANONYMIZE_IP, TRACKING_COUNTRY_HEADER=CF-IPCountry,
NOT_FOUND_FALLBACK, QUERY_PASSTHROUGH). wrk sends the same requests to both: a browser's
User-Agent, so that every request is recorded by both (the cost measured is that of telling a
program from a person, not of skipping work), a CF-IPCountry header, and a query string of two
campaign parameters, which the second carries over to the target. Only known codes are asked for:
the not-found fallback costs the lookup nothing, only a 302 in place of a 404 for unknown codes.

With --extensions --callgrind N, the two services run under valgrind's callgrind instead (one I/O
thread on epoll each), each is sent the same N requests one after the other on one keep-alive
connection, and the instructions each executed from the first request to the last are compared.
Instructions do not depend on what else the machine runs, so this comparison holds on a busy
machine where the requests per second do not; it leaves out the kernel's work, the larger part of
a request's cost, so its ratio is the pessimistic one.

usage: tracking.py [--codes 100000] [--rounds 3] [--duration 10] [--bin PATH] [--extensions [--callgrind N]]
"""
import argparse
import glob
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from run import cpu_secs  # noqa: E402


BROWSER = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36")


def wrk(port, codes_file, duration, user_agent="", extra_header="", query=""):
    out = subprocess.run(["wrk", "-t2", "-c64", "-d%ds" % duration, "-s", os.path.join(HERE, "random_code.lua"),
                          "http://127.0.0.1:%d" % port], capture_output=True, text=True,
                         env={**os.environ, "CODES_FILE": codes_file, "USER_AGENT": user_agent,
                              "EXTRA_HEADER": extra_header, "QUERY": query},
                         timeout=duration + 60).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            return dict((k, float(v)) for k, v in (kv.split("=") for kv in line.split()[1:]))
    raise RuntimeError("wrk printed no result:\n" + out)


def add_codes(pg, n, tracking, work):
    """n codes with the given tracking in the database, and a file of them for wrk."""
    harness.wait_until(lambda: harness.psql(pg.uri, "SELECT to_regclass('redirections') IS NOT NULL") == "t")
    harness.psql(pg.uri, "INSERT INTO redirections (code, target_url, tracking) SELECT '/c' || g, "
                         "'https://www.example.com/landing/page-' || g || '?utm_source=bench', '%s' "
                         "FROM generate_series(1, %d) g" % (tracking, n))
    codes_file = os.path.join(work, "codes.txt")
    with open(codes_file, "w") as f:
        for g in range(1, n + 1):
            f.write("/c%d\n" % g)
    return codes_file


def report(results, names, label, ratio):
    med = {m: statistics.median(r["rps"] for r in results[m]) for m in results}
    p99 = {m: statistics.median(r["p99"] for r in results[m]) for m in results}
    for m in names:
        rps = [r["rps"] for r in results[m]]
        print("  %s %-5s req/s median %.0f (min %.0f max %.0f)  p99 median %.0f us"
              % (label, m, med[m], min(rps), max(rps), p99[m]))
    print("  %s/%s requests/s ratio %.3f" % (ratio[0], ratio[1], med[ratio[0]] / med[ratio[1]]))
    # Each round runs the two back to back, so a round's ratio compares runs that met the same
    # machine; on a busy machine its median is steadier than the ratio of the medians.
    def per_round(key):
        pairs = sorted(a[key] / b[key] for a, b in zip(results[ratio[0]], results[ratio[1]]))
        return "median %.3f, quartiles %.3f-%.3f" % (statistics.median(pairs), pairs[len(pairs) // 4],
                                                      pairs[(3 * len(pairs)) // 4])
    print("  %s/%s requests/s per-round ratios: %s" % (ratio[0], ratio[1], per_round("rps")))
    if all("cpu_us" in r for m in names for r in results[m]):
        # The service's own CPU time (user and system) per request: less sensitive than the
        # requests per second to what else the machine runs.
        cpu = {m: statistics.median(r["cpu_us"] for r in results[m]) for m in names}
        for m in names:
            print("  %s %-5s CPU per request median %.2f us" % (label, m, cpu[m]))
        print("  %s/%s CPU per request ratio %.3f; per-round ratios: %s"
              % (ratio[0], ratio[1], cpu[ratio[0]] / cpu[ratio[1]], per_round("cpu_us")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--codes", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--bin", default=os.path.join(harness.REPO, "build", "release", "cmd", "redirector", "redirector"))
    ap.add_argument("--extensions", action="store_true",
                    help="compare full tracking with every extension of the redirect path set and unset")
    ap.add_argument("--callgrind", type=int, default=0, metavar="N",
                    help="with --extensions: compare the instructions of N requests under callgrind")
    args = ap.parse_args()
    if args.extensions:
        return compare_extensions(args)
    harness.BIN = args.bin
    pg = harness.OwnPostgres()
    pg.start()
    svc = None
    work = tempfile.mkdtemp(prefix="hopgate-track-")
    try:
        svc = harness.Service(args=["-counter-flush-every", "1h"], pg=pg.uri, tmp=work)
        svc.wait_serving(timeout=60)
        codes_file = add_codes(pg, args.codes, "none", work)
        results = {"none": [], "full": []}
        for rnd in range(args.rounds):
            # The order flips every round, so neither mode always runs right after the other.
            for mode in (("none", "full") if rnd % 2 == 0 else ("full", "none")):
                snap = svc.env["SNAPSHOT_PATH"]
                before = os.stat(snap).st_mtime_ns if os.path.exists(snap) else 0
                harness.psql(pg.uri, "UPDATE redirections SET tracking = '%s'" % mode)
                # The reload publishes the new map, then writes the snapshot: a new snapshot file
                # means the new tracking mode is being served.
                harness.wait_until(lambda: os.path.exists(snap) and os.stat(snap).st_mtime_ns != before,
                                   timeout=60, what="reload")
                # The UPDATE of every row leaves work for autovacuum and the checkpointer; done
                # now, it does not take the CPU during the run.
                harness.psql(pg.uri, "VACUUM redirections")
                harness.psql(pg.uri, "CHECKPOINT")
                results[mode].append(wrk(svc.port, codes_file, args.duration))
        print("codes=%d rounds=%d duration=%ds" % (args.codes, args.rounds, args.duration))
        report(results, ("none", "full"), "tracking", ("full", "none"))
    finally:
        if svc:
            svc.kill()
        pg.cleanup()


COUNTRY_HEADER = "CF-IPCountry: DE"
QUERY = "utm_source=newsletter&utm_medium=email"


def send_requests(port, codes_file, n):
    """n requests for random codes (the same ones on every call), one after the other on one
    keep-alive connection, as wrk sends them in the timed comparison."""
    with open(codes_file) as f:
        codes = f.read().split()
    rng = random.Random(1)
    name, value = COUNTRY_HEADER.split(": ")
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        rest = b""
        for _ in range(n):
            req = "GET %s?%s HTTP/1.1\r\nHost: x\r\nUser-Agent: %s\r\n%s: %s\r\n\r\n" % (
                rng.choice(codes), QUERY, BROWSER, name, value)
            c.sendall(req.encode())
            status, _, _, _, rest = harness.read_response(c, rest)
            if status != 302:
                raise RuntimeError("answer %d" % status)


def callgrind_instructions(svc, out_prefix, port, codes_file, n):
    """Instructions the service executes while answering n requests."""
    pid = str(svc.proc.pid)
    subprocess.run(["callgrind_control", "-i", "on", pid], check=True, capture_output=True, timeout=300)
    send_requests(port, codes_file, n)
    subprocess.run(["callgrind_control", "-d", pid], check=True, capture_output=True, timeout=300)
    for dump in sorted(glob.glob(out_prefix + "*"), key=os.path.getmtime, reverse=True):
        with open(dump) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("no callgrind dump under " + out_prefix)


def compare_extensions(args):
    harness.BIN = "valgrind" if args.callgrind else args.bin
    pg = harness.OwnPostgres()
    pg.start()
    services = {}
    work = tempfile.mkdtemp(prefix="hopgate-track-")
    try:
        trusted = {"TRUSTED_PROXIES": "127.0.0.1"}
        env = {"off": trusted,
               "on": {**trusted, "TRACKING_SKIP_BOTS": "true", "TRACKING_ANONYMIZE_IP": "true",
                      "TRACKING_COUNTRY_HEADER": "CF-IPCountry", "NOT_FOUND_FALLBACK": "https://www.example.com/",
                      "QUERY_PASSTHROUGH": "true"}}
        outs = {}
        for name in ("off", "on"):
            svc_args, svc_env = ["-counter-flush-every", "1h"], dict(env[name])
            if args.callgrind:
                # Instrumented only from the first request on: start-up and the map load run at
                # valgrind's uninstrumented speed and are not counted.
                outs[name] = os.path.join(work, "callgrind-%s.out" % name)
                svc_args = ["--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + outs[name],
                            args.bin] + svc_args
                svc_env.update(HOPGATE_IO_THREADS="1", HOPGATE_IO_URING="0")
            services[name] = harness.Service(args=svc_args, pg=pg.uri, env=svc_env,
                                             tmp=tempfile.mkdtemp(prefix="hopgate-track-%s-" % name))
            services[name].wait_serving(timeout=300)
        codes_file = add_codes(pg, args.codes, "full", work)
        for s in services.values():
            # Not by the status alone: with NOT_FOUND_FALLBACK an unknown code answers 302 too.
            harness.wait_until(lambda: "/landing/" in harness.http_get(s.port, "/c%d" % args.codes)[1].get(
                "location", ""), timeout=600, what="codes loaded")
        # The settings are in force: the same request is carried over by one service only.
        for name, carried in (("off", False), ("on", True)):
            loc = harness.http_get(services[name].port, "/c1?utm_source=check", headers={"User-Agent": BROWSER})[1]
            if loc["location"].endswith("&utm_source=check") != carried:
                raise RuntimeError("%s: unexpected Location %s" % (name, loc["location"]))
        harness.psql(pg.uri, "VACUUM redirections")
        harness.psql(pg.uri, "CHECKPOINT")
        if args.callgrind:
            ir = {name: callgrind_instructions(services[name], outs[name], services[name].port, codes_file,
                                               args.callgrind) for name in ("off", "on")}
            print("codes=%d requests=%d under callgrind, every code full, a browser's User-Agent, a country "
                  "header, a query" % (args.codes, args.callgrind))
            for name in ("off", "on"):
                print("  extensions %-3s instructions per request %.0f" % (name, ir[name] / args.callgrind))
            print("  on/off instructions ratio %.3f" % (ir["on"] / ir["off"]))
            return
        results = {"off": [], "on": []}
        for rnd in range(args.rounds):
            for name in (("off", "on") if rnd % 2 == 0 else ("on", "off")):
                pid = services[name].proc.pid
                before = cpu_secs([pid])
                r = wrk(services[name].port, codes_file, args.duration, BROWSER, COUNTRY_HEADER, QUERY)
                r["cpu_us"] = (cpu_secs([pid]) - before) / max(1, r["requests"]) * 1e6
                results[name].append(r)
        print("codes=%d rounds=%d duration=%ds, every code full, a browser's User-Agent, a country header, "
              "a query" % (args.codes, args.rounds, args.duration))
        report(results, ("off", "on"), "extensions", ("on", "off"))
    finally:
        for s in services.values():
            s.kill()
        pg.cleanup()


if __name__ == "__main__":
    main()
