"""The HTTP/1 layer over raw sockets: persistent connections, pipelining, HTTP/1.0, limits."""
import socket
import unittest

from harness import ServiceTest, encode_snapshot, read_response, recv_until_closed


class HTTPTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        pass

    def setUp(self):
        self.s = self.service()
        self.s.wait_serving()

    def test_persistent_connection_and_pipelining(self):
        with self.s.connect() as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, line, body, rest = read_response(c)
            self.assertEqual((line, body, rest), ("HTTP/1.1 200 OK", b"", b""))
            self.assertEqual(h["content-length"], "0")
            self.assertIn("date", h)
            self.assertNotIn("connection", h)
            # Two requests in one write, answered in order on the same connection.
            c.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\nHEAD /nope HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, line, body, rest = read_response(c)
            self.assertEqual((status, body), (503, b"no map\n"))
            status, h, line, body, rest = read_response(c, rest, head=True)
            self.assertEqual((status, h["content-length"], rest), (404, "19", b""))
            # A request body is read and discarded; the next request follows.
            c.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_response(c)[0], 200)
            c.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                      b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, line, body, rest = read_response(c)
            self.assertEqual(status, 200)
            status, h, line, body, rest = read_response(c, rest)
            self.assertEqual((status, h["content-length"], body), (200, "0", b""))

    def test_http10(self):
        with self.s.connect() as c:
            c.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            data = recv_until_closed(c)
            self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data)
            self.assertNotIn(b"Connection:", data)
        with self.s.connect() as c:
            c.sendall(b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, h, line, body, rest = read_response(c)
            self.assertEqual(h.get("connection"), "keep-alive")
            c.sendall(b"GET /ready HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            self.assertEqual(read_response(c)[0], 503)

    def test_asterisk_and_close(self):
        with self.s.connect() as c:
            c.sendall(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
            data = recv_until_closed(c)
            self.assertTrue(data.startswith(b"HTTP/1.1 400 Bad Request\r\n"), data)
            self.assertIn(b"Connection: close\r\n", data)
            self.assertTrue(data.endswith(b"Content-Length: 0\r\nConnection: close\r\n\r\n"), data)

    def test_header_limit(self):
        with self.s.connect() as c:
            big = b"X-Big: " + b"a" * (1100 * 1024) + b"\r\n"
            try:
                c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n" + big + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            data = recv_until_closed(c)
            self.assertTrue(data.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), data[:200])
        # A header block just under the limit is fine.
        with self.s.connect() as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1000 * 1024) + b"\r\n\r\n")
            self.assertEqual(read_response(c)[0], 200)

    def test_malformed_requests(self):
        for raw in (b"NOT A REQUEST\r\n\r\n", b"GET abc HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"GET / HTTP/2.0\r\n\r\n"):
            with self.subTest(raw=raw), self.s.connect() as c:
                c.sendall(raw)
                data = recv_until_closed(c)
                self.assertRegex(data, rb"^HTTP/1\.1 (400|505) ")
        # The service is still fine.
        with self.s.connect() as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_response(c)[0], 200)

    def test_first_forwarded_header_only_and_clean_redirects(self):
        with self.s.connect() as c:
            c.sendall(b"GET //abc?q=1 HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, line, body, rest = read_response(c)
            self.assertEqual((status, h["location"]), (307, "/abc?q=1"))
            self.assertEqual(body, b'<a href="/abc?q=1">Temporary Redirect</a>.\n\n')


    def test_location_holds_no_control_bytes_and_no_backslash(self):
        s = self.service(start=False)
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(1, {"/ctl": ("https://example.com/a\x01b\tc\x7f", None, "", "none")}))
        s.start()
        s.wait_serving()
        with s.connect() as c:
            c.sendall(b"GET /ctl HTTP/1.1\r\nHost: x\r\n\r\nGET //\\evil.example/ HTTP/1.1\r\nHost: x\r\n\r\n")
            status, h, line, body, rest = read_response(c)
            self.assertEqual((status, h["location"]), (302, "https://example.com/a%01b%09c%7f"))
            status, h, line, body, rest = read_response(c, rest)
            self.assertEqual((status, h["location"]), (307, "/%5cevil.example/"))


if __name__ == "__main__":
    unittest.main()
