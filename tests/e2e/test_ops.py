"""Operating the service: secrets kept out of the log, failures a supervisor can see, and no
silent staleness."""
import os
import signal
import subprocess
import time
import urllib.parse
import unittest

from harness import (PG_URI, DatabaseServiceTest, Relay, ServiceTest, create_database, encode_snapshot, free_port,
                     http_get, listening, psql, status_of, wait_until)


def trigrams(s):
    b = s.encode("utf-8")
    return {b[i:i + 3] for i in range(len(b) - 2)}


class SecretsTest(ServiceTest):
    # Passwords with every character that has a meaning in one of the two forms of the string.
    PASSWORDS = ["S3cr#t@p:ss/w%rd&x?", "Qz Vk/Wj=Xq", "Qz'Vk\"Wj\\Xq\u00e9"]

    def forms(self, pw, port):
        quoted = "'" + pw.replace("\\", "\\\\").replace("'", "\\'") + "'"
        return [
            ("URI as written", "postgres://hg_user:%s@127.0.0.1:%d/hg_db?sslmode=disable" % (pw, port)),
            ("URI percent-encoded", "postgres://hg_user:%s@127.0.0.1:%d/hg_db?sslmode=disable"
             % (urllib.parse.quote(pw, safe=""), port)),
            ("keywords", "host=127.0.0.1 port=%d user=hg_user dbname=hg_db sslmode=disable password=%s"
             % (port, quoted)),
        ]

    def test_no_part_of_a_password_reaches_the_log(self):
        port = free_port()  # nothing listens there: every database call fails
        for pw in self.PASSWORDS:
            for form, conn in self.forms(pw, port):
                with self.subTest(password=pw, form=form):
                    s = self.service(args=["-counter-flush-every", "1s"], pg=conn, start=False)
                    with open(s.env["SNAPSHOT_PATH"], "wb") as f:
                        f.write(encode_snapshot(1, {"/full": ("https://t.example/", None, "", "full")}))
                    # A spooled event, so that a tick with nothing to count drains (and fails).
                    with open(s.env["SPOOL_PATH"], "w") as f:
                        f.write('{"Code":"/full","Mode":"full","Time":"2026-05-01T10:00:00Z","IP":"",'
                                '"UserAgent":"","Referrer":"","Country":""}\n')
                    s.start()
                    s.wait_serving()
                    refused = s.wait_for(lambda: s.find("pg pool init failed; serving from snapshot only")
                                         or s.find("listen"), what="a database record")
                    if refused["msg"] != "listen":
                        # Only a URI as written with characters that need escaping gets here.
                        self.assertEqual(form, "URI as written")
                        self.assertEqual(refused["err"], "the password in PG_CONN_URI must be percent-encoded")
                    else:
                        for msg in ("apply schema", "initial reload", "spool drain"):
                            s.wait_record(msg)
                        self.assertEqual(http_get(s.port, "/full")[0], 302)
                        s.wait_record("flush")
                    self.assertEqual(s.stop(), 0)
                    log = "\n".join(s.lines).encode("utf-8")
                    for t in trigrams(pw) | trigrams(urllib.parse.quote(pw, safe="")):
                        self.assertNotIn(t, log)


class ServiceFileTest(ServiceTest):
    def test_unresolvable_service_gives_degraded_mode(self):
        tmp = self.service(start=False).tmp
        service_file = os.path.join(tmp, "pg_service.conf")
        with open(service_file, "w") as f:
            f.write("[known]\nhost=127.0.0.1\nport=%d\n" % free_port())
        cases = [("a service the file does not define", "service=unknown", service_file,
                  'definition of service "unknown" not found'),
                 ("a service file that cannot be read", "service=known",
                  os.path.join(tmp, "missing.conf"), 'service file "%s" not found' % os.path.join(tmp, "missing.conf"))]
        for name, conn, path, err in cases:
            with self.subTest(name):
                s = self.service(pg=conn, env={"PGSERVICEFILE": path, "PGSYSCONFDIR": tmp})
                s.wait_serving()
                rec = s.wait_record("pg pool init failed; serving from snapshot only")
                self.assertIn(err, rec["err"])
                self.assertEqual(s.stop(), 0)
                self.assertIsNone(s.find("listen"))
                self.assertIsNone(s.find("apply schema"))


class StartupTest(ServiceTest):
    def test_a_database_that_never_answers_cannot_keep_the_snapshot_from_being_served(self):
        silent = Relay()
        self.addCleanup(silent.close)
        uri = "postgres://postgres@127.0.0.1:%d/postgres?sslmode=disable" % silent.port
        s = self.service(pg=uri, start=False)
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(3, {"/snap": ("https://example.com/snap", None, "", "none")}))
        s.start()
        # SIGHUP while starting changes nothing (it would otherwise end the process).
        s.wait_record("served from snapshot")
        s.send(signal.SIGHUP)
        s.wait_serving(timeout=25)
        for msg in ("apply schema", "initial reload"):
            self.assertEqual(s.find(msg)["level"], "WARN")
        self.assertEqual(http_get(s.port, "/snap")[1]["location"], "https://example.com/snap")
        self.assertEqual(s.stop(), 0)

    @unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
    def test_picks_the_database_up_once_it_answers(self):
        uri = create_database(self)
        silent = Relay()
        self.addCleanup(silent.close)
        db_port = urllib.parse.urlsplit(uri).port
        through = uri.replace(":%d/" % db_port, ":%d/" % silent.port)
        s = self.service(pg=through, start=False)
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(0, {"/snap": ("https://example.com/snap", None, "", "none")}))
        s.start()
        s.wait_serving(timeout=25)
        # This instance could not apply the schema; a second one, connected directly, does.
        t = self.service(pg=uri)
        t.wait_serving()
        silent.forward_to(db_port)
        wait_until(lambda: listening(uri) == 2, timeout=40, what="both instances listening")
        psql(uri, "INSERT INTO redirections (code, target_url) VALUES ('/new', 'https://example.com/new')")
        wait_until(lambda: status_of(s.port, "/new") == 302, timeout=30, what="the change served")
        self.assertEqual(s.stop(), 0)
        self.assertEqual(t.stop(), 0)


@unittest.skipUnless(PG_URI, "HOPGATE_TEST_PG_URI is not set")
class LiveSoundnessTest(DatabaseServiceTest):
    def test_a_change_made_while_the_feed_reconnects_is_not_missed(self):
        s = self.start()
        # The change is committed while no subscription listens (the feed waits a second before
        # it reconnects), so its notification reaches nobody.
        psql(self.uri, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND query = 'LISTEN redirections_changed'; "
                       "SELECT pg_sleep(0.2); "
                       "INSERT INTO redirections (code, target_url) VALUES ('/gap', 'https://example.com/gap')")
        s.wait_record("listen")
        wait_until(lambda: status_of(s.port, "/gap") == 302, what="the change served after the reconnect")
        self.assertEqual(s.stop(), 0)

    def test_log_pipeline_ends_an_outage_and_writes_its_warning_once(self):
        s = self.start(env={"LOG_PIPELINE": "true"})
        feed = ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = current_database() AND query = 'LISTEN redirections_changed'")
        for n in (1, 2):
            before = listening(self.uri)
            psql(self.uri, feed)
            s.wait_for(lambda: s.count("change feed subscribed again") == n, 30, "resubscription %d" % n)
            wait_until(lambda: listening(self.uri) >= before, what="the change feed listening again")
        # Two outages within 30 s: the second one's WARN is left out, and counted by the next.
        self.assertEqual(s.count("listen"), 1)
        self.assertEqual(s.find("listen")["left_out"], 0)
        self.assertRegex(s.find("change feed subscribed again")["after"], r"^[0-9.]+(ms|s)$")
        self.assertEqual(s.stop(), 0)

    def test_a_steady_stream_of_edits_cannot_postpone_reloads(self):
        s = self.start()
        served_during_burst = False
        for i in range(30):
            psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/c%d', 'https://example.com/')" % i)
            served_during_burst = served_during_burst or status_of(s.port, "/c0") == 302
            time.sleep(0.2)  # the pace of the edits, not a wait for the service
        self.assertTrue(served_during_burst, "no pass ran while the edits kept coming")
        wait_until(lambda: status_of(s.port, "/c29") == 302, what="the last edit served")
        self.assertEqual(s.stop(), 0)

    def test_a_database_behind_the_served_map_is_reported(self):
        s = self.start()
        for code in ("/a", "/b", "/x", "/y", "/z"):  # one version each
            psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('%s', 'https://example.com/')" % code)
        wait_until(lambda: status_of(s.port, "/z") == 302, what="/z served")
        held = int(psql(self.uri, "SELECT version FROM meta"))
        self.assertEqual(s.stop(), 0)
        # As after a restore from an older backup: the database counts from a lower version.
        psql(self.uri, "UPDATE meta SET version = 0")
        r = self.start(tmp=s.tmp)
        warn = r.wait_record("database version behind")
        self.assertEqual((warn["level"], warn["held"], warn["database"]), ("WARN", held, 0))
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/c', 'https://example.com/c')")
        r.wait_record("database version behind", database=1)
        r.send(signal.SIGHUP)  # the same version again: no new record
        psql(self.uri, "INSERT INTO redirections (code, target_url) VALUES ('/d', 'https://example.com/d')")
        r.wait_record("database version behind", database=2)
        self.assertEqual([w["database"] for w in r.records if w["msg"] == "database version behind"], [0, 1, 2])
        self.assertEqual(status_of(r.port, "/c"), 404)  # never served an older map
        self.assertEqual(r.stop(), 0)

    def test_sigterm_is_honoured_while_a_sighup_pass_waits_on_a_lock(self):
        s = self.start()
        # The pass that follows the subscription is over, so the only pass to wait on the lock
        # below is the SIGHUP one.
        after_subscription = (
            "SELECT count(*) FROM pg_stat_activity a, pg_stat_activity l WHERE a.datname = current_database() "
            "AND l.datname = a.datname AND l.query = 'LISTEN redirections_changed' AND a.state = 'idle' "
            "AND a.query = 'SELECT version FROM meta WHERE id = true' AND a.query_start > l.query_start")
        wait_until(lambda: int(psql(self.uri, after_subscription)) >= 1, what="the subscription's pass")
        holder = subprocess.Popen(["psql", "-X", "-q", self.uri], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(holder.kill)
        holder.stdin.write("BEGIN; LOCK TABLE meta IN ACCESS EXCLUSIVE MODE; SELECT 1;\n")
        holder.stdin.flush()
        waiting = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock' AND query LIKE '%meta%'")
        wait_until(lambda: int(psql(self.uri, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                              "WHERE c.relname = 'meta' AND l.mode = 'AccessExclusiveLock' AND l.granted")) == 1,
                   what="the lock held")
        # SIGHUP until the pass waits: one sent before the signal handling is ready is dropped, and
        # those that come while the pass runs must not keep the SIGTERM out.
        def pass_waiting():
            if int(psql(self.uri, waiting)) == 1:
                return True
            s.send(signal.SIGHUP)
            return False
        s.wait_for(pass_waiting, timeout=30, what="the pass waiting on the lock")
        # A SIGHUP while the pass hangs must not take the queue's one place for good: a SIGTERM
        # behind it would be dropped every time (stop() sends it until the shutdown begins).
        s.send(signal.SIGHUP)
        self.assertEqual(s.stop(timeout=30), 0)
        self.assertIsNone(s.find("SIGHUP reload"))
        # The service's statement was cancelled on the server, not left waiting for the lock.
        wait_until(lambda: int(psql(self.uri, waiting)) == 0, what="the waiting statement cancelled")
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(30)

    def test_one_pooled_connection_serves_passes_and_flushes_beside_the_feed(self):
        uri = self.uri + "&pool_max_conns=1"
        s = self.start(pg=uri, args=["-counter-flush-every", "1s"])
        psql(self.uri, "INSERT INTO redirections (code, target_url, tracking) VALUES ('/one', 'https://example.com/', 'counter')")
        wait_until(lambda: status_of(s.port, "/one") == 302, what="the change served")
        wait_until(lambda: psql(self.uri, "SELECT coalesce(sum(count), 0) FROM click_counters WHERE code = '/one'") == "1",
                   what="the click written")
        self.assertEqual(s.stop(), 0)


class SpoolDropTest(ServiceTest):
    def test_dropped_events_are_reported(self):
        tmp = self.service(start=False).tmp
        s = self.service(args=["-counter-flush-every", "1s"], tmp=tmp,
                         pg="postgres://postgres@127.0.0.1:%d/db?sslmode=disable" % free_port(),
                         env={"SPOOL_PATH": os.path.join(tmp, "no-such-dir", "spool.jsonl")}, start=False)
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(1, {"/full": ("https://t.example/", None, "", "full")}))
        s.start()
        s.wait_serving()
        def dropped():
            return sum(r["dropped"] for r in s.records if r["msg"] == "spool")
        for _ in range(3):
            self.assertEqual(http_get(s.port, "/full")[0], 302)
        s.wait_for(lambda: dropped() == 3, what="three drops reported")
        self.assertEqual(http_get(s.port, "/full")[0], 302)
        s.wait_for(lambda: dropped() == 4, what="the fourth drop reported")
        self.assertEqual(s.stop(), 0)
        self.assertEqual(dropped(), 4)  # each drop reported once
        for r in s.records:
            if r["msg"] == "spool":
                self.assertEqual(r["level"], "WARN")


if __name__ == "__main__":
    unittest.main()
