"""Operating the service: secrets kept out of the log, failures a supervisor can see, and no
silent staleness."""
import os
import urllib.parse
import unittest

from harness import ServiceTest, encode_snapshot, free_port, http_get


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


if __name__ == "__main__":
    unittest.main()
