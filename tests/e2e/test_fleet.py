"""Three instances behind HAProxy (TCP mode, checking /ready) on one database, with a client load
running throughout: a change reaches every instance, a rolling restart costs the client nothing
and loses no click, a TLS session resumes on another instance, and an instance cut off from the
database keeps serving while its alert expression holds."""
import signal
import threading
import time
import unittest

from fleet import Fleet, Load, tls_get
from harness import create_database, psql, resumes, wait_until


class Prober:
    """Requests to one instance directly, each on a new connection: when it last answered and when
    it first refused, on time.monotonic()."""

    def __init__(self, port, path):
        self.last_ok = self.first_refused = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(port, path), daemon=True)
        self.thread.start()

    def _run(self, port, path):
        while not self.done.is_set() and self.first_refused is None:
            try:
                tls_get(port, path, timeout=5)
                self.last_ok = time.monotonic()
            except ConnectionRefusedError:
                self.first_refused = time.monotonic()
            except OSError:
                pass
            self.done.wait(0.02)

    def stop(self):
        self.done.set()
        self.thread.join(30)


class FleetTest(unittest.TestCase):
    def test_fleet_behind_a_balancer(self):
        uri = create_database(self)
        fleet = Fleet(uri, drain="3s")
        self.addCleanup(fleet.close)
        fleet.start_all()
        # /load for the client alone, so that its clicks can be counted; /fleet for everything else.
        psql(uri, "INSERT INTO redirections (code, target_url) VALUES "
                  "('/fleet', 'https://example.com/f'), ('/load', 'https://example.com/l')")
        wait_until(lambda: all(tls_get(p, "/fleet")[0] == 302 for p in fleet.ports.values()), 30,
                   "the first codes everywhere")
        load = Load(fleet.front, "/load")
        stopped = False
        try:
            # A change reaches all three.
            began = time.monotonic()
            psql(uri, "INSERT INTO redirections (code, target_url) VALUES ('/fresh', 'https://example.com/n')")
            reached = {}
            def everywhere():
                for n, p in fleet.ports.items():
                    if n not in reached and tls_get(p, "/fresh")[0] == 302:
                        reached[n] = time.monotonic() - began
                return len(reached) == len(fleet.ports)
            wait_until(everywhere, 15, "the INSERT served by every instance", interval=0.01)
            print("fleet: INSERT served by all within %.3f s (%s)" % (
                max(reached.values()), ", ".join("%s %.3f s" % kv for kv in sorted(reached.items()))))

            # A session from one instance resumes on the others.
            session = fleet.tmp + "/session"
            a, b, c = (fleet.ports[n] for n in "abc")
            self.assertFalse(resumes(a, "-sess_out", session))
            self.assertEqual([resumes(p, "-sess_in", session) for p in (b, c)], [True, True])
            print("fleet: a TLS 1.3 session from a resumed on b and c")

            # Rolling restart: each one drains, stops, starts and is back in the balancer before
            # the next one goes.
            began = time.monotonic()
            for n in fleet.names:
                s = fleet.instances[n]
                probe = Prober(fleet.ports[n], "/fleet")
                wait_until(lambda: probe.last_ok is not None, 10, "the probe answered")
                signalled = time.monotonic()
                s.send(signal.SIGTERM)
                fleet.wait_state(n, "DOWN")
                self.assertEqual(s.wait_exit(), 0)
                probe.stop()
                print("fleet: %s drained: last request served %.3f s after SIGTERM, first refused %s" % (
                    n, probe.last_ok - signalled,
                    "%.3f s after" % (probe.first_refused - signalled) if probe.first_refused else "not seen"))
                self.assertGreater(probe.last_ok - signalled, 0)
                fleet.start(n)
                fleet.wait_state(n, "UP")
            took = time.monotonic() - began
            ok, failures = load.stop()
            stopped = True
            print("fleet: rolling restart of %d instances took %.1f s; client: %d requests, %d failed" % (
                len(fleet.names), took, ok + len(failures), len(failures)))
            self.assertEqual(failures, [])
            self.assertGreater(ok, 0)
            # Every click answered is counted, once, when the instances have flushed (every second).
            counted = lambda: int(psql(uri, "SELECT coalesce(sum(count), 0) FROM click_counters WHERE code = '/load'"))
            wait_until(lambda: counted() >= ok, 30, "the client's clicks counted")
            self.assertEqual(counted(), ok)
            print("fleet: %d clicks answered, %d counted" % (ok, counted()))
        finally:
            if not stopped:
                load.stop()

        # One instance loses the database: it keeps serving and its alert expression holds.
        fleet.cut_database("c")
        expr = lambda: fleet.metric("c", "hopgate_database_reachable") == 0 and fleet.metric("c", "hopgate_degraded") == 0
        wait_until(expr, 30, "hopgate_database_reachable == 0 and hopgate_degraded == 0 on c")
        self.assertEqual(tls_get(fleet.ports["c"], "/fleet")[0], 302)
        self.assertTrue(fleet.states()["c"].startswith("UP"))
        self.assertEqual(fleet.metric("a", "hopgate_database_reachable"), 1)
        print("fleet: c cut off from the database: still serving, HopgateDatabaseUnreachable's expression true")


if __name__ == "__main__":
    unittest.main()
