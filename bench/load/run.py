#!/usr/bin/env python3
"""Side-by-side load benchmark of the redirector and nginx serving the same redirect map.

Both servers run on loopback with the same number of threads / worker processes, seeded with the
same codes and targets (gen.py). Runs alternate between the two over several rounds; the table
gives the median and min-max of requests/s, p99 latency and the server's CPU time per request (from
/proc, the server's own processes only) and the ratios service/nginx, plus the peak RSS (VmHWM) of
the service and of nginx (master and workers summed).

Workloads:
  keepalive  wrk, HTTP/1.1 keep-alive, 2 threads, 64 connections, random codes
  close      wrk, "Connection: close" (one request per connection), same shape
  h2         h2load over TLS with HTTP/2, 16 connections x 32 streams, codes in turn
  tls-close  tls_client.c, HTTPS/1.1, one request per connection, a full handshake each, 16 threads
  tls-resume tls_client.c, the same with each connection resuming its predecessor's session

With --metrics the peer is not nginx but the service itself: the same binary with the metrics
listener on (METRICS_ADDR, scraped every --scrape-every seconds while it is loaded) against it
off, alternating as above; the table gives on/off of the medians, the median of each round's own
on/off, and the servers' CPU time per request. --off-bin runs the "off" side from another binary
(a build without request counting, say) to measure the counting itself. With --peer-bin PATH the
peer is another build of the service (an older commit, say), both with metrics off, and the ratios
are service/peer.

usage: run.py [--codes N] [--threads 1,2] [--rounds 3] [--duration 10]
              [--kinds keepalive,close,h2,tls-close,tls-resume]
              [--bin PATH] [--work DIR] [--syscalls] [--metrics [--scrape-every S] [--off-bin PATH]]
              [--peer-bin PATH]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=120):
    """Waits until something accepts on 127.0.0.1:port; fails when `proc` exits first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d not open after %ds" % (port, timeout))


def vm_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_secs(pids):
    """User plus system CPU time of the processes `pids` (all their threads), in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def sched_counts(pids):
    """Context switches (voluntary: the thread blocked; involuntary: it was preempted) and
    migrations between CPUs of every thread of the processes `pids`, from /proc/PID/task/TID/sched."""
    vol = invol = migr = 0
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/sched" % (pid, tid)) as f:
                    for line in f:
                        key, _, val = line.partition(":")
                        key = key.strip()
                        if key == "nr_voluntary_switches":
                            vol += int(val)
                        elif key == "nr_involuntary_switches":
                            invol += int(val)
                        elif key == "se.nr_migrations":
                            migr += int(val)
            except (OSError, ValueError):
                pass
    return vol, invol, migr


class SyscallCount:
    """Counts the system calls of the processes `pids` with `perf stat` on the raw_syscalls
    tracepoint while started (a counter in the kernel: no stop per call, unlike strace)."""

    def __init__(self, pids):
        fd, self.path = tempfile.mkstemp(prefix="hopgate-perf-", suffix=".txt")
        os.close(fd)
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-o", self.path, "-e", "raw_syscalls:sys_enter",
                                      "-p", ",".join(str(p) for p in pids)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        try:
            with open(self.path) as f:
                for line in f:
                    parts = line.split(",")
                    if len(parts) > 2 and parts[2].startswith("raw_syscalls:sys_enter"):
                        return int(parts[0])
            return 0
        finally:
            os.unlink(self.path)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def make_cert(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
    return cert, key


def small_map(args, prefix, codes=1000):
    """A work directory (args.work, or a new temporary one) with a map of `codes` codes in its
    data/ (args.data and args.codes are set) and a certificate: (work, first code, cert, key)."""
    work = args.work or tempfile.mkdtemp(prefix=prefix)
    args.data, args.codes = os.path.join(work, "data"), codes
    os.makedirs(args.data, exist_ok=True)
    subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), args.data, str(codes)], check=True)
    with open(os.path.join(args.data, "codes.txt")) as f:
        code = f.readline().strip()
    cert, key = make_cert(work)
    return work, code, cert, key


class Proc:
    """A server process we started; stopped by its own PID only."""

    def __init__(self, name, argv, env, port, tls_port, cpus, cwd=None):
        self.name, self.port, self.tls_port = name, port, tls_port
        if cpus:
            argv = ["taskset", "-c", cpus] + argv
        self.log = open(os.path.join(cwd or tempfile.gettempdir(), name + ".log"), "wb")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.started = time.monotonic()
        for p in (port, tls_port):
            if p:
                wait_port(p, self.proc)
        self.ready_secs = time.monotonic() - self.started

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def rss_kb(self, field="VmHWM"):
        return sum(vm_kb(p, field) for p in self.pids())

    def cpu(self):
        return cpu_secs(self.pids())

    def sched(self):
        return sched_counts(self.pids())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def start_service(args, work, threads, cert, key, cpus, tls, name="service", metrics_port=None, binary=None,
                  extra_env=None):
    """With `tls` the service serves TLS only (on tls_port); else plain HTTP only (on port). With
    `metrics_port` the metrics listener is on, on loopback. `extra_env` adds to its environment."""
    port, tls_port = free_port(), free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "PG_CONN_URI": "unusable",
        "SNAPSHOT_PATH": os.path.join(args.data, "map.snap"),
        "SPOOL_PATH": os.path.join(work, "spool.jsonl"),
        "PORT": str(port),
        "BIND_ADDRESS": "127.0.0.1",
        # Hidden knob of the HTTP layer: its I/O thread count (default: one per hardware thread).
        "HOPGATE_IO_THREADS": str(threads),
    }
    if "HOPGATE_IO_URING" in os.environ:  # =0: plain HTTP through epoll instead of io_uring
        env["HOPGATE_IO_URING"] = os.environ["HOPGATE_IO_URING"]
    if metrics_port:
        env["METRICS_ADDR"] = "127.0.0.1:%d" % metrics_port
    env.update(extra_env or {})
    argv = [binary or args.bin]
    if tls:
        argv += ["-tls-enabled", "-cert-file", cert, "-key-file", key, "-tls-port", str(tls_port)]
        return Proc(name + "-tls", argv, env, None, tls_port, cpus, cwd=work)
    return Proc(name, argv, env, port, None, cpus, cwd=work)


class Scraper:
    """Asks a service's /metrics every `every` seconds while started, as Prometheus would."""

    def __init__(self, port, every):
        self.url, self.every = "http://127.0.0.1:%d/metrics" % port, every
        self.stop_ev, self.thread, self.count = threading.Event(), None, 0

    def start(self):
        self.stop_ev.clear()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_ev.is_set():
            with urllib.request.urlopen(self.url, timeout=10) as r:
                r.read()
            self.count += 1
            self.stop_ev.wait(self.every)

    def stop(self):
        self.stop_ev.set()
        self.thread.join(30)


def compare_services(args, work, cert, key):
    """Two servers of this service side by side; the table's ratio is b/a. With --metrics: a is the
    service with metrics off (--off-bin, else --bin), b the same with metrics on and scraped. With
    --peer-bin: a is the peer build, b --bin, both with metrics off, doing the same work."""
    peer = bool(args.peer_bin)
    a_name, b_name = ("peer", "service") if peer else ("metrics off", "metrics on")
    kinds = args.kinds.split(",")
    rows = []
    for threads in [int(t) for t in args.threads.split(",")]:
        srv_cpus, cli_cpus = (args.server_cpus or None), (args.client_cpus or None)
        procs, scrapers = {}, {}
        res = {(k, s): [] for k in kinds for s in ("a", "b")}
        try:
            for tls in sorted({uses_tls(k) for k in kinds}):
                procs[("a", tls)] = start_service(args, work, threads, cert, key, srv_cpus, tls,
                                                  name="service-a", binary=args.peer_bin or args.off_bin or None)
                if peer:
                    procs[("b", tls)] = start_service(args, work, threads, cert, key, srv_cpus, tls, name="service-b")
                else:
                    mport = free_port()
                    procs[("b", tls)] = start_service(args, work, threads, cert, key, srv_cpus, tls,
                                                      name="service-b", metrics_port=mport)
                    scrapers[tls] = Scraper(mport, args.scrape_every)
            if peer:
                print("threads=%d: peer (%s) against service (%s)" % (threads, args.peer_bin, args.bin), flush=True)
            else:
                print("threads=%d: metrics off (%s) against on (%s, scraped every %gs while loaded)" % (
                    threads, args.off_bin or args.bin, args.bin, args.scrape_every), flush=True)
            for rnd in range(args.rounds):
                for kind in kinds:
                    tls = uses_tls(kind)
                    order = ["a", "b"] if rnd % 2 == 0 else ["b", "a"]
                    for name in order:
                        p = procs[(name, tls)]
                        scraper = scrapers.get(tls) if name == "b" else None
                        before = scraper.count if scraper else 0
                        if scraper:
                            scraper.start()
                        try:
                            # CPU per request counts the scrapes too.
                            r = measure(p, kind, args, work, cli_cpus)
                        finally:
                            if scraper:
                                scraper.stop()
                        res[(kind, name)].append(r)
                        note = "  (%d scrapes)" % (scraper.count - before) if scraper else ""
                        print("  round %d %-9s %-11s %9.0f req/s  p99 %7.0f us  CPU %5.2f us/req%s" % (
                            rnd + 1, kind, a_name if name == "a" else b_name, r[0], r[1], r[2], note), flush=True)
                        time.sleep(1)
        finally:
            for p in procs.values():
                p.stop()
        for kind in kinds:
            a, b = res[(kind, "a")], res[(kind, "b")]
            # Each round's two runs are next to each other in time and share whatever else the
            # machine was doing then: the median of the rounds' own ratios discounts that.
            paired = statistics.median(y[0] / x[0] for x, y in zip(a, b))
            rows.append((threads, kind, fmt_range([r[0] for r in a]), fmt_range([r[0] for r in b]),
                         statistics.median(r[0] for r in b) / statistics.median(r[0] for r in a), paired,
                         fmt_range([r[2] for r in a], digits=2), fmt_range([r[2] for r in b], digits=2),
                         statistics.median(r[2] for r in b) / statistics.median(r[2] for r in a),
                         fmt_range([r[1] for r in a]), fmt_range([r[1] for r in b])))
    ab = "%s/%s" % (b_name.split()[-1], a_name.split()[-1])
    table_head(args, ["threads", "workload", a_name + " req/s", b_name + " req/s", ab, ab + " paired",
                      a_name + " CPU us/req", b_name + " CPU us/req", ab, a_name + " p99 us", b_name + " p99 us"])
    for r in rows:
        print("| %d | %s | %s | %s | %.3f | %.3f | %s | %s | %.3f | %s | %s |" % r)


NGINX_CONF = """
daemon off;
master_process on;
worker_processes {threads};
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  client_body_temp_path {work}/tmp-body;
  proxy_temp_path {work}/tmp-proxy;
  fastcgi_temp_path {work}/tmp-fastcgi;
  uwsgi_temp_path {work}/tmp-uwsgi;
  scgi_temp_path {work}/tmp-scgi;
  map_hash_max_size {hash_max};
  map_hash_bucket_size 128;
  map $uri $target {{
    default "";
    include {data}/map.conf;
  }}
  ssl_session_cache shared:SSL:10m;
  # nginx 1.22 leaves TLS 1.3 out by default; browsers use it and so does the service, so both
  # servers are measured on the same protocol (with 1.2 alone, clients that resume TLS 1.2
  # sessions by ID, such as wrk, skip the full handshake on nginx only).
  ssl_protocols TLSv1.2 TLSv1.3;
  server {{
    listen 127.0.0.1:{port};
    listen 127.0.0.1:{tls_port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location / {{
      if ($target = "") {{ return 404; }}
      return 302 $target;
    }}
  }}
}}
"""


def start_nginx(args, work, threads, cert, key, cpus):
    port, tls_port = free_port(), free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(threads=threads, work=work, data=args.data, port=port, tls_port=tls_port,
                                  cert=cert, key=key, hash_max=max(1024, args.codes * 2)))
    return Proc("nginx", ["nginx", "-p", work, "-c", conf], dict(os.environ), port, tls_port, cpus, cwd=work)


def run_wrk(port, args, close, cpus):
    argv = ["wrk", "-t2", "-c64", "-d%ds" % args.duration, "-s", os.path.join(HERE, "random_code.lua")]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append("http://127.0.0.1:%d" % port)
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    env = dict(os.environ, CODES_FILE=os.path.join(args.data, "codes.txt"))
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=args.duration + 60).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            kv = dict(p.split("=") for p in line.split()[1:])
            if int(kv["errors"]) or int(kv["non2xx3xx"]):
                print("  note: %s errors, %s non-2xx/3xx" % (kv["errors"], kv["non2xx3xx"]), file=sys.stderr)
            return float(kv["rps"]), float(kv["p99"]), int(kv["requests"])
    raise RuntimeError("wrk printed no result:\n" + out)


def build_tls_client(work):
    exe = os.path.join(work, "tls_client")
    if not os.path.exists(exe):
        subprocess.run(["cc", "-O2", "-pthread", os.path.join(HERE, "tls_client.c"), "-o", exe, "-lssl", "-lcrypto"],
                       check=True)
    return exe


def run_tls_client(port, args, resume, cpus):
    argv = [args.tls_client, "-p", str(port), "-t", "16", "-d", str(args.duration),
            "-f", os.path.join(args.data, "codes.txt")]
    if resume:
        argv.append("-r")
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.duration + 60).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            kv = dict(p.split("=") for p in line.split()[1:])
            n, reused = int(kv["requests"]), int(kv["reused"])
            if int(kv["errors"]) or int(kv["non2xx3xx"]):
                print("  note: %s errors, %s non-2xx/3xx" % (kv["errors"], kv["non2xx3xx"]), file=sys.stderr)
            # The workload is what it claims only if resumption happened exactly when asked for.
            if (reused != 0) if not resume else (reused < 0.99 * n):
                print("  note: %d of %d handshakes resumed" % (reused, n), file=sys.stderr)
            return float(kv["rps"]), float(kv["p99"]), n
    raise RuntimeError("tls_client printed no result:\n" + out)


def run_h2load(port, args, work, cpus):
    # h2load sends the URIs of the file in turn on each connection; 20,000 distinct codes.
    uris = os.path.join(work, "h2-uris-%d-%d.txt" % (args.codes, port))
    if not os.path.exists(uris):
        with open(os.path.join(args.data, "codes.txt")) as src, open(uris, "w") as dst:
            for i, code in enumerate(src):
                if i >= 20000:
                    break
                dst.write("https://127.0.0.1:%d%s" % (port, code))
    log = os.path.join(work, "h2load-requests.log")
    argv = ["h2load", "-c16", "-m32", "-t2", "-D", str(args.duration), "--warm-up-time=1",
            "--log-file", log, "-i", uris]
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.duration + 60).stdout
    rps = None
    done = 0
    for line in out.splitlines():
        if line.startswith("finished in"):
            rps = float(line.split(",")[1].split()[0])
        if line.startswith("requests:"):
            done = int(line.split(",")[3].split()[0])  # "N succeeded"
        if line.startswith("status codes:"):
            if " 0 3xx" in line:
                print("  note: h2load " + line.strip(), file=sys.stderr)
    if rps is None:
        raise RuntimeError("h2load printed no result:\n" + out)
    lat = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                lat.append(int(parts[2]))
    os.unlink(log)
    lat.sort()
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else 0
    return rps, float(p99), done


def uses_tls(kind):
    """Whether workload `kind` runs against the TLS listener (the service's second process)."""
    return kind == "h2" or kind.startswith("tls-")


def measure(p, kind, args, work, cpus):
    """One run of workload `kind` against server `p`: requests/s, p99 in us, the server's CPU time
    per request in us, which depends far less on what else runs on the machine than its
    throughput does, and per request the server's context switches (voluntary, involuntary),
    migrations and, with --syscalls, system calls (else None)."""
    sched0 = p.sched()
    syscalls = SyscallCount(p.pids()) if args.syscalls else None
    cpu0 = p.cpu()
    if kind == "h2":
        rps, p99, n = run_h2load(p.tls_port, args, work, cpus)
    elif kind.startswith("tls-"):
        rps, p99, n = run_tls_client(p.tls_port, args, kind == "tls-resume", cpus)
    else:
        rps, p99, n = run_wrk(p.port, args, kind == "close", cpus)
    cpu = (p.cpu() - cpu0) * 1e6 / max(1, n)
    nsys = syscalls.stop() if syscalls else None
    vol, invol, migr = (b - a for a, b in zip(sched0, p.sched()))
    n = max(1, n)
    return rps, p99, cpu, vol / n, invol / n, migr / n, (nsys / n if nsys is not None else None)


def fmt_range(vals, scale=1.0, digits=0):
    f = "%%.%df" % digits
    return (f % (statistics.median(vals) / scale)) + " (" + (f % (min(vals) / scale)) + "-" + (
        f % (max(vals) / scale)) + ")"


def table_head(args, columns):
    """The run's setting and the head of a Markdown table of medians."""
    print()
    print("%d codes, %d rounds of %ds, medians (min-max)" % (args.codes, args.rounds, args.duration))
    print()
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--codes", type=int, default=100000)
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--kinds", default="keepalive,close,h2,tls-close,tls-resume")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "cmd", "redirector", "redirector"))
    ap.add_argument("--server-cpus", default="", help="taskset CPU list for both servers (default: none)")
    ap.add_argument("--client-cpus", default="", help="taskset CPU list for the clients (default: none)")
    ap.add_argument("--syscalls", action="store_true",
                    help="count the servers' system calls per request (perf stat on raw_syscalls:sys_enter)")
    ap.add_argument("--work", default=None, help="scratch directory (default: a new temporary one)")
    ap.add_argument("--metrics", action="store_true",
                    help="compare the service with its metrics listener on (scraped) against off, not with nginx")
    ap.add_argument("--scrape-every", type=float, default=1.0, help="seconds between scrapes with --metrics")
    ap.add_argument("--off-bin", default="", help="with --metrics: the binary of the 'off' side (default --bin)")
    ap.add_argument("--peer-bin", default="",
                    help="compare --bin with this other build of the service (metrics off on both), not with nginx")
    args = ap.parse_args()
    # The servers run in the work directory: a relative path names a binary from here.
    args.bin = os.path.abspath(args.bin)
    if args.off_bin:
        args.off_bin = os.path.abspath(args.off_bin)
    for tool in ("wrk", "h2load", "nginx", "openssl", "taskset", "cc") + (("perf",) if args.syscalls else ()):
        if shutil.which(tool) is None:
            sys.exit("run.py: %s not found" % tool)
    if not os.access(args.bin, os.X_OK):
        sys.exit("run.py: no redirector binary at %s (--bin)" % args.bin)
    work = args.work or tempfile.mkdtemp(prefix="hopgate-load-")
    os.makedirs(work, exist_ok=True)
    args.data = os.path.join(work, "map-%d" % args.codes)
    if not os.path.exists(os.path.join(args.data, "codes.txt")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), args.data, str(args.codes)], check=True)
    cert, key = make_cert(work)
    args.tls_client = build_tls_client(work)
    if args.metrics or args.peer_bin:
        compare_services(args, work, cert, key)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
    kinds = args.kinds.split(",")
    rows, counts, cpu_med = [], [], {}
    thread_counts = [int(t) for t in args.threads.split(",")]
    for threads in thread_counts:
        # No pinning: server and client share the machine's cores, so a server that needs less CPU
        # per request leaves more to the client and shows higher throughput. (Pinning a one-thread
        # server to one core and the client to the other makes the client the limit for both.)
        srv_cpus, cli_cpus = (args.server_cpus or None), (args.client_cpus or None)
        svc = svc_tls = ngx = None
        res = {(k, s): [] for k in kinds for s in ("service", "nginx")}
        try:
            svc = start_service(args, work, threads, cert, key, srv_cpus, tls=False)
            rss_restored = svc.rss_kb("VmRSS")
            tls_kinds = [k for k in kinds if uses_tls(k)]
            svc_tls = start_service(args, work, threads, cert, key, srv_cpus, tls=True) if tls_kinds else None
            ngx = start_nginx(args, work, threads, cert, key, srv_cpus)
            print("threads=%d: service ready in %.1fs (RSS %d MB after restore), nginx in %.1fs (RSS %d MB)" % (
                threads, svc.ready_secs, rss_restored // 1024, ngx.ready_secs, ngx.rss_kb("VmRSS") // 1024),
                flush=True)
            for rnd in range(args.rounds):
                for kind in kinds:
                    order = [("service", svc_tls if kind in tls_kinds else svc), ("nginx", ngx)]
                    if rnd % 2:
                        order.reverse()
                    for name, p in order:
                        r = measure(p, kind, args, work, cli_cpus)
                        res[(kind, name)].append(r)
                        print("  round %d %-10s %-7s %9.0f req/s  p99 %7.0f us  cpu %6.1f us/req"
                              "  switches %.3f+%.3f/req  migrations %.4f/req%s"
                              % (rnd + 1, kind, name, r[0], r[1], r[2], r[3], r[4], r[5],
                                 "  syscalls %.3f/req" % r[6] if r[6] is not None else ""), flush=True)
                        time.sleep(1)
        finally:
            svc_hwm = svc.rss_kb() if svc else 0
            ngx_hwm = ngx.rss_kb() if ngx else 0
            for p in (svc, svc_tls, ngx):
                if p:
                    p.stop()
        for kind in kinds:
            s, n = res[(kind, "service")], res[(kind, "nginx")]
            for name, runs in (("service", s), ("nginx", n)):
                cpu_med[(threads, kind, name)] = statistics.median(r[2] for r in runs)
            med = lambda runs, i, scale=1.0: "%.3f" % (statistics.median(r[i] for r in runs) * scale)
            counts.append((threads, kind, med(s, 3), med(n, 3), med(s, 4), med(n, 4), med(s, 5, 1000), med(n, 5, 1000),
                           med(s, 6) if args.syscalls else "-", med(n, 6) if args.syscalls else "-"))
            rows.append((threads, kind,
                         fmt_range([r[0] for r in s]), fmt_range([r[0] for r in n]),
                         statistics.median(r[0] for r in s) / statistics.median(r[0] for r in n),
                         fmt_range([r[1] for r in s]), fmt_range([r[1] for r in n]),
                         statistics.median(r[1] for r in s) / max(1.0, statistics.median(r[1] for r in n)),
                         fmt_range([r[2] for r in s], digits=1), fmt_range([r[2] for r in n], digits=1),
                         statistics.median(r[2] for r in s) / max(0.001, statistics.median(r[2] for r in n))))
        rows.append((threads, "rss", rss_restored, svc_hwm, ngx_hwm))
    table_head(args, ["threads", "workload", "service req/s", "nginx req/s", "ratio", "service p99 us", "nginx p99 us",
                      "ratio", "service CPU us/req", "nginx CPU us/req", "ratio"])
    for r in rows:
        if r[1] == "rss":
            continue
        print("| %d | %s | %s | %s | %.2f | %s | %s | %.2f | %s | %s | %.2f |" % r)
    print()
    print("Per request, medians: context switches (voluntary: the thread blocked; involuntary: preempted),")
    print("migrations per 1,000 requests%s" % (", system calls" if args.syscalls else ""))
    print()
    print("| threads | workload | service voluntary | nginx voluntary | service involuntary | nginx involuntary"
          " | service migrations/1k | nginx migrations/1k | service syscalls | nginx syscalls |")
    print("|" + "---|" * 10)
    for r in counts:
        print("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % r)
    if len(thread_counts) > 1:
        lo, hi = thread_counts[0], thread_counts[-1]
        print()
        print("Scaling: server CPU us/req (medians) at %d and %d threads, and %d-thread / %d-thread" % (lo, hi, hi, lo))
        print()
        print("| workload | service %d | service %d | service %d/%d | nginx %d | nginx %d | nginx %d/%d |"
              % (lo, hi, hi, lo, lo, hi, hi, lo))
        print("|" + "---|" * 7)
        for kind in kinds:
            cells = []
            for name in ("service", "nginx"):
                a, b = cpu_med[(lo, kind, name)], cpu_med[(hi, kind, name)]
                cells += ["%.1f" % a, "%.1f" % b, "%.2f" % (b / max(0.001, a))]
            print("| %s | %s |" % (kind, " | ".join(cells)))
    print()
    for r in rows:
        if r[1] == "rss":
            print("threads=%d: service RSS after restore %d MB, peak (VmHWM) %d MB; nginx peak %d MB (all processes)"
                  % (r[0], r[2] // 1024, r[3] // 1024, r[4] // 1024))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
