"""A fleet on loopback: instances speaking TLS on one PostgreSQL database, behind HAProxy in TCP
mode that health-checks /ready. Used by test_fleet.py, and by scripts/fleet to try one by hand:

    python3 tests/e2e/fleet.py PG_URI     (REDIRECTOR_BIN names the binary; Ctrl-C stops it all)
"""
import csv
import http.client
import io
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

from harness import Relay, Service, free_port, psql, wait_until

NAMES = "abc"


def tls_get(port, path, timeout=10):
    """One request on a new TLS connection to 127.0.0.1:port; (status, location)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=ctx)
    try:
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        return r.status, r.getheader("location")
    finally:
        c.close()


class Fleet:
    def __init__(self, pg_uri, size=3, drain="3s"):
        self.tmp = tempfile.mkdtemp(prefix="hopgate-fleet-")
        self.uri = pg_uri
        self.drain = drain
        self.cert, self.key = os.path.join(self.tmp, "tls.crt"), os.path.join(self.tmp, "tls.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        self.tickets = os.path.join(self.tmp, "tickets")
        subprocess.run("umask 077 && openssl rand -hex -out %s 32" % self.tickets, shell=True, check=True, timeout=30)
        self.names = NAMES[:size]
        self.ports = {n: free_port() for n in self.names}
        self.metrics = {n: free_port() for n in self.names}
        db_port = urllib.parse.urlsplit(pg_uri).port
        self.relays = {n: Relay(db_port) for n in self.names}
        self.instances = {}
        self.front = free_port()
        self.haproxy = None

    def pg_for(self, name):
        parts = urllib.parse.urlsplit(self.uri)
        netloc = parts.netloc.replace(":%d" % parts.port, ":%d" % self.relays[name].port)
        query = (parts.query + "&" if parts.query else "") + "application_name=fleet-" + name
        return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, query, ""))

    def start(self, name):
        """Starts instance `name` (again) and returns it once it serves."""
        os.makedirs(os.path.join(self.tmp, name), exist_ok=True)
        s = Service(tmp=os.path.join(self.tmp, name), pg=self.pg_for(name), start=False,
                    args=["-tls-enabled", "-tls-port", str(self.ports[name]), "-cert-file", self.cert,
                          "-key-file", self.key, "-counter-flush-every", "1s"],
                    env={"TLS_TICKET_KEY_FILE": self.tickets, "SHUTDOWN_DRAIN": self.drain,
                         "METRICS_ADDR": "127.0.0.1:%d" % self.metrics[name], "LOG_PIPELINE": "true"})
        s.port = self.ports[name]
        s.start()
        self.instances[name] = s
        s.wait_for(lambda: sum(1 for r in s.records if r.get("msg") == "serving") == 2, 60, "both listeners")
        return s

    def start_all(self):
        for n in self.names:
            self.start(n)
        self.start_haproxy()

    def start_haproxy(self):
        cfg = os.path.join(self.tmp, "haproxy.cfg")
        servers = "".join("    server %s 127.0.0.1:%d\n" % (n, self.ports[n]) for n in self.names)
        with open(cfg, "w") as f:
            f.write("""global
    stats socket %s/haproxy.sock level admin
defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    retries 3
    option redispatch 1
frontend front
    bind 127.0.0.1:%d
    default_backend fleet
backend fleet
    balance roundrobin
    option httpchk
    http-check send meth GET uri /ready ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server check check-ssl verify none inter 300ms fall 1 rise 1
%s""" % (self.tmp, self.front, servers))
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for n in self.names:
            self.wait_state(n, "UP")

    def states(self):
        """HAProxy's view of each server: "UP", "DOWN", ..."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(os.path.join(self.tmp, "haproxy.sock"))
            s.sendall(b"show stat\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        rows = csv.reader(io.StringIO(out.decode().lstrip("# ")))
        head = next(rows)
        return {r[1]: r[head.index("status")] for r in rows if r and r[0] == "fleet" and r[1] in self.names}

    def wait_state(self, name, state, timeout=30):
        def check():
            try:
                return self.states().get(name, "").startswith(state)
            except OSError:
                return False
        wait_until(check, timeout, "HAProxy to see %s %s" % (name, state))

    def metric(self, name, metric):
        c = http.client.HTTPConnection("127.0.0.1", self.metrics[name], timeout=10)
        try:
            c.request("GET", "/metrics")
            body = c.getresponse().read().decode()
        finally:
            c.close()
        for line in body.splitlines():
            if line.startswith(metric + " "):
                return float(line.split()[1])
        return None

    def cut_database(self, name):
        """The instance's database goes away: its relay stops and its backends are terminated."""
        self.relays[name].close()
        psql(self.uri, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE application_name = 'fleet-%s'" % name)

    def close(self):
        if self.haproxy and self.haproxy.poll() is None:
            self.haproxy.terminate()
            self.haproxy.wait(30)
        for s in self.instances.values():
            s.kill()
        for r in self.relays.values():
            r.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Load:
    """A bounded client load through the front: `threads` clients, each sending about `rate`
    requests a second for `path` on kept-alive connections (a new one after Connection: close),
    counting answers with `want` and everything else as failures."""

    def __init__(self, port, path, want=302, threads=2, rate=40):
        self.port, self.path, self.want, self.pause = port, path, want, 1.0 / rate
        self.ok = 0
        self.failures = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for t in self.threads:
            t.start()

    def _run(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = None
        while not self.done.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=ctx)
                conn.request("GET", self.path)
                r = conn.getresponse()
                r.read()
                with self.lock:
                    if r.status == self.want:
                        self.ok += 1
                    else:
                        self.failures.append("status %d" % r.status)
                if r.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                with self.lock:
                    self.failures.append(repr(e))
                if conn is not None:
                    conn.close()
                conn = None
            self.done.wait(self.pause)
        if conn is not None:
            conn.close()

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(30)
        return self.ok, list(self.failures)


def main():
    fleet = Fleet(sys.argv[1])
    try:
        fleet.start_all()
        print("fleet: HAProxy on 127.0.0.1:%d (TLS); instances %s; metrics %s; Ctrl-C stops it" % (
            fleet.front, ", ".join("%s 127.0.0.1:%d" % (n, p) for n, p in fleet.ports.items()),
            ", ".join("%s 127.0.0.1:%d" % (n, p) for n, p in fleet.metrics.items())), flush=True)
        stop = threading.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: stop.set())
        while not stop.wait(1):
            pass
    finally:
        fleet.close()


if __name__ == "__main__":
    main()
