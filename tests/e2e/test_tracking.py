"""Click tracking end to end: counters and events in the database, the spool while the database
is down, and the final flush at shutdown."""
import os
import signal
import unittest

from harness import (PG_URI, OwnPostgres, ServiceTest, create_database, http_get, psql, status_of,
                     wait_until)

CODES = ("INSERT INTO redirections (code, target_url, tracking) VALUES "
         "('/f', 'https://example.com/f', 'full'), ('/c', 'https://example.com/c', 'counter'), "
         "('/n', 'https://example.com/n', 'none'); "
         "INSERT INTO redirections (code, target_url, expires_at, tracking) VALUES "
         "('/x', 'https://example.com/x', now() - interval '1 day', 'full')")


def counters(uri):
    rows = psql(uri, "SELECT code, sum(count) FROM click_counters GROUP BY code ORDER BY code")
    return dict((r.split("|")[0], int(r.split("|")[1])) for r in rows.splitlines() if r)


class TrackingTest(ServiceTest):
    def start(self, uri, *args, env=None):
        s = self.service(pg=uri, args=list(args), env=env)
        s.wait_serving()
        wait_until(lambda: psql(uri, "SELECT to_regclass('redirections') IS NOT NULL") == "t", what="schema")
        return s

    @unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
    def test_clicks_reach_the_database(self):
        uri = create_database(self)
        s = self.start(uri, "-counter-flush-every", "1s", env={"TRUSTED_PROXIES": "127.0.0.1, ::1"})
        psql(uri, CODES)
        wait_until(lambda: status_of(s.port, "/n") == 302, what="codes loaded")
        http_get(s.port, "/f", headers={"User-Agent": "ua/1 <x>", "Referer": "https://ref.example/",
                                        "X-Forwarded-For": "198.51.100.1, 203.0.113.7"})
        for path in ("/c", "/c", "/n", "/x", "/missing"):
            http_get(s.port, path)
        wait_until(lambda: counters(uri) == {"/c": 2, "/f": 1}, what="counters flushed")
        rows = psql(uri, "SELECT code, host(ip), user_agent, referrer, country_code IS NULL FROM click_events")
        self.assertEqual(rows, "/f|203.0.113.7|ua/1 <x>|https://ref.example/|t")
        self.assertEqual(s.stop(), 0)

    @unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
    def test_sigterm_flushes_clicks_made_just_before(self):
        uri = create_database(self)
        s = self.start(uri)  # flush loop every minute: only the final flush can write these
        psql(uri, CODES)
        wait_until(lambda: status_of(s.port, "/n") == 302, what="codes loaded")
        for _ in range(3):
            http_get(s.port, "/f")
        http_get(s.port, "/c")
        self.assertEqual(s.stop(), 0)
        self.assertEqual(counters(uri), {"/c": 1, "/f": 3})
        self.assertEqual(psql(uri, "SELECT count(*) FROM click_events"), "3")
        self.assertIsNone(s.find("final flush"))

    def test_spool_while_the_database_is_down(self):
        pg = OwnPostgres()
        self.addCleanup(pg.cleanup)
        pg.start()
        s = self.start(pg.uri, "-counter-flush-every", "1s")
        psql(pg.uri, CODES)
        wait_until(lambda: status_of(s.port, "/n") == 302, what="codes loaded")
        pg.stop()
        for _ in range(3):
            http_get(s.port, "/f", headers={"User-Agent": "down"})
        http_get(s.port, "/c")
        http_get(s.port, "/c")
        s.wait_record("flush", level="WARN", timeout=30)
        spool = s.env["SPOOL_PATH"]
        wait_until(lambda: os.path.exists(spool) and open(spool).read().count("\n") == 3, what="3 spooled events")
        self.assertEqual(oct(os.stat(spool).st_mode & 0o777), "0o600")
        pg.start()
        wait_until(lambda: status_of(s.port, "/health") == 200 and counters_or_none(pg.uri) == {"/c": 2, "/f": 3},
                   timeout=60, what="counts written after recovery")
        wait_until(lambda: os.path.getsize(spool) == 0, timeout=30, what="spool drained")
        self.assertEqual(psql(pg.uri, "SELECT count(*), min(user_agent), max(user_agent) FROM click_events"), "3|down|down")
        self.assertEqual(s.stop(), 0)


def counters_or_none(uri):
    try:
        return counters(uri)
    except AssertionError:
        return None


if __name__ == "__main__":
    unittest.main()
