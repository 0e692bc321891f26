"""The metrics listener (METRICS_ADDR) end to end: scrapes read back by Prometheus' own text parser
(python3-prometheus-client) whose values move as requests, reloads, flushes and a database outage
happen; the status document; and the listener off by default."""
import json
import os
import re
import signal
import socket

from prometheus_client.parser import text_string_to_metric_families

from harness import (REPO, OwnPostgres, ServiceTest, create_database, encode_snapshot, free_port, http_get,
                     psql, wait_until)

CODES = ("INSERT INTO redirections (code, target_url, tracking) VALUES "
         "('/f', 'https://example.com/f', 'full'), ('/c', 'https://example.com/c', 'counter')")


def listening_ports(pid):
    """The TCP ports the process listens on, each once however many of its sockets listen on it
    (one per I/O thread), from its descriptors and the kernel's socket tables."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:  # 0A: LISTEN
                    ports.add(int(parts[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


class Scrapes:
    """Reads the service's metrics page through a real HTTP request and Prometheus' parser."""

    def __init__(self, port):
        self.port = port

    def read(self):
        status, headers, body = http_get(self.port, "/metrics")
        assert status == 200, status
        assert headers["content-type"] == "text/plain; version=0.0.4", headers
        samples = {}
        for fam in text_string_to_metric_families(body.decode("utf-8")):
            for s in fam.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples

    def value(self, name, **labels):
        return self.read().get((name, tuple(sorted(labels.items()))))

    def wait(self, name, pred, what, timeout=30, **labels):
        return wait_until(lambda: pred(self.value(name, **labels)), timeout=timeout, what="%s: %s" % (name, what))

    def status(self):
        status, headers, body = http_get(self.port, "/status")
        assert status == 200 and headers["content-type"] == "application/json", (status, headers)
        return json.loads(body)


def requests(samples, protocol, status_class):
    return samples[("hopgate_http_requests_total", (("protocol", protocol), ("status_class", status_class)))]


class MetricsOffTest(ServiceTest):
    def test_without_metrics_addr_no_port_is_opened(self):
        s = self.service()
        s.wait_serving()
        self.assertEqual(listening_ports(s.proc.pid), [s.port])
        self.assertEqual(s.count("serving"), 1)
        self.assertEqual(s.stop(), 0)


class MetricsTest(ServiceTest):
    def metrics_service(self, **kw):
        mport = free_port()
        env = dict(kw.pop("env", {}), METRICS_ADDR="127.0.0.1:%d" % mport)
        s = self.service(env=env, **kw)
        s.wait_for(lambda: s.count("serving") == 2, what="both listeners serving")
        self.assertIsNotNone(s.find("serving", addr="127.0.0.1:%d" % mport, tls=False))
        self.assertEqual(listening_ports(s.proc.pid), sorted([s.port, mport]))
        return s, Scrapes(mport)

    def test_pages_in_degraded_mode(self):
        tmp = self.service(start=False).tmp
        with open(os.path.join(tmp, "map.snap"), "wb") as f:
            f.write(encode_snapshot(12, {"/a": ("https://t.example/a", None, "", "full"),
                                         "/b": ("https://t.example/b", None, "", "none")}))
        s, m = self.metrics_service(tmp=tmp)
        st = m.status()
        self.assertEqual(st, {"version": "0.4.1", "degraded": True, "map_version": 12, "map_entries": 2,
                              "last_successful_pass": None, "last_pass_attempt": None,
                              "database_reachable": False, "change_feed_subscribed": False, "spool_bytes": 0,
                              "pending_counts": 0, "pending_events": 0})
        got = m.read()
        for name, want in (("hopgate_degraded", 1), ("hopgate_map_version", 12), ("hopgate_map_entries", 2),
                           ("hopgate_database_reachable", 0), ("hopgate_change_feed_subscribed", 0)):
            self.assertEqual(got[(name, ())], want, name)
        self.assertEqual(got[("hopgate_build_info", (("version", "0.4.1"),))], 1)
        self.assertGreater(got[("process_resident_memory_bytes", ())], 0)
        self.assertGreater(got[("process_open_fds", ())], 0)
        self.assertGreater(got[("process_start_time_seconds", ())], 1.7e9)
        self.assertGreaterEqual(got[("hopgate_reload_seconds_since_success", ())], 0)
        self.assertGreaterEqual(got[("hopgate_map_seconds_since_match", ())], 0)
        self.assertNotIn(("hopgate_database_version", ()), got)  # never read
        # The example alerts and the dashboard ask only for series the service exposes (two of
        # them only once the database was read, or with TLS).
        exposed = {name for name, _ in got} | {"hopgate_database_version", "hopgate_tls_cert_expiry_timestamp_seconds"}
        for f in ("prometheus-alerts.yml", "grafana-dashboard.json"):
            with open(os.path.join(REPO, "deploy", f)) as fh:
                asked = set(re.findall(r"\b(?:hopgate|process)_[a-z_]+", fh.read()))
            self.assertTrue(asked, f)
            self.assertEqual(asked - exposed, set(), f)

        # Requests by protocol and status class; the pages' own requests are not among them.
        for path in ("/a", "/a", "/nope"):
            http_get(s.port, path)
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(b"GET /a HTTP/1.0\r\n\r\n")
            c.recv(4096)
        total = lambda got: sum(v for (n, _), v in got.items() if n == "hopgate_http_requests_total")
        wait_until(lambda: total(m.read()) == 4, what="four requests counted")
        for _ in range(3):
            got = m.read()
        self.assertEqual(got[("hopgate_http_not_found_total", ())], 1)
        self.assertEqual(requests(got, "1.1", "3xx"), 2)
        self.assertEqual(requests(got, "1.0", "3xx"), 1)
        self.assertEqual(requests(got, "1.1", "4xx"), 1)
        self.assertEqual(requests(got, "2", "2xx"), 0)
        self.assertEqual(total(got), 4)  # the scrapes themselves are not among them
        # Three clicks of a tracked code that nothing could record.
        self.assertEqual(got[("hopgate_clicks_unrecorded_total", ())], 3)
        m.wait("hopgate_http_open_connections", lambda v: v == 0, "the clients' connections closed")
        # Anything but the two pages is 404, and the redirect namespace is not reachable there.
        for path in ("/a", "/health", "/metrics/x"):
            status, _, body = http_get(m.port, path)
            self.assertEqual((status, body), (404, b"404 page not found\n"), path)
        self.assertEqual(s.stop(), 0)

    def test_values_follow_requests_reloads_flushes_and_an_outage(self):
        pg = OwnPostgres()
        self.addCleanup(pg.cleanup)
        pg.start()
        s, m = self.metrics_service(pg=pg.uri, args=["-counter-flush-every", "1s"])
        m.wait("hopgate_database_reachable", lambda v: v == 1, "reachable")
        m.wait("hopgate_change_feed_subscribed", lambda v: v == 1, "subscribed")
        first = m.status()
        self.assertEqual((first["degraded"], first["database_reachable"], first["change_feed_subscribed"]),
                         (False, True, True))
        self.assertIsNotNone(first["last_successful_pass"])
        loaded = m.value("hopgate_reload_pass_duration_seconds_count", outcome="loaded")
        self.assertGreaterEqual(loaded, 1)

        # A change: a notification, a loaded pass, a new map version and its entries.
        notified = m.value("hopgate_notifications_total")
        psql(pg.uri, CODES)
        m.wait("hopgate_map_entries", lambda v: v == 2, "two codes")
        self.assertGreater(m.value("hopgate_notifications_total"), notified)
        m.wait("hopgate_reload_pass_duration_seconds_count", lambda v: v > loaded, "the pass counted", outcome="loaded")
        self.assertEqual(m.value("hopgate_map_version"), int(psql(pg.uri, "SELECT version FROM meta")))
        self.assertEqual(m.status()["map_entries"], 2)

        # Clicks: pending, then written by a flush.
        for path in ("/f", "/f", "/c"):
            self.assertEqual(http_get(s.port, path)[0], 302)
        m.wait("hopgate_rows_written_total", lambda v: v >= 2, "events written", table="click_events")
        m.wait("hopgate_rows_written_total", lambda v: v >= 2, "counter rows written", table="click_counters")
        m.wait("hopgate_clicks_pending", lambda v: v == 0, "nothing pending")
        m.wait("hopgate_flushes_total", lambda v: v >= 1, "a good flush", outcome="ok")

        # The outage: unreachable, unsubscribed, failing flushes and passes, a growing spool.
        pg.stop()
        m.wait("hopgate_database_reachable", lambda v: v == 0, "unreachable")
        m.wait("hopgate_change_feed_subscribed", lambda v: v == 0, "unsubscribed")
        failed = m.value("hopgate_flushes_total", outcome="failed")
        for _ in range(3):
            http_get(s.port, "/f")
        m.wait("hopgate_flushes_total", lambda v: v > failed, "a failed flush", outcome="failed")
        # The events go to the spool, the counts wait in memory (put back after each failed flush).
        down = wait_until(lambda: (lambda st: st if st["spool_bytes"] > 0 and st["pending_events"] == 0 and
                                   st["pending_counts"] >= 3 else None)(m.status()),
                          timeout=30, what="events spooled and counts pending")
        self.assertFalse(down["database_reachable"])
        self.assertFalse(down["change_feed_subscribed"])
        s.send(signal.SIGHUP)
        m.wait("hopgate_reload_pass_duration_seconds_count", lambda v: v >= 1, "a failed pass", outcome="failed")
        self.assertNotEqual(m.status()["last_pass_attempt"], down["last_successful_pass"])

        # Back: reachable and subscribed again, the spool drained and the counts written.
        pg.start()
        m.wait("hopgate_spool_lines_drained_total", lambda v: v == 3, "spool drained", timeout=60)
        m.wait("hopgate_spool_bytes", lambda v: v == 0, "spool empty")
        m.wait("hopgate_change_feed_subscribed", lambda v: v == 1, "subscribed again", timeout=60)
        m.wait("hopgate_clicks_pending", lambda v: v == 0, "counts written")
        up = m.status()
        self.assertTrue(up["database_reachable"])
        self.assertGreaterEqual(m.value("hopgate_rows_written_total", table="click_events"), 5)
        self.assertEqual(m.value("hopgate_events_dropped_total"), 0)
        self.assertEqual(s.stop(), 0)

    def test_dropped_events_and_failed_passes_without_a_database(self):
        tmp = self.service(start=False).tmp
        with open(os.path.join(tmp, "map.snap"), "wb") as f:
            f.write(encode_snapshot(3, {"/full": ("https://t.example/", None, "", "full")}))
        s, m = self.metrics_service(
            tmp=tmp, args=["-counter-flush-every", "1s"],
            pg="postgres://postgres@127.0.0.1:%d/db?sslmode=disable&connect_timeout=2" % free_port(),
            env={"SPOOL_PATH": os.path.join(tmp, "no-such-dir", "spool.jsonl")})
        for _ in range(2):
            self.assertEqual(http_get(s.port, "/full")[0], 302)
        m.wait("hopgate_events_dropped_total", lambda v: v == 2, "two events lost")
        m.wait("hopgate_flushes_total", lambda v: v >= 1, "the failed flush counted", outcome="failed")
        got = m.read()
        self.assertEqual(got[("hopgate_degraded", ())], 0)
        self.assertEqual(got[("hopgate_database_reachable", ())], 0)
        self.assertGreaterEqual(got[("hopgate_reload_pass_duration_seconds_count", (("outcome", "failed"),))], 1)
        self.assertEqual(got[("hopgate_reload_pass_duration_seconds_count", (("outcome", "loaded"),))], 0)
        self.assertEqual(got[("hopgate_spool_bytes", ())], 0)
        st = m.status()
        self.assertIsNone(st["last_successful_pass"])
        self.assertIsNotNone(st["last_pass_attempt"])
        self.assertEqual(st["map_version"], 3)
        self.assertEqual(s.stop(), 0)

    def test_a_database_behind_the_map_leaves_it_unmatched(self):
        # Restored from an older copy: the map holds version 9, the database says less. Passes
        # succeed (they skip), but the map never matches the database, and the metrics say so.
        uri = create_database(self)
        tmp = self.service(start=False).tmp
        with open(os.path.join(tmp, "map.snap"), "wb") as f:
            f.write(encode_snapshot(9, {"/a": ("https://t.example/a", None, "", "none")}))
        s, m = self.metrics_service(tmp=tmp, pg=uri)
        m.wait("hopgate_database_version", lambda v: v is not None, "the database's version read")
        db = int(psql(uri, "SELECT version FROM meta"))
        skipped = m.value("hopgate_reload_pass_duration_seconds_count", outcome="skipped")
        s.send(signal.SIGHUP)
        m.wait("hopgate_reload_pass_duration_seconds_count", lambda v: v > skipped, "a skipped pass", outcome="skipped")
        got = m.read()
        self.assertEqual((got[("hopgate_map_version", ())], got[("hopgate_database_version", ())]), (9, db))
        self.assertLess(got[("hopgate_reload_seconds_since_success", ())], got[("hopgate_map_seconds_since_match", ())])
        # Raised above the map, it loads: matched again.
        psql(uri, "UPDATE meta SET version = 20; INSERT INTO redirections (code, target_url) VALUES ('/b', 'x')")
        m.wait("hopgate_map_version", lambda v: v == 21, "the new map")
        # The pass publishes the map before it reports what it read, so a scrape in between may
        # still see the version of the pass before.
        m.wait("hopgate_database_version", lambda v: v == 21, "the database's version of the new map")
        got = m.read()
        self.assertLessEqual(got[("hopgate_map_seconds_since_match", ())], got[("hopgate_reload_seconds_since_success", ())])
        self.assertEqual(s.stop(), 0)

    def test_a_metrics_listener_that_cannot_open_stops_the_service(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        addr = "127.0.0.1:%d" % taken.getsockname()[1]
        s = self.service(env={"METRICS_ADDR": addr})
        rec = s.wait_record("serve", level="ERROR")
        self.assertEqual(rec["addr"], addr)
        self.assertIn("address already in use", rec["err"].lower())
        self.assertEqual(s.wait_exit(), 1)
        self.assertIsNone(s.find("shutting down"))
