"""Helpers for end-to-end tests: run the built redirector binary, read its JSON log records,
talk to it over raw sockets, and (when a test database is available) prepare a database."""
import itertools
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("REDIRECTOR_BIN", "")
PG_URI = os.environ.get("HOPGATE_TEST_PG_URI", "")
UNUSABLE_PG = "not a connection string"
_notify_names = itertools.count()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One redirector process. Records (parsed JSON lines) and plain lines of standard error are
    collected by a reader thread; tests wait for them with bounded timeouts."""

    def __init__(self, args=(), env=None, tmp=None, port=None, pg=UNUSABLE_PG, start=True):
        self.tmp = tmp or tempfile.mkdtemp(prefix="hopgate-e2e-")
        self.port = port or free_port()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PORT": str(self.port),
            "SNAPSHOT_PATH": os.path.join(self.tmp, "map.snap"),
            "SPOOL_PATH": os.path.join(self.tmp, "spool.jsonl"),
            "TZ": "UTC",
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "HOPGATE_IO_URING"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        if pg is not None:
            self.env["PG_CONN_URI"] = pg
        # The service manager's READY=1 says that signals are handled (before it, SIGTERM ends the
        # process at once, as it should while starting); stop() waits for it. A test may name a
        # socket of its own instead.
        self.notify_path = os.path.join(self.tmp, "notify-%d" % next(_notify_names))
        self.env["NOTIFY_SOCKET"] = self.notify_path
        self.notify = None
        self.ready = False
        self.env.update(env or {})
        self.args = list(args)
        self.records = []
        self.lines = []
        self.stdout = b""
        self.cond = threading.Condition()
        self.proc = None
        if start:
            self.start()

    def start(self):
        self.ready = False
        if self.notify is None and self.env.get("NOTIFY_SOCKET") == self.notify_path:
            if os.path.exists(self.notify_path):
                os.unlink(self.notify_path)
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.notify.bind(self.notify_path)
            threading.Thread(target=self._read_notify, args=(self.notify,), daemon=True).start()
        self.proc = subprocess.Popen([BIN] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out_reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.out_reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                if line.startswith("{"):
                    try:
                        self.records.append(json.loads(line))
                    except ValueError:
                        pass
                self.cond.notify_all()

    def _read_notify(self, sock):
        while True:
            try:
                data = sock.recv(4096)
            except OSError:
                return
            if b"READY=1" in data.split(b"\n"):
                with self.cond:
                    self.ready = True
                    self.cond.notify_all()

    def _read_stdout(self):
        data = self.proc.stdout.read()
        with self.cond:
            self.stdout += data

    def wait_for(self, pred, timeout=15, what="condition"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                r = pred()
                if r:
                    return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; stderr so far:\n%s" % (what, "\n".join(self.lines[-40:])))
                self.cond.wait(min(left, 0.1))

    def find(self, msg, **attrs):
        for r in self.records:
            if r.get("msg") == msg and all(r.get(k) == v for k, v in attrs.items()):
                return r
        return None

    def count(self, msg):
        return sum(1 for r in self.records if r.get("msg") == msg)

    def wait_record(self, msg, timeout=15, **attrs):
        return self.wait_for(lambda: self.find(msg, **attrs), timeout, "record %r %r" % (msg, attrs))

    def wait_serving(self, timeout=30):
        return self.wait_record("serving", timeout)

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("process did not exit; stderr:\n" + "\n".join(self.lines[-40:]))
        self.reader.join(5)
        self.out_reader.join(5)
        for f in (self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        return code

    def stop(self, sig=signal.SIGTERM, timeout=60):
        # The service keeps one waiting signal and drops the rest, so a signal sent right after
        # another (a SIGHUP) may be dropped: send again until the shutdown has begun.
        if self.notify is not None:
            try:
                self.wait_for(lambda: self.ready or self.proc.poll() is not None, 30, "READY=1")
            except AssertionError:
                pass
        for _ in range(20):
            if self.proc.poll() is not None:
                break
            self.send(sig)
            try:
                self.wait_for(lambda: self.find("shutting down") or self.proc.poll() is not None, 2, "shutdown")
                break
            except AssertionError:
                continue
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.wait_exit(30)
        if self.notify is not None:
            self.notify.close()
            self.notify = None

    def connect(self, host="127.0.0.1"):
        return socket.create_connection((host, self.port), timeout=10)


def recv_until_closed(sock, limit=10 << 20):
    data = b""
    while len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_response(sock, buf=b"", head=False):
    """Reads one HTTP/1 response with a Content-Length (or none) from sock. Returns
    (status, headers dict with lower-case names, body, rest of buffer)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a full header: %r" % buf)
        buf += chunk
    head_bytes, buf = buf.split(b"\r\n\r\n", 1)
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for l in lines[1:]:
        k, v = l.split(":", 1)
        headers.setdefault(k.strip().lower(), v.strip())
    n = 0 if head else int(headers.get("content-length", "0"))
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return status, headers, lines[0], buf[:n], buf[n:]


def http_get(port, path, method="GET", headers=None, host="127.0.0.1"):
    with socket.create_connection((host, port), timeout=10) as s:
        extra = "".join("%s: %s\r\n" % kv for kv in (headers or {}).items())
        s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (method, path, extra)).encode("latin-1"))
        status, hdrs, _, body, _ = read_response(s, head=(method == "HEAD"))
        return status, hdrs, body


# --- Snapshot files, written the way the service writes them, for seeding a service's map. ---

DEFINITIONS = bytes.fromhex("""
29 7F 03 01 01 03 4D 61 70 01 FF 80 00 01 02 01 07 56 65 72 73 69 6F 6E 01 04 00 01 07 45 6E 74 72
69 65 73 01 FF 86 00 00 00
26 FF 85 04 01 01 15 6D 61 70 5B 73 74 72 69 6E 67 5D 72 6D 61 70 2E 45 6E 74 72 79 01 FF 86 00 01
0C 01 FF 82 00 00
40 FF 81 03 01 02 FF 82 00 01 04 01 06 54 61 72 67 65 74 01 0C 00 01 09 45 78 70 69 72 65 73 41 74
01 FF 84 00 01 08 46 61 6C 6C 62 61 63 6B 01 0C 00 01 08 54 72 61 63 6B 69 6E 67 01 0C 00 00 00
0A FF 83 05 01 02 FF 88 00 00 00""".replace(" ", "").replace("\n", ""))


def _uint(v):
    if v < 128:
        return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def _int(v):
    return _uint(v * 2 if v >= 0 else (-v - 1) * 2 + 1)


def _text(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return _uint(len(b)) + b


def encode_snapshot(version, entries):
    """entries: {code: (target, expires_unix_or_None, fallback, tracking)}"""
    body = b"\xff\x80"
    if version != 0:
        body += _uint(1) + _int(version)
        body += _uint(1)
    else:
        body += _uint(2)
    body += _uint(len(entries))
    for code, (target, expires, fallback, tracking) in entries.items():
        body += _text(code)
        rec = b""
        last = -1
        for num, val in ((0, target), (1, expires), (2, fallback), (3, tracking)):
            if not val and val != 0 or val is None:
                continue
            rec += _uint(num - last)
            last = num
            if num == 1:
                instant = struct.pack(">BqiH", 1, int(val) + 62135596800, 0, 0xFFFF)
                rec += _uint(len(instant)) + instant
            else:
                rec += _text(val)
        body += rec + b"\x00"
    body += b"\x00"
    return DEFINITIONS + _uint(len(body)) + body


# --- A database of its own per test, on the server that scripts/test started. ---

def psql(uri, sql, check=True):
    r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", uri, "-c", sql],
                       capture_output=True, text=True, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError("psql failed: " + r.stderr)
    return r.stdout.strip()


def listening(uri):
    """Connections of uri's database whose last statement was the change feed's LISTEN."""
    return int(psql(uri, "SELECT count(*) FROM pg_stat_activity "
                         "WHERE datname = current_database() AND query = 'LISTEN redirections_changed'"))


def db_uri(name):
    base, _, query = PG_URI.partition("?")
    base = base.rsplit("/", 1)[0] + "/" + name
    return base + ("?" + query if query else "")


def create_database(testcase):
    if not PG_URI:
        raise unittest.SkipTest("HOPGATE_TEST_PG_URI is not set")
    name = "e2e_%d_%d" % (os.getpid(), int(time.monotonic_ns() % 10**9))
    psql(PG_URI, "CREATE DATABASE %s" % name)
    testcase.addCleanup(lambda: psql(PG_URI, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name, check=False))
    return db_uri(name)


class ServiceTest(unittest.TestCase):
    """Base class: services started through self.service() are killed at the end of the test."""

    def service(self, *args, **kw):
        s = Service(*args, **kw)
        self.addCleanup(s.kill)
        self.addCleanup(lambda: shutil.rmtree(s.tmp, ignore_errors=True))
        return s


class DatabaseServiceTest(ServiceTest):
    """Base class for tests on a database of their own (self.uri). self.start() returns a service
    once its change feed listens: "serving" comes before the feed has subscribed, and a change
    committed in between would reach the map only with the next reconcile tick."""

    def setUp(self):
        self.uri = create_database(self)

    def start(self, *args, **kw):
        before = listening(self.uri)
        kw.setdefault("pg", self.uri)
        s = self.service(*args, **kw)
        s.wait_serving()
        wait_until(lambda: listening(self.uri) > before, what="the change feed listening")
        return s


REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class OwnPostgres:
    """A PostgreSQL server of the test's own (scripts/pg), for tests that stop and start it."""

    def __init__(self, port=None):
        self.dir = tempfile.mkdtemp(prefix="hopgate-e2e-pg-")
        self.port = port or free_port()
        self.uri = "postgres://postgres@127.0.0.1:%d/postgres?sslmode=disable" % self.port

    def start(self):
        subprocess.run([os.path.join(REPO, "scripts", "pg"), "start", self.dir, str(self.port)],
                       check=True, capture_output=True, timeout=120)

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts", "pg"), "stop", self.dir],
                       check=False, capture_output=True, timeout=120)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Relay:
    """A TCP server on loopback that accepts connections and never answers (a database host that
    hangs) until forward_to names a port: from then on, new connections are relayed to it. close()
    ends it: no new connection gets through, and every one it holds is shut down."""

    def __init__(self, target=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.target = target
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def forward_to(self, port):
        self.target = port

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
                pair = [c]
                if self.target is not None:
                    pair.append(socket.create_connection(("127.0.0.1", self.target), timeout=10))
                    pair[1].settimeout(None)
            except OSError:
                return
            with self.lock:
                self.held += pair
            if len(pair) == 2:
                for a, b in (pair, pair[::-1]):
                    threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()


def resumes(port, *args):
    """One TLS 1.3 handshake to 127.0.0.1:port by openssl s_client with `args` (-sess_out FILE,
    -sess_in FILE), asking /health over HTTP/1.0: whether the session was resumed."""
    out = subprocess.run(["openssl", "s_client", "-tls1_3", "-ign_eof", "-connect", "127.0.0.1:%d" % port]
                         + list(args), input=b"GET /health HTTP/1.0\r\n\r\n", capture_output=True,
                         timeout=30).stdout.decode("latin-1")
    if "HTTP/1.0 200" not in out:
        raise AssertionError("no answer over TLS from port %d:\n%s" % (port, out[-2000:]))
    return "\nReused, " in out


def wait_until(pred, timeout=15, what="condition", interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        r = pred()
        if r:
            return r
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def status_of(port, path):
    try:
        return http_get(port, path)[0]
    except OSError:
        return None
