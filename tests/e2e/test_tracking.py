"""Click tracking end to end: counters and events in the database, the spool while the database
is down, and the final flush at shutdown."""
import os
import signal
import unittest

from harness import (PG_URI, OwnPostgres, ServiceTest, create_database, free_port, http_get, psql,
                     status_of, wait_until)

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

    def serving_then_database_down(self, env=None):
        """A service with the codes loaded, flushing every second, whose database then stops."""
        pg = OwnPostgres()
        self.addCleanup(pg.cleanup)
        pg.start()
        s = self.start(pg.uri, "-counter-flush-every", "1s", env=env)
        psql(pg.uri, CODES)
        wait_until(lambda: status_of(s.port, "/n") == 302, what="codes loaded")
        pg.stop()
        return pg, s

    def test_spool_while_the_database_is_down(self):
        # The country a trusted edge names travels through the spool too.
        pg, s = self.serving_then_database_down(
            env={"TRACKING_COUNTRY_HEADER": "CF-IPCountry", "TRUSTED_PROXIES": "127.0.0.1"})
        for _ in range(3):
            http_get(s.port, "/f", headers={"User-Agent": "down", "CF-IPCountry": "nz"})
        http_get(s.port, "/c")
        http_get(s.port, "/c")
        s.wait_record("flush", level="WARN", timeout=30)
        spool = s.env["SPOOL_PATH"]
        wait_until(lambda: os.path.exists(spool) and open(spool).read().count("\n") == 3, what="3 spooled events")
        self.assertEqual(oct(os.stat(spool).st_mode & 0o777), "0o600")
        with open(spool) as f:
            self.assertEqual(f.read().count('"Country":"NZ"}'), 3)
        pg.start()
        wait_until(lambda: status_of(s.port, "/health") == 200 and counters_or_none(pg.uri) == {"/c": 2, "/f": 3},
                   timeout=60, what="counts written after recovery")
        wait_until(lambda: os.path.getsize(spool) == 0, timeout=30, what="spool drained")
        self.assertEqual(psql(pg.uri, "SELECT count(*), min(user_agent), max(user_agent), min(country_code), "
                                      "max(country_code) FROM click_events"), "3|down|down|NZ|NZ")
        self.assertEqual(s.stop(), 0)

    def test_counts_survive_a_restart_during_an_outage(self):
        pg, s = self.serving_then_database_down()
        for _ in range(4):
            http_get(s.port, "/f")
        http_get(s.port, "/c")
        self.assertEqual(s.stop(), 0)
        saved = s.find("pending counts saved")
        self.assertEqual((saved["level"], saved["codes"], saved["clicks"]), ("WARN", 2, 5))
        counts_file = s.env["SPOOL_PATH"] + ".counts"
        self.assertEqual(oct(os.stat(counts_file).st_mode & 0o777), "0o600")

        # Still down: the next start takes the counts back and removes the file before serving.
        r = self.service(pg=pg.uri, args=["-counter-flush-every", "1s"], tmp=s.tmp)
        restored = r.wait_record("pending counts restored")
        self.assertEqual((restored["codes"], restored["clicks"]), (2, 5))
        r.wait_serving()
        self.assertFalse(os.path.exists(counts_file))
        for _ in range(2):
            http_get(r.port, "/f")
        pg.start()
        wait_until(lambda: counters_or_none(pg.uri) == {"/c": 1, "/f": 6}, timeout=60, what="every click counted once")
        wait_until(lambda: psql(pg.uri, "SELECT count(*) FROM click_events WHERE code = '/f'") == "6",
                   timeout=30, what="the events of the same clicks")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(counters(pg.uri), {"/c": 1, "/f": 6})
        self.assertFalse(os.path.exists(counts_file))

    def test_an_unreadable_counts_file_is_set_aside(self):
        tmp = self.service(start=False).tmp
        spool = os.path.join(tmp, "spool.jsonl")
        with open(spool + ".counts", "w") as f:
            f.write("not a counts file\n")
        # What a stop that died while saving its counts leaves behind: removed at the next start.
        stale = spool + ".counts.tmp-4242-123456789"
        with open(stale, "w") as f:
            f.write("hopgate-counts 1\n")
        s = self.service(pg="postgres://postgres@127.0.0.1:%d/db?sslmode=disable" % free_port(), tmp=tmp)
        rec = s.wait_record("pending counts unreadable")
        s.wait_serving()
        self.assertTrue(rec["moved_to"].startswith(spool + ".counts.bad-"))
        self.assertTrue(os.path.exists(rec["moved_to"]))
        self.assertFalse(os.path.exists(spool + ".counts"))
        self.assertFalse(os.path.exists(stale))
        self.assertEqual(s.stop(), 0)

    @unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
    def test_programs_left_out_and_addresses_anonymized_when_asked(self):
        uri = create_database(self)
        s = self.start(uri, "-counter-flush-every", "1s",
                       env={"TRACKING_SKIP_BOTS": "true", "TRACKING_ANONYMIZE_IP": "true",
                            "TRUSTED_PROXIES": "127.0.0.1, ::1"})
        psql(uri, CODES)
        wait_until(lambda: status_of(s.port, "/n") == 302, what="codes loaded")
        firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
        requests = [  # (method, user agent, client address, recorded)
            ("GET", firefox, "203.0.113.77", True),
            ("GET", firefox, "2001:db8:1:2::5", True),
            ("GET", firefox, "::ffff:198.51.100.23", True),
            ("POST", firefox, "192.0.2.1", True),
            ("HEAD", firefox, "192.0.2.2", False),
            ("GET", None, "192.0.2.3", False),
            ("GET", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "192.0.2.4", False),
            ("GET", "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", "192.0.2.5", False),
            ("GET", "WhatsApp/2.23.20.0 A", "192.0.2.6", False),
            ("GET", "Mozilla/5.0 (compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", "192.0.2.7", False),
            ("GET", "curl/8.5.0", "192.0.2.8", False),
            ("GET", "python-requests/2.31.0", "192.0.2.9", False),
        ]
        for method, ua, ip, _ in requests:
            headers = {"X-Forwarded-For": ip}
            if ua is not None:
                headers["User-Agent"] = ua
            self.assertEqual(http_get(s.port, "/f", method=method, headers=headers)[0], 302)
        recorded = sum(1 for r in requests if r[3])
        wait_until(lambda: counters(uri) == {"/f": recorded}, what="only people's clicks counted")
        rows = psql(uri, "SELECT host(ip) FROM click_events ORDER BY id").splitlines()
        self.assertEqual(rows, ["203.0.113.0", "2001:db8:1::", "198.51.100.0", "192.0.2.0"])
        self.assertEqual(s.stop(), 0)


def counters_or_none(uri):
    try:
        return counters(uri)
    except AssertionError:
        return None


if __name__ == "__main__":
    unittest.main()
