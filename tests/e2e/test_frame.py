"""The service frame end to end: start-up records, signals, exit statuses, listener failures,
the configuration check, the drain and the service manager's notifications."""
import os
import signal
import socket
import unittest

from harness import ServiceTest, encode_snapshot, free_port, http_get, read_response


class FrameTest(ServiceTest):
    def test_serves_and_stops_on_signals(self):
        for sig, name in ((signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")):
            with self.subTest(signal=name):
                s = self.service()
                serving = s.wait_serving()
                self.assertEqual(s.records[0]["msg"], "hopgate-redirector starting")
                self.assertEqual(s.records[0]["version"], "0.4.1")
                self.assertEqual(list(s.records[0].keys()), ["time", "level", "msg", "version"])
                self.assertEqual(serving["addr"], "[::]:%d" % s.port)
                self.assertIs(serving["tls"], False)
                s.wait_record("pg pool init failed; serving from snapshot only")
                self.assertEqual(http_get(s.port, "/health")[0], 200)
                status, hdrs, body = http_get(s.port, "/ready")
                self.assertEqual((status, body), (503, b"no map\n"))
                self.assertEqual(http_get(s.port, "/abc")[2], b"404 page not found\n")
                # Degraded mode: SIGHUP does nothing and the service keeps serving.
                s.send(signal.SIGHUP)
                self.assertEqual(http_get(s.port, "/health")[0], 200)
                self.assertEqual(s.stop(sig), 0)
                self.assertEqual(s.find("shutting down")["signal"], name)
                self.assertIsNone(s.find("final flush"))
                self.assertIsNone(s.find("snapshot load"))
                self.assertEqual(s.stdout, b"")
                for r in s.records:
                    self.assertIn(r["level"], ("INFO", "WARN", "ERROR"))

    def test_config_errors_exit_2(self):
        cases = [
            (["-h"], {}, "flag: help requested", True),
            (["-v"], {}, "flag provided but not defined: -v", True),
            ([], {"PG_CONN_URI": ""}, "PG_CONN_URI is required", False),
            (["-port="], {}, "port is required", False),
        ]
        for args, env, err, usage in cases:
            with self.subTest(args=args):
                s = self.service(args=args, env=env)
                self.assertEqual(s.wait_exit(), 2)
                self.assertEqual(s.records[0]["msg"], "hopgate-redirector starting")
                self.assertEqual(s.records[-1], {**s.records[-1], "level": "ERROR", "msg": "config", "err": err})
                plain = [l for l in s.lines if not l.startswith("{")]
                self.assertEqual(any(l == "Usage of redirector:" for l in plain), usage)
                self.assertIsNone(s.find("serving"))

    def test_check_config_reports_without_serving_or_connecting(self):
        # A database and a port of our own: the check must neither connect to the one nor bind
        # the other.
        db = socket.socket()
        db.bind(("127.0.0.1", 0))
        db.listen(8)
        db.setblocking(False)
        self.addCleanup(db.close)
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        env = {"CHECK_CONFIG": "true", "PG_CONN_URI": "host=127.0.0.1 port=%d dbname=x" % db.getsockname()[1]}
        port = str(held.getsockname()[1])
        for name, extra, args, status, out in (
                ("sound", {}, ["127.0.0.1"], 0, b""),
                ("two problems", {"TRUSTED_PROXIES": "10.0.0.0/33", "METRICS_ADDR": "127.0.0.1:" + port},
                 ["127.0.0.1"], 2,
                 b'TRUSTED_PROXIES: trusted-proxies: trusted proxy "10.0.0.0/33": not a CIDR or address\n'
                 b'METRICS_ADDR "127.0.0.1:' + port.encode() + b'": port ' + port.encode() +
                 b' is the redirect listeners\' port on bind address "127.0.0.1"\n'),
                ("a command line that does not parse", {}, ["-port"], 2, b"flags: flag needs an argument: -port\n")):
            with self.subTest(name):
                s = self.service(args=["-port", port] + args if args != ["-port"] else args, env=dict(env, **extra))
                self.assertEqual(s.wait_exit(), status)
                self.assertEqual(s.stdout, out)
                self.assertEqual([r["msg"] for r in s.records], ["hopgate-redirector starting"])
                self.assertEqual([l for l in s.lines if not l.startswith("{")], [])
                with self.assertRaises(BlockingIOError):
                    db.accept()

    def test_drain_keeps_serving_and_the_service_manager_hears_ready_and_stopping(self):
        s = self.service(start=False)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(s.tmp, "notify"))
        notify.settimeout(30)
        self.addCleanup(notify.close)
        s.env.update({"SHUTDOWN_DRAIN": "5s", "NOTIFY_SOCKET": os.path.join(s.tmp, "notify")})
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(1, {"/abc": ("https://example.com/a", None, "", "none")}))
        s.start()
        self.assertEqual(notify.recv(4096), b"READY=1")
        s.wait_serving()
        kept = s.connect()
        self.addCleanup(kept.close)
        kept.sendall(b"GET /abc HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headers, _, _, _ = read_response(kept)
        self.assertEqual((status, headers.get("connection")), (302, None))

        s.send(signal.SIGTERM)
        self.assertEqual(notify.recv(4096), b"STOPPING=1")
        self.assertEqual(s.wait_record("draining")["for"], "5s")
        # Still serving, old connections and new: the balancer's check fails, clients are told to
        # come back on a new connection, which the balancer sends elsewhere.
        kept.sendall(b"GET /abc HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headers, _, _, _ = read_response(kept)
        self.assertEqual((status, headers.get("connection")), (302, "close"))
        self.assertEqual(kept.recv(1), b"")
        self.assertEqual(http_get(s.port, "/ready")[0::2], (503, b"draining\n"))
        self.assertEqual(http_get(s.port, "/abc")[0], 302)
        self.assertEqual(s.wait_exit(), 0)
        msgs = [r["msg"] for r in s.records]
        self.assertLess(msgs.index("shutting down"), msgs.index("draining"))

    def test_listener_failures_stop_the_service_with_status_1(self):
        # A service manager must see the failure (Restart=on-failure), so the status is 1; the
        # ERROR "serve" record says why and no "run" record is added.
        for name, binds, args in (("same address twice", ["127.0.0.1", "127.0.0.1"], []),
                                  ("address with a port", ["127.0.0.1:9000"], []),
                                  ("port out of range", ["127.0.0.1"], ["-port", "99999"])):
            with self.subTest(name):
                s = self.service(args=args + binds)
                err = s.wait_record("serve")
                self.assertEqual(err["level"], "ERROR")
                self.assertIn(err["addr"], binds)
                self.assertEqual(s.wait_exit(), 1)
                self.assertIsNone(s.find("shutting down"))
                self.assertIsNone(s.find("run"))
                if args:
                    self.assertIn('invalid port "99999"', err["err"])

    def test_log_pipeline_names_the_address_a_failed_listener_tried(self):
        s = self.service(args=["127.0.0.1", "127.0.0.1"], env={"LOG_PIPELINE": "true"})
        self.assertEqual(s.wait_record("serve")["addr"], "127.0.0.1:%d" % s.port)
        self.assertEqual(s.wait_exit(), 1)

    def test_ipv6_bind_address(self):
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        s = self.service(args=["::1"])
        self.assertEqual(s.wait_serving()["addr"], "[::1]:%d" % s.port)
        self.assertEqual(http_get(s.port, "/health", host="::1")[0], 200)
        self.assertEqual(s.stop(), 0)

    def test_trusted_proxies(self):
        s = self.service(env={"TRUSTED_PROXIES": "10.0.0.0/8, 010.0.0.1"})
        self.assertEqual(s.wait_exit(), 1)
        run = s.find("run")
        self.assertEqual(run["level"], "ERROR")
        self.assertEqual(run["err"], 'trusted-proxies: trusted proxy "010.0.0.1": not a CIDR or address')
        self.assertIsNone(s.find("serving"))

        s = self.service(env={"TRUSTED_PROXIES": " 10.0.0.0/8 , ,192.168.1.1 "})
        s.wait_serving()
        self.assertEqual(s.find("trusting X-Forwarded-For")["proxies"], " 10.0.0.0/8 , ,192.168.1.1 ")
        self.assertEqual(s.stop(), 0)

        s = self.service(env={"TRUSTED_PROXIES": " , ,"})
        s.wait_serving()
        self.assertEqual(s.stop(), 0)
        self.assertIsNone(s.find("trusting X-Forwarded-For"))

    def test_in_flight_request_holds_shutdown_and_second_signal_changes_nothing(self):
        s = self.service()
        s.wait_serving()
        c = s.connect()
        # The answer comes as soon as the header is in; the body is still owed, so the request is
        # in flight until the last byte arrives.
        c.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345")
        self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        s.send(signal.SIGTERM)
        s.wait_record("shutting down")
        s.send(signal.SIGTERM)
        s.send(signal.SIGINT)
        self.assertIsNone(s.proc.poll())  # the connection keeps the service up
        c.sendall(b"67890")
        self.assertEqual(s.wait_exit(), 0)
        self.assertEqual(s.count("shutting down"), 1)
        c.close()

    @unittest.skipUnless(__import__("os").environ.get("HOPGATE_SLOW_TESTS") != "0", "slow test disabled")
    def test_shutdown_overrunning_30_seconds_exits_1(self):
        s = self.service()
        s.wait_serving()
        c = s.connect()
        # Answered at once, but the body never comes: the request stays in flight.
        c.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n1")
        self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        s.send(signal.SIGTERM)
        self.assertEqual(s.wait_exit(timeout=60), 1)
        self.assertEqual(s.find("run")["err"], "context deadline exceeded")
        c.close()


if __name__ == "__main__":
    unittest.main()
