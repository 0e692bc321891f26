#!/usr/bin/env python3
"""Redirect throughput with every code tracked "full" against every code "none", side by side.

Starts its own throwaway PostgreSQL (scripts/pg) and the service (Release build) on loopback with
N codes, then alternates: set every code's tracking to 'none' (or 'full'), wait until the service
has reloaded, run wrk (HTTP/1.1 keep-alive, 2 threads, 64 connections, random codes) for D
seconds. The flush interval is set to an hour, so a run measures the request path (the hit built
and recorded in memory), not the database's insert speed on the same two cores: with the default
minute, a flush of some 600,000 events lands inside a run and PostgreSQL takes its CPU.

With --extensions, every code is "full" and two services run side by side on the same database:
one as configured by default, one with TRACKING_SKIP_BOTS=true and TRACKING_ANONYMIZE_IP=true;
wrk sends a browser's User-Agent, so that every request is recorded by both (the cost measured is
that of telling a program from a person and of cutting the address, not of skipping work).

usage: tracking.py [--codes 100000] [--rounds 3] [--duration 10] [--bin PATH] [--extensions]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402


BROWSER = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36")


def wrk(port, codes_file, duration, user_agent=""):
    out = subprocess.run(["wrk", "-t2", "-c64", "-d%ds" % duration, "-s", os.path.join(HERE, "random_code.lua"),
                          "http://127.0.0.1:%d" % port], capture_output=True, text=True,
                         env={**os.environ, "CODES_FILE": codes_file, "USER_AGENT": user_agent},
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--codes", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--bin", default=os.path.join(harness.REPO, "build", "release", "cmd", "redirector", "redirector"))
    ap.add_argument("--extensions", action="store_true",
                    help="compare full tracking with and without TRACKING_SKIP_BOTS and TRACKING_ANONYMIZE_IP")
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


def compare_extensions(args):
    harness.BIN = args.bin
    pg = harness.OwnPostgres()
    pg.start()
    services = {}
    work = tempfile.mkdtemp(prefix="hopgate-track-")
    try:
        env = {"off": {}, "on": {"TRACKING_SKIP_BOTS": "true", "TRACKING_ANONYMIZE_IP": "true"}}
        for name in ("off", "on"):
            services[name] = harness.Service(args=["-counter-flush-every", "1h"], pg=pg.uri, env=env[name],
                                             tmp=tempfile.mkdtemp(prefix="hopgate-track-%s-" % name))
            services[name].wait_serving(timeout=60)
        codes_file = add_codes(pg, args.codes, "full", work)
        for s in services.values():
            harness.wait_until(lambda: harness.status_of(s.port, "/c%d" % args.codes) == 302, timeout=60,
                               what="codes loaded")
        harness.psql(pg.uri, "VACUUM redirections")
        harness.psql(pg.uri, "CHECKPOINT")
        results = {"off": [], "on": []}
        for rnd in range(args.rounds):
            for name in (("off", "on") if rnd % 2 == 0 else ("on", "off")):
                results[name].append(wrk(services[name].port, codes_file, args.duration, BROWSER))
        print("codes=%d rounds=%d duration=%ds, every code full, a browser's User-Agent" % (args.codes, args.rounds, args.duration))
        report(results, ("off", "on"), "extensions", ("on", "off"))
    finally:
        for s in services.values():
            s.kill()
        pg.cleanup()


if __name__ == "__main__":
    main()
