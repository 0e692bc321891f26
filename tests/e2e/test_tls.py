"""TLS listeners end to end with real clients: HTTP/2 and HTTP/1.1 over TLS, plain HTTP sent to
the TLS port, a certificate or key that cannot be loaded, and the pair renewed by SIGHUP."""
import os
import shutil
import signal
import subprocess
import unittest

from harness import (ServiceTest, create_database, encode_snapshot, free_port, psql, recv_until_closed, resumes,
                     wait_until)


def make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def make_ec_pair(tmp, name):
    cert, key = os.path.join(tmp, name + ".crt"), os.path.join(tmp, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def encrypted_key(tmp):
    key = os.path.join(tmp, "locked.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
                    "-pass", "pass:secret", "-out", key], check=True, capture_output=True, timeout=60)
    return key


def file_serial(cert):
    return subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", cert], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def served_serial(port):
    """The serial number of the certificate that a new handshake with 127.0.0.1:port gets."""
    hello = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port], input=b"",
                           capture_output=True, timeout=30).stdout
    return subprocess.run(["openssl", "x509", "-noout", "-serial"], input=hello, capture_output=True,
                          timeout=30).stdout.decode().strip()


def install(cert, key, live_cert, live_key):
    shutil.copyfile(cert, live_cert)
    shutil.copyfile(key, live_key)


@unittest.skipUnless(shutil.which("curl") and shutil.which("openssl"), "curl and openssl are needed")
class TLSTest(ServiceTest):
    def tls_service(self, cert, key, tmp):
        port = free_port()
        s = self.service(start=False, tmp=tmp, args=["-tls-enabled", "-tls-port", str(port),
                                                     "-cert-file", cert, "-key-file", key])
        s.port = port
        return s

    def test_http2_and_http11_over_tls(self):
        s = self.service(start=False)
        cert, key = make_cert(s.tmp)
        s = self.tls_service(cert, key, s.tmp)
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(1, {"/abc": ("https://example.com/a?x=1&y=2", None, "", "none")}))
        s.start()
        serving = s.wait_serving()
        self.assertIs(serving["tls"], True)
        url = "https://127.0.0.1:%d/abc" % s.port
        out = subprocess.run(["curl", "-sk", "--http2", "-D", "-", url], capture_output=True, timeout=30)
        head, _, body = out.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/2 302"), out.stdout)
        self.assertIn(b"location: https://example.com/a?x=1&y=2", head)
        self.assertIn(b"content-type: text/html; charset=utf-8", head)
        self.assertEqual(body, b'<a href="https://example.com/a?x=1&amp;y=2">Found</a>.\n\n')
        out = subprocess.run(["curl", "-sk", "--http1.1", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                              "https://127.0.0.1:%d/ready" % s.port], capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"1.1 200")
        # Plain HTTP to the TLS port gets a plain refusal.
        with s.connect() as c:
            c.sendall(b"GET /abc HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(recv_until_closed(c),
                             b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")
        # A failed handshake is a plain diagnostic line, not a record.
        with s.connect() as c:
            c.sendall(b"\x16\x03\x01\x00\x05hello")
            recv_until_closed(c)
        s.wait_for(lambda: any("http: TLS handshake error from 127.0.0.1:" in l and not l.startswith("{")
                               for l in s.lines), what="handshake diagnostic")
        self.assertEqual(s.stop(), 0)

    def test_missing_certificate_stops_with_status_1(self):
        s = self.service(start=False)
        s = self.tls_service(os.path.join(s.tmp, "missing.pem"), os.path.join(s.tmp, "missing-key.pem"), s.tmp)
        s.start()
        serving = s.wait_serving()
        err = s.wait_record("serve")
        self.assertEqual(err["level"], "ERROR")
        self.assertIn("missing.pem", err["err"])
        self.assertLess(s.records.index(serving), s.records.index(err))
        self.assertEqual(s.wait_exit(), 1)
        self.assertIsNone(s.find("shutting down"))


    def test_an_unusable_key_is_named_in_the_serve_record(self):
        s = self.service(start=False)
        cert, key = make_ec_pair(s.tmp, "a")
        other_cert, _ = make_ec_pair(s.tmp, "b")
        cases = [("encrypted key", cert, encrypted_key(s.tmp),
                  "the key is encrypted; the service takes an unencrypted PEM key"),
                 ("key of another certificate", other_cert, key,
                  "key %s does not match the certificate in %s" % (key, other_cert))]
        for name, c, k, want in cases:
            with self.subTest(name):
                t = self.tls_service(c, k, s.tmp)
                t.start()
                err = t.wait_record("serve")
                self.assertEqual(err["level"], "ERROR")
                self.assertIn(want, err["err"])
                self.assertEqual(t.wait_exit(), 1)

    def test_sighup_renews_the_certificate_and_keeps_a_bad_pair_out(self):
        s = self.service(start=False)
        a, b = make_ec_pair(s.tmp, "a"), make_ec_pair(s.tmp, "b")
        live = (os.path.join(s.tmp, "live.crt"), os.path.join(s.tmp, "live.key"))
        install(*a, *live)
        s = self.tls_service(*live, s.tmp)
        s.start()
        s.wait_serving()
        self.assertEqual(served_serial(s.port), file_serial(a[0]))

        def hangup_until(pred):
            """SIGHUP until pred holds: one that comes while another still waits is dropped."""
            def check():
                if pred():
                    return True
                s.send(signal.SIGHUP)
                return False
            return s.wait_for(check, timeout=30, what="a SIGHUP's record")

        # Degraded mode (no database): the pair is reloaded all the same.
        install(*b, *live)
        hangup_until(lambda: s.find("tls reloaded"))
        self.assertEqual(s.find("tls reloaded")["addr"], s.find("serving")["addr"])
        self.assertEqual(served_serial(s.port), file_serial(b[0]))

        install(a[0], b[1], *live)  # a key that does not match the certificate
        hangup_until(lambda: s.find("tls reload"))
        warn = s.find("tls reload")
        self.assertEqual(warn["level"], "WARN")
        self.assertIn("does not match the certificate", warn["err"])
        self.assertEqual(served_serial(s.port), file_serial(b[0]))
        self.assertEqual(s.count("tls reloaded"), 1)
        self.assertEqual(s.stop(), 0)

    def test_a_shared_ticket_key_file_resumes_sessions_across_instances(self):
        s = self.service(start=False)
        cert, key = make_ec_pair(s.tmp, "a")
        tickets = os.path.join(s.tmp, "tickets")
        # The command the README gives the operator.
        subprocess.run("umask 077 && openssl rand -hex -out %s 32" % tickets, shell=True, check=True, timeout=30)

        def instance(env):
            t = self.tls_service(cert, key, s.tmp)
            t.env.update(env)
            t.env["SNAPSHOT_PATH"] = os.path.join(s.tmp, "map-%d.snap" % t.port)
            t.start()
            t.wait_serving()
            return t

        shared = [instance({"TLS_TICKET_KEY_FILE": tickets}) for _ in range(2)]
        alone = instance({})
        session = os.path.join(s.tmp, "session")

        self.assertFalse(resumes(shared[0].port, "-sess_out", session))
        self.assertTrue(resumes(shared[1].port, "-sess_in", session))
        self.assertFalse(resumes(alone.port, "-sess_in", session))

        # A file other users may read is refused: at a SIGHUP the keys in use stay, at a start the
        # listener does not serve.
        os.chmod(tickets, 0o640)
        shared[1].send(signal.SIGHUP)
        warn = shared[1].wait_record("tls reload")
        self.assertIn("tls: ticket key file %s: group or other users may access it (mode 0640)" % tickets,
                      warn["err"])
        self.assertTrue(resumes(shared[1].port, "-sess_in", session))
        t = self.tls_service(cert, key, s.tmp)
        t.env["TLS_TICKET_KEY_FILE"] = tickets
        t.start()
        self.assertIn("group or other users may access it", t.wait_record("serve", level="ERROR")["err"])
        self.assertEqual(t.wait_exit(), 1)
        for x in shared + [alone]:
            self.assertEqual(x.stop(), 0)
        with open(tickets) as f:
            secret = f.read().strip()
        for x in shared + [alone, t]:
            self.assertNotIn(secret, "\n".join(x.lines))

    def test_sighup_renews_the_certificate_while_a_database_pass_waits(self):
        uri = create_database(self)
        s = self.service(start=False, pg=uri)
        a, b = make_ec_pair(s.tmp, "a"), make_ec_pair(s.tmp, "b")
        live = (os.path.join(s.tmp, "live.crt"), os.path.join(s.tmp, "live.key"))
        install(*a, *live)
        port = free_port()
        s = self.service(start=False, pg=uri, tmp=s.tmp,
                         args=["-tls-enabled", "-tls-port", str(port), "-cert-file", live[0], "-key-file", live[1]])
        s.port = port
        s.start()
        s.wait_serving()
        # The pass that follows the change feed's subscription is over, so the only pass to wait on
        # the lock below is a SIGHUP's.
        after_subscription = (
            "SELECT count(*) FROM pg_stat_activity a, pg_stat_activity l WHERE a.datname = current_database() "
            "AND l.datname = a.datname AND l.query = 'LISTEN redirections_changed' AND a.state = 'idle' "
            "AND a.query = 'SELECT version FROM meta WHERE id = true' AND a.query_start > l.query_start")
        wait_until(lambda: int(psql(uri, after_subscription)) >= 1, what="the subscription's pass")
        holder = subprocess.Popen(["psql", "-X", "-q", uri], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(holder.kill)
        holder.stdin.write("BEGIN; LOCK TABLE meta IN ACCESS EXCLUSIVE MODE; SELECT 1;\n")
        holder.stdin.flush()
        waiting = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock' AND query LIKE '%meta%'")

        def sighup_pass_waiting():
            if int(psql(uri, waiting)) >= 1:
                return True
            s.send(signal.SIGHUP)
            return False
        s.wait_for(sighup_pass_waiting, timeout=30, what="a pass waiting on the lock")
        install(*b, *live)

        def renewed():
            if s.find("tls reloaded"):
                return True
            s.send(signal.SIGHUP)
            return False
        s.wait_for(renewed, timeout=30, what="the pair renewed while the pass waits")
        self.assertIsNone(s.find("SIGHUP reload"))
        self.assertGreaterEqual(int(psql(uri, waiting)), 1)
        self.assertEqual(served_serial(s.port), file_serial(b[0]))
        self.assertEqual(s.stop(timeout=30), 0)
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(30)


if __name__ == "__main__":
    unittest.main()
