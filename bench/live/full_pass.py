#!/usr/bin/python3
"""The full pass alone: one instance on a table of --rows codes, MAP_CHANGE_LOG unset, builds side by side.

Usage (under the benchmark lock; Debian's python3 for psycopg2, from scripts/setup):
  flock /tmp/hopgate-bench.lock bench/live/full_pass.py --rows 5000000 --bins NEW,OLD
      [--changes 4] [--rounds 2] [--perf OUT_PREFIX]

Starts its own PostgreSQL (scripts/pg) and fills the table once. Each round starts each build in
turn (alternated, so both meet the same load) from the database, makes one change so that the
held map is the product of a full pass, then makes --changes single UPDATEs one at a time: each
waits until the instance serves the new target and then 1.5 s for the snapshot write. Prints the
service's CPU per change (the full pass, the snapshot write, and the probes that poll for the
change) and COMMIT -> served. With --perf, records `perf record -e cpu-clock -g` of the changes
into OUT_PREFIX.<build>.<round>."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

import psycopg2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import changes_at_scale as cas  # noqa: E402

SETTLE = 1.5  # seconds after a change is served: the snapshot write that follows it


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5000000)
    ap.add_argument("--bins", required=True, help="comma-separated builds of the service")
    ap.add_argument("--changes", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--perf", help="record each run's changes with perf into this prefix")
    args = ap.parse_args()
    bins = args.bins.split(",")
    pg = harness.OwnPostgres()
    pg.start()
    try:
        harness.psql(pg.uri, "CREATE DATABASE hg_full_pass")
        uri = pg.uri.replace("/postgres?", "/hg_full_pass?")
        harness.BIN = bins[0]
        boot = harness.Service(pg=uri)
        boot.wait_serving(timeout=60)
        boot.stop()
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", uri, "-c",
                        "INSERT INTO redirections (code, target_url, tracking) SELECT '/c' || g, "
                        "'https://www.example.com/landing/page-' || g || '?utm_source=bench&utm_medium=short', "
                        "'counter' FROM generate_series(0, %d) g" % (args.rows - 1)], check=True, timeout=1800)
        harness.psql(uri, "VACUUM ANALYZE redirections")
        conn = psycopg2.connect(uri)
        conn.autocommit = True
        rng = random.Random(7)
        serial = 0
        results = {b: [] for b in bins}

        def change(probe):
            nonlocal serial
            serial += 1
            code, target = "/c%d" % rng.randrange(args.rows), "https://changed.example/%d" % serial
            with conn.cursor() as c:
                c.execute("UPDATE redirections SET target_url = %s WHERE code = %s", (target, code))
            t = time.monotonic()
            return cas.served(probe, code, target) - t

        for r in range(args.rounds):
            for i, b in enumerate(bins):
                harness.BIN = b
                inst = cas.Instance("full-pass", uri, {}, args.rows)
                cold, _ = inst.cold_start()
                harness.wait_until(lambda: harness.listening(uri) >= 1, timeout=120, what="the feed listening")
                probe = cas.Probe(inst.svc.port)
                pid = inst.svc.proc.pid
                change(probe)
                time.sleep(SETTLE)
                rec = None
                if args.perf:
                    rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-o",
                                            "%s.%d.%d" % (args.perf, i, r), "-p", str(pid)])
                cpu0 = cas.cpu_seconds(pid)
                lat = []
                for _ in range(args.changes):
                    lat.append(change(probe))
                    time.sleep(SETTLE)
                cpu = (cas.cpu_seconds(pid) - cpu0) * 1000 / args.changes
                if rec:
                    rec.send_signal(2)
                    rec.wait()
                results[b].append(cpu)
                print("%s round %d: cold start %.1f s; service CPU per change %.0f ms; COMMIT -> served p50 %.2f s; "
                      "RSS %.0f MiB" % (b, r, cold, cpu, statistics.median(lat), cas.rss_mib(pid)), flush=True)
                inst.svc.stop()
        for b in bins:
            print("%s: service CPU per change, median of %d rounds: %.0f ms" % (b, args.rounds, statistics.median(results[b])))
    finally:
        pg.stop()
        pg.cleanup()


if __name__ == "__main__":
    main()
