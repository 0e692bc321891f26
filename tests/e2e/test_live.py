"""The live map with a real database: change feed, reconnects, SIGHUP, reconcile, snapshots."""
import os
import signal
import unittest

from harness import (PG_URI, DatabaseServiceTest, OwnPostgres, ServiceTest, create_database, http_get, listening, psql,
                     status_of, wait_until)


@unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
class LiveMapTest(DatabaseServiceTest):
    def test_changes_reach_the_map_and_the_snapshot(self):
        s = self.start()
        self.assertEqual(http_get(s.port, "/ready")[0], 200)  # the initial pass loaded the empty table
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/a', 'https://example.com/a')")
        wait_until(lambda: status_of(s.port, "/a") == 302, what="/a served")
        self.assertEqual(http_get(s.port, "/a")[1]["location"], "https://example.com/a")
        psql(self.uri, "UPDATE redirections SET target_url = 'https://example.com/b' WHERE code = '/a'")
        wait_until(lambda: http_get(s.port, "/a")[1].get("location") == "https://example.com/b", what="update")
        psql(self.uri, "INSERT INTO redirections (code, target_url, expires_at, fallback_url) VALUES "
                       "('/e', 'https://example.com/new', now() - interval '1 hour', 'https://example.com/fb'), "
                       "('/q', 'https://example.com/q?x=''1''', NULL, NULL)")
        wait_until(lambda: status_of(s.port, "/q") == 302, what="/q served")
        self.assertEqual(http_get(s.port, "/e")[1]["location"], "https://example.com/fb")
        psql(self.uri, "DELETE FROM redirections WHERE code = '/q'")
        wait_until(lambda: status_of(s.port, "/q") == 404, what="delete")
        version = int(psql(self.uri, "SELECT version FROM meta"))
        self.assertEqual(s.stop(), 0)
        # The snapshot holds the last published map: a service without a database serves it.
        d = self.service(tmp=s.tmp)
        restored = d.wait_record("served from snapshot")
        self.assertEqual((restored["version"], restored["entries"]), (version, 2))
        d.wait_serving()
        self.assertEqual(http_get(d.port, "/a")[1]["location"], "https://example.com/b")
        self.assertEqual(http_get(d.port, "/e")[1]["location"], "https://example.com/fb")
        self.assertEqual(d.stop(), 0)

    def test_feed_reconnects_after_its_connection_is_killed(self):
        s = self.start()
        psql(self.uri, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND query = 'LISTEN redirections_changed'")
        s.wait_record("listen", level="WARN")
        wait_until(lambda: listening(self.uri) == 1, what="a new subscription")
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/after', 'https://example.com/')")
        wait_until(lambda: status_of(s.port, "/after") == 302, what="change after reconnect")
        self.assertEqual(s.stop(), 0)

    def test_sighup_and_reconcile_pick_up_silent_changes(self):
        s = self.start()
        psql(self.uri, "ALTER TABLE redirections DISABLE TRIGGER trg_redirections_bump; "
                       "INSERT INTO redirections (code, target_url) VALUES ('/silent', 'https://example.com/s'); "
                       "UPDATE meta SET version = version + 1")
        s.send(signal.SIGHUP)
        wait_until(lambda: status_of(s.port, "/silent") == 302, what="SIGHUP pass")
        self.assertEqual(s.stop(), 0)

        r = self.service(pg=self.uri, args=["-reconcile-every", "1s"])
        r.wait_serving()
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/tick', 'https://example.com/t'); "
                       "UPDATE meta SET version = version + 1")
        wait_until(lambda: status_of(r.port, "/tick") == 302, what="reconcile tick")
        self.assertEqual(r.stop(), 0)

    def test_two_instances_on_one_database(self):
        a, b = self.start(), self.start()
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/both', 'https://example.com/')")
        wait_until(lambda: status_of(a.port, "/both") == 302 and status_of(b.port, "/both") == 302,
                   what="both instances serving the change")
        self.assertEqual(a.stop(), 0)
        self.assertEqual(b.stop(), 0)


class DatabaseDownTest(ServiceTest):
    def test_starts_from_snapshot_while_the_database_is_down_and_catches_up(self):
        pg = OwnPostgres()
        self.addCleanup(pg.cleanup)
        s = self.service(pg=pg.uri, start=False)
        from harness import encode_snapshot
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(0, {"/snap": ("https://example.com/snap", None, "", "full")}))
        s.start()
        s.wait_record("apply schema", level="WARN")
        s.wait_record("initial reload", level="WARN")
        s.wait_serving()
        self.assertEqual(http_get(s.port, "/snap")[1]["location"], "https://example.com/snap")
        self.assertIsNone(s.find("pg pool init failed; serving from snapshot only"))
        s.wait_record("listen", level="WARN")
        pg.start()
        # The schema was never applied by this service (the database was down); a second
        # instance applies it. Changes reach the first one once its feed has reconnected.
        t = self.service(pg=pg.uri)
        t.wait_serving()
        wait_until(lambda: listening(pg.uri) == 2, timeout=30, what="both instances listening")
        psql(pg.uri, "INSERT INTO redirections (code, target_url) VALUES ('/new', 'https://example.com/new')")
        wait_until(lambda: status_of(s.port, "/new") == 302, timeout=30, what="change picked up after recovery")
        self.assertEqual(s.stop(), 0)
        self.assertEqual(t.stop(), 0)

    def test_sigterm_with_a_listening_subscription_is_prompt(self):
        if not PG_URI:
            self.skipTest("HOPGATE_TEST_PG_URI is not set")
        uri = create_database(self)
        s = self.service(pg=uri)
        s.wait_serving()
        wait_until(lambda: listening(uri) == 1, what="a listening connection")
        self.assertEqual(s.stop(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
