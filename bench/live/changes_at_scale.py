#!/usr/bin/python3
"""Changes at scale: two instances on one database, MAP_CHANGE_LOG off and on side by side.

Usage (run under the benchmark lock; Debian's python3 for psycopg2, from scripts/setup):
  flock /tmp/hopgate-bench.lock bench/live/changes_at_scale.py [--rows 1000000] [--rate 100]
      [--seconds 60] [--single 30] [--single-off 5] [--settings off,on] [--bin PATH]
      [--settings main,off,main-on,on --peer-bin OTHER_BUILD]

Starts its own PostgreSQL (scripts/pg), fills a table of --rows codes, copies it into one
database per setting, and for each setting:
  1. cold start of two instances from the database (no snapshot): seconds to the first 302, and
     every answer seen before it (a 404 or a 503 would be a window of wrong answers);
  2. single changes: an UPDATE of one code, then COMMIT -> served (its new target) on each instance;
  3. a stream of --rate changes a second for --seconds: COMMIT -> served on both instances; CPU of
     each service and of each instance's PostgreSQL backends per change; bytes the services wrote
     (write syscalls) per change; resident memory at rest and its peak during the stream;
  4. restarts: a clean stop and start (snapshot), and a kill -9 and start (snapshot + journal):
     seconds to the first 302 with the database unreachable for the restart (degraded mode).
Prints one line per figure and a summary table. Latencies come from probes over keep-alive
connections every 2 ms, so they are accurate to a few ms; the services' CPU includes answering
those probes (about 500 a second per instance)."""
import argparse
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import psycopg2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wchar(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class Probe:
    """A keep-alive HTTP/1.1 connection to one instance: the Location of a code, or its status."""

    def __init__(self, port):
        self.port = port
        self.sock = None

    def get(self, path):
        for _ in range(2):
            try:
                if self.sock is None:
                    self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                self.sock.sendall(("GET %s HTTP/1.1\r\nHost: b\r\n\r\n" % path).encode())
                status, headers, _, _, _ = harness.read_response(self.sock)
                return status, headers.get("location")
            except (OSError, AssertionError):
                if self.sock:
                    self.sock.close()
                self.sock = None
        return None, None


def served(probe, code, target, timeout=600):
    """Polls until `code` redirects to `target`; the monotonic time it first did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, loc = probe.get(code)
        if loc == target:
            return time.monotonic()
        time.sleep(0.002)
    raise AssertionError("%s never served %s on port %d" % (code, target, probe.port))


def backends_cpu(conn, app):
    with conn.cursor() as c:
        c.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s", (app,))
        pids = [r[0] for r in c.fetchall()]
    total = 0.0
    for p in pids:
        try:
            total += cpu_seconds(p)
        except OSError:
            pass
    return total, pids


class Instance:
    def __init__(self, name, uri, env, rows):
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix="hopgate-scale-%s-" % name)
        self.uri = uri + "&application_name=" + name
        self.env = dict(env)
        self.rows = rows
        self.svc = None

    def start(self, pg=None):
        self.svc = harness.Service(pg=pg or self.uri, tmp=self.tmp, env=self.env)
        return self.svc

    def cold_start(self):
        """Starts and probes a known code until it redirects: seconds, and the statuses seen."""
        t0 = time.monotonic()
        s = self.start()
        probe = Probe(s.port)
        seen = set()
        code = "/c%d" % (self.rows // 2)
        while time.monotonic() - t0 < 900:
            status, _ = probe.get(code)
            if status is not None:
                seen.add(status)
            if status == 302:
                return time.monotonic() - t0, seen
            if s.proc.poll() is not None:
                raise AssertionError("%s exited during start" % self.name)
            time.sleep(0.02)
        raise AssertionError("%s not ready" % self.name)


def run_setting(args, pg, src_db, setting):
    # "main": the --peer-bin build (the main branch) with the extension unset, as a peer of "off";
    # "main-on": the same build with the extension on, as a peer of "on".
    harness.BIN = args.peer_bin if setting.startswith("main") else args.bin
    on = setting in ("on", "main-on")
    env = {"MAP_CHANGE_LOG": "true"} if on else {}
    db = "hg_scale_" + setting.replace("-", "_")
    harness.psql(pg.uri, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db)
    harness.psql(pg.uri, "CREATE DATABASE %s TEMPLATE %s" % (db, src_db))
    uri = pg.uri.replace("/postgres?", "/%s?" % db)
    out = {"setting": setting}
    insts = [Instance("%s-a" % setting, uri, env, args.rows), Instance("%s-b" % setting, uri, env, args.rows)]
    try:
        # 1. Cold starts, both at once.
        results = [None, None]

        def cold(i):
            results[i] = insts[i].cold_start()
        ts = [threading.Thread(target=cold, args=(i,)) for i in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        for inst, (secs, seen) in zip(insts, results):
            print("[%s] cold start %s: ready in %.1f s, statuses seen %s" % (setting, inst.name, secs, sorted(seen)))
        out["cold"] = max(r[0] for r in results)
        out["cold_wrong"] = sorted(set().union(*(r[1] for r in results)) - {302})
        harness.wait_until(lambda: harness.listening(uri) >= 2, timeout=120, what="both feeds listening")

        conn = psycopg2.connect(uri)
        conn.autocommit = True
        probes = [Probe(i.svc.port) for i in insts]
        pids = [i.svc.proc.pid for i in insts]
        rng = random.Random(7)

        def change(code, target):
            with conn.cursor() as c:
                c.execute("UPDATE redirections SET target_url = %s WHERE code = %s", (target, code))
            return time.monotonic()

        # 2. Single changes on idle instances.
        n_single = args.single if on else args.single_off
        lat = []
        single_rest = [rss_mib(p) for p in pids]
        single_peak = list(single_rest)
        sampling = threading.Event()

        def sample_single():
            while not sampling.is_set():
                for i, p in enumerate(pids):
                    single_peak[i] = max(single_peak[i], rss_mib(p))
                time.sleep(0.05)
        sampler = threading.Thread(target=sample_single)
        sampler.start()
        single_cpu0 = [cpu_seconds(p) for p in pids]
        for k in range(n_single):
            code = "/c%d" % rng.randrange(args.rows)
            target = "https://example.com/single-%s-%d" % (setting, k)
            committed = change(code, target)
            for p in probes:
                lat.append((served(p, code, target) - committed) * 1000)
            time.sleep(0.05)
        # Each change's pass and snapshot write are over once the next one starts? Not for a full
        # pass: wait until the services are idle before reading their CPU.
        time.sleep(1.0 if on else 5.0)
        single_cpu = max((cpu_seconds(p) - c) * 1000 / n_single for p, c in zip(pids, single_cpu0))
        sampling.set()
        sampler.join()
        print("[%s] single change: service CPU %.1f ms per change (pass and snapshot write), RSS rest %.0f MiB, "
              "peak x%.3f" % (setting, single_cpu, max(single_rest),
                               max(single_peak[i] / single_rest[i] for i in range(2))))
        out["single_cpu_ms"] = single_cpu
        out["single_rss_ratio"] = max(single_peak[i] / single_rest[i] for i in range(2))
        out["single_p50"], out["single_p99"] = statistics.median(lat), pct(lat, 99)
        print("[%s] single change COMMIT->served, both instances (%d changes): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
              % (setting, n_single, out["single_p50"], out["single_p99"], max(lat)))

        # 3. A stream of changes.
        total = int(args.rate * args.seconds)
        codes = ["/c%d" % c for c in rng.sample(range(args.rows), total)]
        commits = [None] * total
        done = threading.Event()
        rss_rest = [rss_mib(p) for p in pids]
        rss_peak = list(rss_rest)

        def sample():
            while not done.is_set():
                for i, p in enumerate(pids):
                    rss_peak[i] = max(rss_peak[i], rss_mib(p))
                time.sleep(0.1)

        def writer():
            start = time.monotonic()
            for k in range(total):
                due = start + k / args.rate
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                commits[k] = change(codes[k], "https://example.com/stream-%d" % k)

        stream_lat = [[], []]

        def follower(i):
            for k in range(total):
                while commits[k] is None:
                    time.sleep(0.001)
                stream_lat[i].append((served(probes[i], codes[k], "https://example.com/stream-%d" % k) - commits[k]) * 1000)

        pg_conn = psycopg2.connect(uri)
        pg_conn.autocommit = True
        cpu0 = [cpu_seconds(p) for p in pids]
        pg0 = [backends_cpu(pg_conn, i.name)[0] for i in insts]
        w0 = [wchar(p) for p in pids]
        threads = [threading.Thread(target=sample), threading.Thread(target=writer)] + \
                  [threading.Thread(target=follower, args=(i,)) for i in range(2)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads[1:]:
            t.join()
        elapsed = time.monotonic() - t0
        done.set()
        threads[0].join()
        cpu1 = [cpu_seconds(p) for p in pids]
        pg1 = [backends_cpu(pg_conn, i.name)[0] for i in insts]
        w1 = [wchar(p) for p in pids]
        all_lat = stream_lat[0] + stream_lat[1]
        out["stream_p50"], out["stream_p99"] = statistics.median(all_lat), pct(all_lat, 99)
        out["svc_cpu_ms"] = max((cpu1[i] - cpu0[i]) * 1000 / total for i in range(2))
        out["pg_cpu_ms"] = max((pg1[i] - pg0[i]) * 1000 / total for i in range(2))
        out["bytes"] = max((w1[i] - w0[i]) / total for i in range(2))
        out["rss_rest"] = max(rss_rest)
        out["rss_ratio"] = max(rss_peak[i] / rss_rest[i] for i in range(2))
        print("[%s] stream %d changes at %d/s (%.0f s): COMMIT->served p50 %.1f ms p99 %.1f ms max %.1f ms"
              % (setting, total, args.rate, elapsed, out["stream_p50"], out["stream_p99"], max(all_lat)))
        for i, inst in enumerate(insts):
            print("[%s]   %s: service CPU %.3f ms/change, its PostgreSQL backends %.3f ms/change, "
                  "written %.0f bytes/change, RSS rest %.0f MiB peak %.0f MiB (x%.3f)"
                  % (setting, inst.name, (cpu1[i] - cpu0[i]) * 1000 / total, (pg1[i] - pg0[i]) * 1000 / total,
                     (w1[i] - w0[i]) / total, rss_rest[i], rss_peak[i], rss_peak[i] / rss_rest[i]))
        conn.close()
        pg_conn.close()

        # 4. Restarts without the database: a clean stop, then a kill.
        a, b = insts
        a.svc.stop(timeout=600)
        t = time.monotonic()
        s = a.start(pg=harness.UNUSABLE_PG)
        harness.wait_until(lambda: Probe(s.port).get("/c1")[0] == 302, timeout=600, interval=0.05)
        out["restart_clean"] = time.monotonic() - t
        b.svc.proc.send_signal(signal.SIGKILL)
        b.svc.wait_exit(60)
        t = time.monotonic()
        s = b.start(pg=harness.UNUSABLE_PG)
        harness.wait_until(lambda: Probe(s.port).get("/c1")[0] == 302, timeout=600, interval=0.05)
        out["restart_kill"] = time.monotonic() - t
        replayed = s.find("journal replayed")
        print("[%s] restart after a clean stop: ready in %.1f s; after kill -9: ready in %.1f s%s"
              % (setting, out["restart_clean"], out["restart_kill"],
                 " (journal records replayed: %d)" % replayed["records"] if replayed else ""))
    finally:
        for i in insts:
            if i.svc:
                i.svc.kill()
            subprocess.run(["rm", "-rf", i.tmp])
        harness.psql(pg.uri, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db, check=False)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--rate", type=float, default=100)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--single", type=int, default=30)
    ap.add_argument("--single-off", type=int, default=5)
    ap.add_argument("--settings", default="off,on")
    ap.add_argument("--bin", default=os.path.join(harness.REPO, "build", "release", "cmd", "redirector", "redirector"))
    ap.add_argument("--peer-bin", help="the binary of the settings \"main\" and \"main-on\" (another build)")
    args = ap.parse_args()
    if any(s.startswith("main") for s in args.settings.split(",")) and not args.peer_bin:
        ap.error("the settings main and main-on need --peer-bin")
    harness.BIN = args.bin
    pg = harness.OwnPostgres()
    pg.start()
    try:
        src = "hg_scale_src"
        harness.psql(pg.uri, "CREATE DATABASE %s" % src)
        src_uri = pg.uri.replace("/postgres?", "/%s?" % src)
        boot = harness.Service(pg=src_uri)
        boot.wait_serving(timeout=60)
        boot.stop()
        t = time.monotonic()
        # Not through harness.psql, whose 2 minutes a busy machine may need for 10M rows.
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", src_uri, "-c",
                        "INSERT INTO redirections (code, target_url, tracking) SELECT '/c' || g, "
                        "'https://www.example.com/landing/page-' || g || '?utm_source=bench&utm_medium=short', "
                        "'counter' FROM generate_series(0, %d) g" % (args.rows - 1)], check=True, timeout=1800)
        harness.psql(src_uri, "VACUUM ANALYZE redirections")
        print("table of %d codes filled in %.0f s" % (args.rows, time.monotonic() - t))
        results = [run_setting(args, pg, src, s) for s in args.settings.split(",")]
        print()
        print("| MAP_CHANGE_LOG | cold start (s) | wrong answers during start | single change p50 / p99 (ms) | "
              "single change: service CPU (ms), peak / rest | "
              "stream p50 / p99 (ms) | service CPU per change (ms) | PostgreSQL CPU per change per instance (ms) | "
              "bytes written per change | RSS at rest (MiB) | peak / rest | restart clean / kill (s) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in results:
            print("| %s | %.1f | %s | %.1f / %.1f | %.1f, %.3f | %.1f / %.1f | %.3f | %.3f | %.0f | %.0f | %.3f | %.1f / %.1f |"
                  % (r["setting"], r["cold"], r["cold_wrong"] or "none", r["single_p50"], r["single_p99"],
                     r["single_cpu_ms"], r["single_rss_ratio"],
                     r["stream_p50"], r["stream_p99"], r["svc_cpu_ms"], r["pg_cpu_ms"], r["bytes"], r["rss_rest"],
                     r["rss_ratio"], r["restart_clean"], r["restart_kill"]))
    finally:
        pg.cleanup()


if __name__ == "__main__":
    main()
