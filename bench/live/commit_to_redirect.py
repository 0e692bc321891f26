#!/usr/bin/env python3
"""Latency from COMMIT of a new code to the first 302 for it, with a table of N rows.

Usage: bench/live/commit_to_redirect.py [--rows 10000] [--changes 20] [--bin build/release/cmd/redirector/redirector]
Starts its own throwaway PostgreSQL (scripts/pg) and the service on loopback, fills the table,
then 20 times inserts a new code and polls the service until it answers 302 for it. Prints the
median and min-max, and the time of `COPY (the LoadMap query) TO STDOUT` on the same table."""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--changes", type=int, default=20)
    ap.add_argument("--bin", default=os.path.join(harness.REPO, "build", "release", "cmd", "redirector", "redirector"))
    args = ap.parse_args()
    harness.BIN = args.bin
    pg = harness.OwnPostgres()
    pg.start()
    svc = None
    try:
        svc = harness.Service(pg=pg.uri)
        svc.wait_serving(timeout=60)
        harness.wait_until(lambda: harness.psql(pg.uri, "SELECT to_regclass('redirections') IS NOT NULL") == "t")
        harness.psql(pg.uri, "INSERT INTO redirections (code, target_url, tracking) SELECT '/seed' || g, "
                             "'https://www.example.com/landing/page-' || g || '?utm_source=bench', 'none' "
                             "FROM generate_series(1, %d) g" % args.rows)
        harness.wait_until(lambda: harness.status_of(svc.port, "/seed%d" % args.rows) == 302, timeout=600)
        t0 = time.monotonic()
        subprocess.run(["psql", "-X", "-q", pg.uri, "-c",
                        "COPY (SELECT code, target_url, expires_at, coalesce(fallback_url,''), tracking "
                        "FROM redirections) TO STDOUT"], stdout=subprocess.DEVNULL, check=True)
        copy_ms = (time.monotonic() - t0) * 1000
        snap = svc.env["SNAPSHOT_PATH"]
        harness.wait_until(lambda: os.path.exists(snap), timeout=600, what="first snapshot")
        lat = []
        for i in range(args.changes):
            code = "/new%d" % i
            before = os.stat(snap).st_mtime_ns if os.path.exists(snap) else 0
            t0 = time.monotonic()
            harness.psql(pg.uri, "INSERT INTO redirections (code, target_url) VALUES ('%s', 'https://example.com/')" % code)
            committed = time.monotonic()
            harness.wait_until(lambda: harness.status_of(svc.port, code) == 302, timeout=600, interval=0.002)
            lat.append((time.monotonic() - committed) * 1000)
            # The pass writes the snapshot after it publishes; the next change waits for that, so
            # that each figure is one change on an otherwise idle service, not one that shares the
            # two cores with the previous pass's snapshot write.
            harness.wait_until(lambda: os.path.exists(snap) and os.stat(snap).st_mtime_ns != before,
                               timeout=600, what="snapshot write")
        print("rows=%d changes=%d commit->302 median=%.1f ms min=%.1f max=%.1f | COPY of the table %.1f ms"
              % (args.rows, args.changes, statistics.median(lat), min(lat), max(lat), copy_ms))
    finally:
        if svc:
            svc.kill()
        pg.cleanup()


if __name__ == "__main__":
    main()
