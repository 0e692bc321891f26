"""Fault and pressure scenarios against the release build, too slow for the normal test run.
Each scenario prints one summary line with its figures and raises on a broken promise.
Run through scripts/slow-test, which builds the binary and sets REDIRECTOR_BIN."""
import argparse
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import (OwnPostgres, Service, UNUSABLE_PG, http_get, psql, read_response,  # noqa: E402
                     status_of, wait_until)

CODES = ("INSERT INTO redirections (code, target_url, tracking) VALUES "
         "('/f', 'https://example.com/f', 'full'), ('/c', 'https://example.com/c', 'counter'), "
         "('/m', 'https://example.com/m0', 'none')")


def summary(name, **figures):
    print("%-22s %s" % (name, " ".join("%s=%s" % kv for kv in figures.items())), flush=True)


def location(port, path):
    try:
        st, hdrs, _ = http_get(port, path)
        return hdrs.get("location") if st == 302 else None
    except OSError:
        return None


class LimitedService(Service):
    """The service under a descriptor limit."""

    def __init__(self, nofile, **kw):
        self.nofile = nofile
        super().__init__(**kw)

    def start(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
        self.proc = subprocess.Popen([harness.BIN] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out_reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.out_reader.start()


# --- PostgreSQL faults ---

class Pg(OwnPostgres):
    def postmaster_pid(self):
        with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
            return int(f.readline())

    def kill(self):
        os.kill(self.postmaster_pid(), signal.SIGKILL)

    def restart(self):
        """Starts again after a kill: orphaned backends may hold the shared memory for a moment."""
        def try_start():
            r = subprocess.run([os.path.join(harness.REPO, "scripts", "pg"), "start", self.dir, str(self.port)],
                               capture_output=True, timeout=120)
            return r.returncode == 0
        wait_until(try_start, timeout=60, what="postgres restart", interval=0.5)


class Clicker(threading.Thread):
    """Clicks /f (full) and /c (counter) in turn over a keep-alive connection and counts the
    redirects answered; reconnects when the connection breaks."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.sent, self.other, self.stopped = port, {"/f": 0, "/c": 0}, 0, threading.Event()
        self.paused = threading.Event()

    def run(self):
        sock, buf, i = None, b"", 0
        while not self.stopped.is_set():
            if self.paused.is_set():
                self.stopped.wait(0.01)
                continue
            path = "/f" if i % 2 == 0 else "/c"
            try:
                if sock is None:
                    sock, buf = socket.create_connection(("127.0.0.1", self.port), timeout=10), b""
                sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n\r\n" % path).encode())
                st, _, _, _, buf = read_response(sock, buf)
            except (OSError, AssertionError):
                if sock:
                    sock.close()
                sock = None
                continue  # no answer: the request may or may not have been recorded; not counted
            i += 1
            if st == 302:
                self.sent[path] += 1
            else:
                self.other += 1
        if sock:
            sock.close()


def counters(uri):
    try:
        rows = psql(uri, "SELECT code, sum(count) FROM click_counters GROUP BY code ORDER BY code")
    except AssertionError:
        return None
    return dict((r.split("|")[0], int(r.split("|")[1])) for r in rows.splitlines() if r)


def backend_waiting(uri, pattern):
    q = ("SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND wait_event_type = 'Lock' "
         "AND query ILIKE '%s'" % pattern)
    return psql(uri, q, check=False) not in ("", "0")


def scenario_database(args):
    pg = Pg()
    pg.start()
    s = Service(pg=pg.uri, args=["-counter-flush-every", "200ms", "-reconcile-every", "3s"])
    faults, lost_answers = [], 0
    try:
        s.wait_serving()
        wait_until(lambda: psql(pg.uri, "SELECT to_regclass('redirections') IS NOT NULL") == "t", what="schema")
        psql(pg.uri, CODES)
        wait_until(lambda: status_of(s.port, "/m") == 302, what="codes loaded")
        clicker = Clicker(s.port)
        clicker.start()

        # 1. Killed while a flush is in flight: the flush's insert waits on a lock we hold, then the
        # server dies under it. Once with the event insert waiting, once with the counter update.
        for table, pattern in (("click_events", "%click_events%"), ("click_counters", "%click_counters%")):
            wait_until(lambda: sum(clicker.sent.values()) > 200, what="clicks flowing")
            locker = subprocess.Popen(["psql", "-X", "-q", pg.uri, "-c",
                                       "BEGIN; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60); COMMIT;" % table],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: backend_waiting(pg.uri, pattern), timeout=30, what="a flush waiting on " + table)
            warns = s.count("flush")
            pg.kill()
            faults.append("flush/" + table)
            s.wait_for(lambda: s.count("flush") > warns, 30, "flush failure")
            locker.wait(60)
            assert s.proc.poll() is None, "service exited"
            assert location(s.port, "/m") == "https://example.com/m0", "last map not served during the outage"
            pg.restart()

        # 2. Killed while the change feed listens (no click flowing, so nothing else runs).
        clicker.paused.set()
        listen_warns = s.count("listen")
        pg.kill()
        faults.append("listening")
        s.wait_for(lambda: s.count("listen") > listen_warns, 30, "listen failure")
        assert location(s.port, "/m") == "https://example.com/m0"
        pg.restart()
        psql(pg.uri, "UPDATE redirections SET target_url = 'https://example.com/m1' WHERE code = '/m'")
        wait_until(lambda: location(s.port, "/m") == "https://example.com/m1", timeout=30, what="map current after feed outage")
        clicker.paused.clear()

        # 3. Killed during a LoadMap of a large table.
        n = args.rows
        t0 = time.monotonic()
        psql(pg.uri, "INSERT INTO redirections (code, target_url, tracking) "
                     "SELECT '/r' || i, 'https://example.com/t' || i, 'none' FROM generate_series(1, %d) i" % n)
        wait_until(lambda: location(s.port, "/r%d" % n) == "https://example.com/t%d" % n, timeout=120,
                   what="large map loaded")
        load_secs = time.monotonic() - t0
        # Change the marker (its notification starts a pass that loads the whole table) and kill
        # the server once that load shows in pg_stat_activity. When the load wins the race and
        # completes first, try again with the next marker value.
        loadmap_kills = 0
        for attempt in range(3, 10):
            target = "https://example.com/m%d" % attempt
            failures = s.count("reload") + s.count("reconcile")
            psql(pg.uri, "UPDATE redirections SET target_url = '%s' WHERE code = '/m'" % target)
            wait_until(lambda: psql(pg.uri, "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                                            "AND (query ILIKE 'FETCH%' OR query ILIKE '%FROM redirections%') "
                                            "AND xact_start IS NOT NULL",
                                    check=False) not in ("", "0"),
                       timeout=30, what="a LoadMap in progress", interval=0.005)
            pg.kill()
            faults.append("loadmap")
            try:
                s.wait_for(lambda: s.count("reload") + s.count("reconcile") > failures, 10, "pass failure")
                loadmap_kills += 1
            except AssertionError:
                pass  # the pass finished before the kill
            assert location(s.port, "/r1") == "https://example.com/t1", "large map not served during the outage"
            pg.restart()
            # The notification went with the killed pass; the reconcile tick brings the change.
            wait_until(lambda: location(s.port, "/m") == target, timeout=60, what="map current after LoadMap kill")
            if loadmap_kills:
                break
        assert loadmap_kills, "no kill landed in a LoadMap"

        clicker.stopped.set()
        clicker.join(30)
        sent = dict(clicker.sent)
        spool = s.env["SPOOL_PATH"]

        def settled():
            c = counters(pg.uri) or {}
            return c.get("/f") == sent["/f"] and c.get("/c") == sent["/c"] and (
                not os.path.exists(spool) or os.path.getsize(spool) == 0)
        try:
            wait_until(settled, timeout=60, what="counts stored and spool drained")
        except AssertionError:
            pass  # reported below with the figures
        stored = counters(pg.uri) or {}
        events = int(psql(pg.uri, "SELECT count(*) FROM click_events WHERE code = '/f'"))
        spooled = open(spool).read().count("\n") if os.path.exists(spool) else 0
        alive = s.proc.poll() is None
        code = s.stop()
        summary("pg-faults", faults=len(faults), kinds=",".join(faults), rows=n, loadmap_kills=loadmap_kills, load_s="%.1f" % load_secs,
                counter_sent=sent["/c"], counter_stored=stored.get("/c"), full_sent=sent["/f"],
                full_counted=stored.get("/f"), events_stored=events, spool_lines=spooled,
                non_302=clicker.other, alive=alive, exit=code)
        assert alive and code == 0
        assert stored.get("/c") == sent["/c"] and stored.get("/f") == sent["/f"], "counters not exact"
        assert events == sent["/f"], "events not exactly once"
        assert spooled == 0, "spool not empty"
    finally:
        s.kill()
        shutil.rmtree(s.tmp, ignore_errors=True)
        pg.cleanup()


# --- Service killed during snapshot writes ---

def scenario_snapshot_kills(args):
    pg = Pg()
    pg.start()
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-snap-")
    snap = os.path.join(tmp, "map.snap")
    stop = threading.Event()
    changes = [0]
    mid_write = loads = 0
    try:
        boot = Service(pg=pg.uri, tmp=tmp)
        boot.wait_serving()
        wait_until(lambda: psql(pg.uri, "SELECT to_regclass('redirections') IS NOT NULL") == "t", what="schema")
        boot.stop()
        psql(pg.uri, "INSERT INTO redirections (code, target_url, tracking) "
                     "SELECT '/s' || i, 'https://example.com/' || repeat('x', 100) || i, 'full' "
                     "FROM generate_series(1, %d) i" % args.snap_rows)

        def changer():
            while not stop.is_set():
                psql(pg.uri, "UPDATE redirections SET target_url = target_url || 'y' WHERE code = '/s1'", check=False)
                changes[0] += 1
                stop.wait(0.02)
        t = threading.Thread(target=changer, daemon=True)
        t.start()

        def tmp_files():
            return [f for f in os.listdir(tmp) if f.startswith(".map-") and f.endswith(".tmp")]

        for i in range(args.kills):
            s = Service(pg=pg.uri, tmp=tmp, args=["-reconcile-every", "50ms"])
            before = set(tmp_files())
            deadline = time.monotonic() + 5
            # Kill as soon as a new temporary snapshot file shows: the write is in progress.
            while time.monotonic() < deadline and s.proc.poll() is None:
                if set(tmp_files()) - before:
                    mid_write += 1
                    break
            s.proc.kill()
            s.wait_exit(30)
            # What the path holds now must load without a database.
            if os.path.exists(snap):
                d = Service(pg=UNUSABLE_PG, tmp=tmp)
                d.wait_record("served from snapshot", timeout=30)
                d.kill()
                loads += 1
            elif i > 0:
                raise AssertionError("snapshot path empty after kill %d" % i)
        left = len(tmp_files())
        summary("snapshot-kills", kills=args.kills, mid_write=mid_write, loads_ok=loads, map_changes=changes[0],
                tmp_left=left)
        assert loads >= args.kills - 1
        # A write cut short leaves its temporary file behind until the next start-up removes it;
        # the degraded-mode check above is such a start, so hardly anything may be left.
        assert left <= 2, "temporary files of killed writers left behind"
    finally:
        stop.set()
        shutil.rmtree(tmp, ignore_errors=True)
        pg.cleanup()


def _crc32c(data, _table=[]):
    if not _table:
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
            _table.append(c)
    c = 0xFFFFFFFF
    for b in data:
        c = _table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def journal_last_version(path):
    """The highest version a whole record of the journal at path brings the map to (0 for none)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0
    if len(data) < 32 or data[:8] != b"HGJRNL01":
        return 0
    at, last = 32, 0
    while len(data) - at >= 8:
        n, crc = struct.unpack_from("<II", data, at)
        body = data[at + 8:at + 8 + n]
        if len(body) < n or _crc32c(body) != crc:
            break
        last = max(last, struct.unpack_from("<q", body, 8)[0])
        at += 8 + n
    return last


def scenario_journal_kills(args):
    """MAP_CHANGE_LOG: the service killed at random points while changes (small ones, and large
    ones that rewrite the snapshot) stream in; every restart restores a map at least as new as
    the last whole record in the journal, and as the snapshot."""
    pg = Pg()
    pg.start()
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-journal-")
    on = {"MAP_CHANGE_LOG": "true"}
    stop = threading.Event()
    changes = [0]
    behind = restored_from_journal = 0
    rng = random.Random(args.kills)
    try:
        boot = Service(pg=pg.uri, tmp=tmp, env=on)
        boot.wait_serving()
        boot.stop()
        psql(pg.uri, "INSERT INTO redirections (code, target_url, tracking) "
                     "SELECT '/s' || i, 'https://example.com/' || repeat('x', 100) || i, 'full' "
                     "FROM generate_series(1, %d) i" % args.snap_rows)

        def changer():
            n = 0
            while not stop.is_set():
                n += 1
                # Mostly one row; now and then a tenth of the table, which the journal does not
                # list: the snapshot is written whole then.
                where = "substr(code, 3)::int %% 10 = %d" % (n % 10) if n % 25 == 0 else "code = '/s%d'" % (n % 50)
                psql(pg.uri, "UPDATE redirections SET target_url = 'https://example.com/%d' WHERE %s" % (n, where),
                     check=False)
                changes[0] += 1
                stop.wait(0.01)
        t = threading.Thread(target=changer, daemon=True)
        t.start()
        snap = os.path.join(tmp, "map.snap")
        for i in range(args.kills):
            s = Service(pg=pg.uri, tmp=tmp, env=on)
            s.wait_serving(timeout=60)
            time.sleep(rng.uniform(0, 0.5))
            s.proc.kill()
            s.wait_exit(30)
            want = journal_last_version(snap + ".journal")
            d = Service(pg=UNUSABLE_PG, tmp=tmp, env=on)
            rec = d.wait_record("served from snapshot", timeout=30)
            if d.find("journal replayed"):
                restored_from_journal += 1
            d.kill()
            if rec["version"] < want:
                behind += 1
                raise AssertionError("kill %d: restored version %d, the journal holds %d" % (i, rec["version"], want))
        summary("journal-kills", kills=args.kills, map_changes=changes[0], replayed=restored_from_journal,
                restored_behind_journal=behind)
    finally:
        stop.set()
        shutil.rmtree(tmp, ignore_errors=True)
        pg.cleanup()


# --- Connection pressure ---

def snapshot_service(tmp, **kw):
    with open(os.path.join(tmp, "map.snap"), "wb") as f:
        f.write(harness.encode_snapshot(7, {"/f": ("https://example.com/f", None, "", "none")}))
    s = Service(pg=UNUSABLE_PG, tmp=tmp, **kw)
    s.wait_serving()
    return s


def wrk(port, seconds, conns=32, threads=2, marker=None):
    """Runs wrk against /f. With `marker`, each wrk thread creates that file once it has had 1000
    answers, so the caller can tell that the load is under way."""
    cmd = ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency"]
    if marker:
        script = marker + ".lua"
        with open(script, "w") as f:
            f.write("local n = 0\nresponse = function(status, headers, body)\n  n = n + 1\n"
                    "  if n == 1000 then local f = io.open(%r, 'w'); f:close() end\nend\n" % marker)
        cmd += ["-s", script]
    return subprocess.Popen(cmd + ["http://127.0.0.1:%d/f" % port], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def wrk_figures(out):
    figs = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Requests/sec:"):
            figs["rps"] = line.split()[1]
        elif line.startswith("Socket errors:"):
            figs["socket_errors"] = line.split(":", 1)[1].strip().replace(" ", "")
        elif "requests in" in line:
            figs["requests"] = line.split()[0]
        elif line.startswith("Non-2xx"):
            figs["non_2xx_3xx"] = line.split()[-1]
    return figs


def scenario_connections(args):
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-conn-")
    s = snapshot_service(tmp)
    idle = []
    try:
        for _ in range(args.idle):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(b"GET /f HTTP/1.1\r\nHost: x\r\n\r\n")
            idle.append(c)
        for c in idle:  # every one answered once and now idles in keep-alive
            st = read_response(c)[0]
            assert st == 302
        w = wrk(s.port, 10)
        out = w.communicate(timeout=60)[0]
        figs = wrk_figures(out)
        sample = random.sample(idle, min(200, len(idle)))
        ok = 0
        for c in sample:
            c.sendall(b"GET /f HTTP/1.1\r\nHost: x\r\n\r\n")
            ok += read_response(c)[0] == 302
        alive = s.proc.poll() is None
        summary("idle-connections", held=len(idle), sampled_ok="%d/%d" % (ok, len(sample)), **figs, alive=alive)
        assert ok == len(sample) and alive and "requests" in figs and figs.get("non_2xx_3xx") is None
    finally:
        for c in idle:
            c.close()
        s.kill()

    # The same service under a small descriptor limit: accept fails and is retried.
    with open(os.path.join(tmp, "map.snap"), "wb") as f:
        f.write(harness.encode_snapshot(7, {"/f": ("https://example.com/f", None, "", "none")}))
    s = LimitedService(256, pg=UNUSABLE_PG, tmp=tmp)
    held = []
    try:
        s.wait_serving()
        for _ in range(400):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", s.port))
            held.append(c)
        s.wait_for(lambda: any("http: Accept error" in l for l in s.lines), 30, "accept error diagnostic")
        errors = sum(1 for l in s.lines if "http: Accept error" in l)
        for c in held:
            c.close()
        held = []
        wait_until(lambda: status_of(s.port, "/f") == 302, timeout=30, what="recovery after the connections closed")
        alive = s.proc.poll() is None
        code = s.stop()
        summary("fd-limit-256", opened=400, accept_error_lines=errors, recovered=True, exit=code)
        assert alive and code == 0
    finally:
        for c in held:
            c.close()
        s.kill()
        shutil.rmtree(tmp, ignore_errors=True)


# --- Graceful stop under load ---

def scenario_graceful_stop(args):
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-stop-")
    s = snapshot_service(tmp)
    try:
        marker = os.path.join(tmp, "wrk-started")
        w = wrk(s.port, 8, conns=64, marker=marker)
        wait_until(lambda: os.path.exists(marker), timeout=30, what="wrk under way")
        base = s.count("shutting down")
        s.send(signal.SIGTERM)
        s.wait_for(lambda: s.count("shutting down") > base or s.proc.poll() is not None, 30, "shutdown")
        code = s.wait_exit(60)
        out = w.communicate(timeout=60)[0]
        figs = wrk_figures(out)
        summary("sigterm-under-load", exit=code, **figs)
        assert code == 0
    finally:
        s.kill()
        shutil.rmtree(tmp, ignore_errors=True)


# --- Protocol abuse: HPACK amplification, descriptors held by idle and slow connections ---

def proc_cpu(pid):
    """User plus system CPU seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def h2_frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def h2_frames(buf):
    """(type, flags) of the whole frames at the start of buf."""
    out = []
    while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
        out.append((buf[3], buf[4]))
        buf = buf[9 + int.from_bytes(buf[:3], "big"):]
    return out


def max_frame_size(buf):
    """SETTINGS_MAX_FRAME_SIZE of the first SETTINGS frame in buf, else the protocol's default."""
    while len(buf) >= 9:
        n = int.from_bytes(buf[:3], "big")
        if buf[3] == 4 and not buf[4] & 1:
            for i in range(9, 9 + n - 5, 6):
                if int.from_bytes(buf[i:i + 2], "big") == 5:
                    return int.from_bytes(buf[i + 2:i + 6], "big")
            break
        buf = buf[9 + n:]
    return 16384


def reference_block(entry, refs):
    """A GET whose header block adds one `entry`-byte field to the dynamic table and then refers to
    it `refs` times, one byte each: small on the wire, huge once decoded."""
    b = b"\x82\x87\x84\x01\x09localhost" + b"\x40\x05x-big" + hpack_int(entry, 7, 0) + b"a" * entry
    return b + b"\xbe" * refs


def header_frames(stream, block, frame=16384):
    parts = [block[i:i + frame] for i in range(0, len(block), frame)]
    out = b""
    for i, part in enumerate(parts):
        end = 0x4 if i == len(parts) - 1 else 0
        out += h2_frame(1, 0x1 | end, stream, part) if i == 0 else h2_frame(9, end, stream, part)
    return out


def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx


def make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class Attacker(threading.Thread):
    """Sends one header block of references per HTTP/2 connection, as long as the service reads it,
    then reads the service's answer (a GOAWAY, a 431) and connects again, until `until`."""

    def __init__(self, port, block, until):
        super().__init__(daemon=True)
        self.port, self.block, self.until = port, block, until
        self.sent = self.blocks = 0
        self.goaways = {}

    def run(self):
        ctx = tls_context("h2")
        while time.monotonic() < self.until:
            try:
                s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=10),
                                    server_hostname="localhost")
            except OSError:
                continue
            with s:
                try:
                    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
                    # The service's SETTINGS and its acknowledgement of ours come first.
                    buf = b""
                    while not any(f[0] == 4 and f[1] & 1 for f in h2_frames(buf)):
                        chunk = s.recv(65536)
                        if not chunk:
                            raise OSError("closed")
                        buf += chunk
                    # Frames as large as the service allows (once its SETTINGS are acknowledged):
                    # the fewer, the less it can count them.
                    s.sendall(h2_frame(4, 1, 0, b""))
                    frames = header_frames(1, self.block, max_frame_size(buf))
                    for i in range(0, len(frames), 16384):
                        if select.select([s], [], [], 0)[0] or s.pending():
                            break  # the service has answered: it reads no more of this block
                        s.sendall(frames[i:i + 16384])
                        self.sent += len(frames[i:i + 16384])
                    self.blocks += 1
                    code = self.read_goaway(s)
                    self.goaways[code] = self.goaways.get(code, 0) + 1
                except OSError:
                    self.goaways["reset"] = self.goaways.get("reset", 0) + 1

    @staticmethod
    def read_goaway(s):
        buf = b""
        while True:
            while len(buf) >= 9:
                n = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + n:
                    break
                if buf[3] == 7:
                    return int.from_bytes(buf[13:17], "big")
                buf = buf[9 + n:]
            chunk = s.recv(65536)
            if not chunk:
                return "closed"
            buf += chunk


class StreamAttacker(threading.Thread):
    """Requests within every limit, each a header block of `refs` one-byte references to one
    4,000-byte entry (60 KB decoded from 25 bytes), 100 streams at a time on one connection."""

    def __init__(self, port, refs, until):
        super().__init__(daemon=True)
        self.port, self.refs, self.until = port, refs, until
        self.sent = self.requests = 0

    def run(self):
        ctx = tls_context("h2")
        while time.monotonic() < self.until:
            try:
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=10),
                                     server_hostname="localhost") as s:
                    self.serve(s)
            except OSError:
                pass

    def serve(self, s):
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
        first, stream, buf = True, 1, b""
        while time.monotonic() < self.until and stream < (1 << 31) - 200:
            batch = b""
            for _ in range(100):
                block = reference_block(4000, self.refs) if first else (b"\x82\x87\x84\x01\x09localhost" + b"\xbe" * self.refs)
                first = False
                batch += h2_frame(1, 0x5, stream, block)
                stream += 2
            s.sendall(batch)
            self.sent += len(batch)
            answered = 0
            while answered < 100:
                chunk = s.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                    n = int.from_bytes(buf[:3], "big")
                    if buf[3] == 1:
                        answered += 1
                    elif buf[3] == 7:
                        return
                    buf = buf[9 + n:]
            self.requests += answered


class Prober(threading.Thread):
    """A normal client: HTTP/1.1 over TLS on one keep-alive connection, one request every 20 ms,
    recording each latency."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.latencies, self.failures, self.stopped = port, [], 0, threading.Event()

    def run(self):
        ctx, sock, buf = tls_context("http/1.1"), None, b""
        while not self.stopped.wait(0.02):  # the pace of an ordinary client
            try:
                if sock is None:
                    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=10),
                                           server_hostname="localhost")
                    buf = b""
                t0 = time.monotonic()
                sock.sendall(b"GET /f HTTP/1.1\r\nHost: x\r\n\r\n")
                st, _, _, _, buf = read_response(sock, buf)
                self.latencies.append(time.monotonic() - t0)
                if st != 302:
                    self.failures += 1
            except (OSError, AssertionError):
                self.failures += 1
                sock = None

    def take(self):
        lat, self.latencies = sorted(self.latencies), []
        if not lat:
            return {"n": 0}
        return {"n": len(lat), "p50_ms": "%.1f" % (lat[len(lat) // 2] * 1000),
                "p99_ms": "%.1f" % (lat[min(len(lat) - 1, len(lat) * 99 // 100)] * 1000)}


def scenario_hpack(args):
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-hpack-")
    cert, key = make_cert(tmp)
    port = harness.free_port()
    with open(os.path.join(tmp, "map.snap"), "wb") as f:
        f.write(harness.encode_snapshot(7, {"/f": ("https://example.com/f", None, "", "none")}))
    s = Service(pg=UNUSABLE_PG, tmp=tmp, args=["-tls-enabled", "-tls-port", str(port), "-cert-file", cert,
                                                "-key-file", key])
    s.port = port
    prober = Prober(port)
    try:
        s.wait_serving()
        wait_until(lambda: status_of_tls(port) == 302, what="TLS serving")
        pid = s.proc.pid
        prober.start()
        wait_until(lambda: len(prober.latencies) >= 100, timeout=30, what="baseline latencies")
        base = prober.take()
        rss_before = proc_rss_mib(pid)
        # The block of the report: 1 MB of one-byte references to a 4,000-byte entry.
        block = reference_block(4000, 1 << 20)
        cpu0 = proc_cpu(pid)
        until = time.monotonic() + args.attack_seconds
        attackers = [Attacker(port, block, until) for _ in range(2)]
        for a in attackers:
            a.start()
        rss_during = 0.0
        while any(a.is_alive() for a in attackers):
            rss_during = max(rss_during, proc_rss_mib(pid))
            attackers[0].join(0.5)
        for a in attackers:
            a.join(30)
        cpu = proc_cpu(pid) - cpu0
        during = prober.take()
        rss_after = proc_rss_mib(pid)
        sent = sum(a.sent for a in attackers)
        blocks = sum(a.blocks for a in attackers)
        goaways = {}
        for a in attackers:
            for k, v in a.goaways.items():
                goaways[k] = goaways.get(k, 0) + v
        # Then blocks that stay within every limit (15 references, 60 KB decoded), many of them on
        # few connections, and for comparison the same flood of plain requests (no references).
        for name, refs in (("hpack-within-limits", 15), ("plain-request-flood", 0)):
            cpu0 = proc_cpu(pid)
            until = time.monotonic() + args.attack_seconds
            small = [StreamAttacker(port, refs, until) for _ in range(2)]
            for a in small:
                a.start()
            for a in small:
                a.join(args.attack_seconds + 30)
            small_cpu = proc_cpu(pid) - cpu0
            small_sent = sum(a.sent for a in small)
            small_requests = sum(a.requests for a in small)
            small_lat = prober.take()
            summary(name, seconds=args.attack_seconds, requests=small_requests,
                    attack_mb="%.2f" % (small_sent / 1e6), cpu_s="%.2f" % small_cpu,
                    cpu_s_per_mb="%.3f" % (small_cpu / max(small_sent / 1e6, 1e-9)),
                    cpu_us_per_request="%.0f" % (small_cpu / max(small_requests, 1) * 1e6),
                    attack_p50_ms=small_lat.get("p50_ms"), attack_p99_ms=small_lat.get("p99_ms"))
        prober.stopped.set()
        prober.join(30)
        alive = s.proc.poll() is None
        code = s.stop()
        summary("hpack-references", seconds=args.attack_seconds, blocks=blocks, attack_mb="%.1f" % (sent / 1e6),
                cpu_s="%.2f" % cpu, cpu_s_per_block="%.4f" % (cpu / max(blocks, 1)),
                cpu_s_per_mb="%.4f" % (cpu / max(sent / 1e6, 1e-9)),
                goaways=",".join("%s:%d" % kv for kv in sorted(goaways.items(), key=str)),
                base_p50_ms=base.get("p50_ms"), base_p99_ms=base.get("p99_ms"),
                attack_p50_ms=during.get("p50_ms"), attack_p99_ms=during.get("p99_ms"),
                probe_failures=prober.failures, rss_mib="%.0f/%.0f/%.0f" % (rss_before, rss_during, rss_after),
                exit=code)
        assert alive and code == 0 and prober.failures == 0
        # An attacker still writing when the connection closes may see the reset before it reads.
        assert goaways.get(11, 0) > 0 and set(goaways) <= {11, "reset"}, "blocks end with GOAWAY ENHANCE_YOUR_CALM"
        # nginx spends about 0.01 s on such a block; a block that is decoded in full costs seconds.
        assert cpu / max(blocks, 1) < 0.05, "CPU per block"
    finally:
        prober.stopped.set()
        s.kill()
        shutil.rmtree(tmp, ignore_errors=True)


def status_of_tls(port):
    try:
        with tls_context("http/1.1").wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                                 server_hostname="localhost") as c:
            c.sendall(b"GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return read_response(c)[0]
    except (OSError, AssertionError):
        return None


def scenario_time_limits(args):
    """More idle connections than the service has descriptors, and a few whose request head
    trickles in: the time limits free the descriptors, and a normal client is served again."""
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-limits-")
    with open(os.path.join(tmp, "map.snap"), "wb") as f:
        f.write(harness.encode_snapshot(7, {"/f": ("https://example.com/f", None, "", "none")}))
    s = LimitedService(args.limit_fds, pg=UNUSABLE_PG, tmp=tmp)
    idle, slow = [], []
    try:
        s.wait_serving()
        pid = s.proc.pid
        rss_before = proc_rss_mib(pid)
        t0 = time.monotonic()
        for _ in range(args.slow_heads):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(b"GET /f HTTP/1.1\r\n")
            slow.append([c, None])
        for _ in range(int(args.limit_fds * 1.1)):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", s.port))
            idle.append([c, None])
        s.wait_for(lambda: any("http: Accept error" in l for l in s.lines), 30, "descriptors exhausted")
        rss_during = proc_rss_mib(pid)
        refused_while_full = status_of(s.port, "/f") != 302
        poller, by_fd = select.poll(), {}
        for e in idle + slow:
            poller.register(e[0].fileno(), select.POLLIN)
            by_fd[e[0].fileno()] = e
        # The slow heads send a field every 5 s; everything waits for the service to close it.
        served_at, next_trickle = None, time.monotonic()
        # Connections left in the listen queue are taken only once the first ones are closed, and
        # are then held for their own idle time: the scenario ends once the normal client is served.
        deadline = t0 + 120 + 90
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_trickle:
                next_trickle = now + 5
                for entry in slow:
                    if entry[1] is None:
                        try:
                            entry[0].sendall(b"X-A: b\r\n")
                        except OSError:
                            entry[1] = now - t0
            for fd, _ in poller.poll(500):
                e = by_fd[fd]
                try:
                    gone = e[0].recv(4096) == b""
                except BlockingIOError:
                    continue
                except OSError:
                    gone = True
                if gone:
                    e[1] = time.monotonic() - t0
                    poller.unregister(fd)
            if served_at is None and status_of(s.port, "/f") == 302:
                served_at = time.monotonic() - t0
            if served_at is not None and all(e[1] is not None for e in slow) and now > t0 + served_at + 5:
                break
        rss_after = proc_rss_mib(pid)
        slow_closed = [e[1] for e in slow if e[1] is not None]
        idle_closed = [e[1] for e in idle if e[1] is not None]
        alive = s.proc.poll() is None
        code = s.stop()
        summary("time-limits", fd_limit=args.limit_fds, idle=len(idle), slow_heads=len(slow),
                refused_while_full=refused_while_full,
                slow_closed="%d@%.0f-%.0fs" % (len(slow_closed), min(slow_closed or [0]), max(slow_closed or [0])),
                idle_closed="%d@%.0f-%.0fs" % (len(idle_closed), min(idle_closed or [0]), max(idle_closed or [0])),
                normal_served_at_s=None if served_at is None else "%.0f" % served_at,
                rss_mib="%.0f/%.0f/%.0f" % (rss_before, rss_during, rss_after), exit=code)
        assert alive and code == 0
        assert len(slow_closed) == len(slow), "slow heads held past the limit"
        assert len(idle_closed) >= args.limit_fds // 2, "idle connections held past the limit"
        assert served_at is not None, "the normal client was never served"
    finally:
        for e in idle + slow:
            e[0].close()
# --- TLS connections that never finish their handshake ---

def vm_rss_mb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def tls_get(port, path="/f"):
    """One HTTPS/1.1 request on a new connection; the status."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as c:
            c.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
            return read_response(c)[0]


def scenario_tls_exhaustion(args):
    tmp = harness.tempfile.mkdtemp(prefix="hopgate-slow-tls-")
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"], check=True,
                   capture_output=True, timeout=60)
    port = harness.free_port()
    s = snapshot_service(tmp, port=port, args=["-tls-enabled", "-tls-port", str(port), "-cert-file", cert,
                                               "-key-file", key])
    held = []
    try:
        for _ in range(50):  # warm: the first handshakes allocate what every later one reuses
            assert tls_get(port) == 302
        pid = s.proc.pid
        fds0, rss0 = open_fds(pid), vm_rss_mb(pid)

        def phase(n, first_bytes):
            """Holds n connections that send first_bytes and nothing more until the handshake limit
            closes them. Returns the peak RSS so far (VmHWM) and the RSS after (MB), the seconds to
            the last close, and how many connections were still open at the end."""
            t0 = time.monotonic()
            held[:] = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(n)]
            for c in held:
                if first_bytes:
                    c.sendall(first_bytes)
            wait_until(lambda: open_fds(pid) >= fds0 + n, timeout=60, what="connections accepted")
            assert tls_get(port) == 302, "not served meanwhile"
            open_socks = {c.fileno(): c for c in held}
            ep = select.epoll()
            for fd in open_socks:
                ep.register(fd, select.EPOLLIN)
            deadline = time.monotonic() + 60
            while open_socks and time.monotonic() < deadline:
                for fd, _ in ep.poll(1):
                    try:
                        ended = not open_socks[fd].recv(4096)
                    except OSError:
                        ended = True
                    if ended:
                        ep.unregister(fd)
                        del open_socks[fd]
            ep.close()
            closed_after = time.monotonic() - t0
            during = vm_rss_mb(pid, "VmHWM")
            wait_until(lambda: open_fds(pid) <= fds0 + 5, timeout=30, what="the service's descriptors given back")
            for c in held:
                c.close()
            held[:] = []
            # The memory goes back at the end of the flood's last second.
            try:
                wait_until(lambda: vm_rss_mb(pid) - rss0 < 16, timeout=5, what="RSS near its baseline")
            except AssertionError:
                pass  # reported below
            return during, vm_rss_mb(pid), closed_after, len(open_socks)

        # Silent connections, then connections that stop inside their ClientHello (a handshake
        # record that announces 512 bytes, and the first of them), which do get TLS state.
        silent = phase(args.silent, b"")
        partial = phase(args.partial, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        total = args.silent + args.partial
        left_out = re.compile(r"http: TLS handshake error: (\d+) more in the last second left out")

        def tally():
            written = sum(1 for l in s.lines if l.endswith(": timeout") and "TLS handshake error from" in l)
            counted = sum(int(m.group(1)) for m in (left_out.search(l) for l in s.lines) if m)
            return written, counted
        try:
            s.wait_for(lambda: sum(tally()) >= total, 10, "every timeout written or counted")
        except AssertionError:
            pass  # reported below
        written, counted = tally()
        served_after = tls_get(port) == 302
        alive = s.proc.poll() is None
        code = s.stop()
        summary("tls-unfinished", rss_base_mb="%.0f" % rss0,
                silent="%d:rss_peak=%.0f,after=%.0f,closed_s=%.1f,left_open=%d" % ((args.silent,) + silent),
                partial="%d:rss_peak=%.0f,after=%.0f,closed_s=%.1f,left_open=%d" % ((args.partial,) + partial),
                lines_written=written, lines_counted=counted, served_after=served_after, exit=code)
        assert alive and code == 0 and served_after
        assert silent[3] == 0 and partial[3] == 0, "connections outlived the handshake limit"
        assert written + counted == total, "timeouts neither written nor counted"
        assert written < total / 10, "the diagnostic was not rate-limited"
        assert (silent[0] - rss0) * 1024 / args.silent < 8, "silent connections hold TLS state"
        assert silent[1] - rss0 < 16 and partial[1] - rss0 < 16, "resident memory not back near its baseline"
    finally:
        for c in held:
            c.close()
        s.kill()
        shutil.rmtree(tmp, ignore_errors=True)


SCENARIOS = {"pg": scenario_database, "snapshot": scenario_snapshot_kills, "journal": scenario_journal_kills,
             "connections": scenario_connections, "stop": scenario_graceful_stop,
             "hpack": scenario_hpack, "time-limits": scenario_time_limits,
             "tls": scenario_tls_exhaustion}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    p.add_argument("--rows", type=int, default=1000000, help="rows of the large table")
    p.add_argument("--kills", type=int, default=200, help="service kills during snapshot writes")
    p.add_argument("--snap-rows", type=int, default=20000, help="rows in the map while killing")
    p.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections")
    p.add_argument("--attack-seconds", type=int, default=10, help="length of the HPACK attack")
    p.add_argument("--limit-fds", type=int, default=1024, help="descriptor limit of the time-limits scenario")
    p.add_argument("--slow-heads", type=int, default=20, help="connections whose request head trickles in")
    p.add_argument("--silent", type=int, default=5000, help="TLS connections that never send a byte")
    p.add_argument("--partial", type=int, default=2000, help="TLS connections that stop inside their ClientHello")
    a = p.parse_args()
    if not harness.BIN:
        sys.exit("REDIRECTOR_BIN is not set")
    failed = []
    for name in a.scenarios:
        try:
            SCENARIOS[name](a)
        except Exception as e:  # one failed scenario does not hide the others
            summary(name, FAILED=repr(e)[:2000])
            failed.append(name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
