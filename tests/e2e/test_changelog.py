"""MAP_CHANGE_LOG: incremental passes, the journal beside the snapshot, TRUNCATE, and the records."""
import os
import signal
import unittest

from harness import PG_URI, DatabaseServiceTest, http_get, psql, status_of, wait_until

ON = {"MAP_CHANGE_LOG": "true"}


@unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
class ChangeLogTest(DatabaseServiceTest):
    def test_changes_arrive_through_the_log_and_survive_a_kill(self):
        s = self.start(env=ON)
        snap = s.env["SNAPSHOT_PATH"]
        self.assertEqual(psql(self.uri, "SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'trg_redirections_log_%'"), "4")
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/a', 'https://example.com/a'), "
                       "('/b', 'https://example.com/b')")
        wait_until(lambda: status_of(s.port, "/b") == 302, what="/b served")
        snap_size = os.path.getsize(snap)
        psql(self.uri, "UPDATE redirections SET code = '/c' WHERE code = '/a'")  # the key itself
        wait_until(lambda: status_of(s.port, "/c") == 302 and status_of(s.port, "/a") == 404, what="key change")
        # At most one record a second: changes go on until one is logged.
        def logged():
            psql(self.uri, "UPDATE redirections SET target_url = target_url WHERE code = '/b'")
            return s.find("map updated", kind="incremental")
        rec = wait_until(logged, interval=0.2, what="an incremental pass logged")
        self.assertEqual([k for k in rec if k not in ("time", "level", "msg")], ["kind", "rows", "version", "us", "unlogged"])
        # The change went to the journal; the snapshot was not rewritten for it.
        self.assertEqual(os.path.getsize(snap), snap_size)
        self.assertGreater(os.path.getsize(snap + ".journal"), 32)

        # TRUNCATE now bumps the version and notifies: it is a full pass.
        psql(self.uri, "TRUNCATE redirections")
        wait_until(lambda: status_of(s.port, "/b") == 404, what="truncate")
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/d', 'https://example.com/d')")
        wait_until(lambda: status_of(s.port, "/d") == 302, what="/d served")
        version = int(psql(self.uri, "SELECT version FROM meta"))

        # Killed: the snapshot alone is older; the journal brings the restart to the last change,
        # without a database.
        s.kill()
        d = self.service(tmp=s.tmp, env=ON)
        d.wait_record("journal replayed")
        restored = d.wait_record("served from snapshot")
        self.assertEqual((restored["version"], restored["entries"]), (version, 1))
        d.wait_serving()
        self.assertEqual(http_get(d.port, "/d")[1]["location"], "https://example.com/d")
        self.assertEqual(d.stop(), 0)

        # A clean stop writes the snapshot whole: the next start has nothing to replay.
        e = self.start(tmp=s.tmp, env=ON)
        psql(self.uri, "UPDATE redirections SET target_url = 'https://example.com/d2'")
        wait_until(lambda: http_get(e.port, "/d")[1].get("location") == "https://example.com/d2", what="update")
        self.assertEqual(e.stop(), 0)
        f = self.service(tmp=s.tmp, env=ON)
        f.wait_record("served from snapshot")
        f.wait_serving()
        self.assertIsNone(f.find("journal replayed"))
        self.assertEqual(http_get(f.port, "/d")[1]["location"], "https://example.com/d2")
        self.assertEqual(f.stop(), 0)

    def test_off_by_default_changes_nothing(self):
        s = self.start()
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/a', 'https://example.com/a')")
        wait_until(lambda: status_of(s.port, "/a") == 302, what="/a served")
        self.assertEqual(psql(self.uri, "SELECT to_regclass('hopgate_changes') IS NULL"), "t")
        self.assertFalse(os.path.exists(s.env["SNAPSHOT_PATH"] + ".journal"))
        self.assertIsNone(s.find("map updated"))
        self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()
