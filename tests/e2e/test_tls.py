"""TLS listeners end to end with real clients: HTTP/2 and HTTP/1.1 over TLS, plain HTTP sent to
the TLS port, and a certificate that cannot be loaded."""
import os
import shutil
import signal
import subprocess
import unittest

from harness import ServiceTest, encode_snapshot, free_port, recv_until_closed


def make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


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


if __name__ == "__main__":
    unittest.main()
