"""The link extensions end to end against the real PostgreSQL, all off and all on, side by side on
one database, over HTTP/1.1 and HTTP/2 (TLS, ALPN) with curl: the country header of a trusted
edge (TRACKING_COUNTRY_HEADER), the not-found fallback (NOT_FOUND_FALLBACK), query pass-through
(QUERY_PASSTHROUGH) and the bot filter (TRACKING_SKIP_BOTS) with its counts of skipped requests."""
import shutil
import subprocess
import unittest

from harness import DatabaseServiceTest, free_port, psql, wait_until
from test_metrics import Scrapes
from test_tls import make_cert

CODES = ("INSERT INTO redirections (code, target_url, tracking) VALUES ('/f', 'https://example.com/f?a=1#top', 'full'); "
         "INSERT INTO redirections (code, target_url, expires_at, fallback_url, tracking) VALUES "
         "('/x', 'https://example.com/x', now() - interval '1 day', 'https://example.com/fb', 'full')")

BROWSER = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
SNAP_APP = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Mobile/15E148 Snapchat/12.70.0.40 (like Safari/8618.1.15.10.15, panda)")
SNAP_PREVIEW = "Mozilla/5.0 (compatible; Snap URL Preview Service; bot; snapchat; https://developers.snap.com/robots)"
HOME = "https://home.example/?from=short"
ALL_ON = {"TRACKING_COUNTRY_HEADER": "CF-IPCountry", "NOT_FOUND_FALLBACK": HOME, "QUERY_PASSTHROUGH": "true",
          "TRACKING_SKIP_BOTS": "true"}

# (method, path, user agent (None: none sent), country header, answer off, answer on, recorded off, recorded on)
# An answer is (status, Location); a recorded click is (user agent, country_code) as stored.
REQUESTS = [
    ("GET", "/f?utm_source=nl", BROWSER, "de", (302, "https://example.com/f?a=1#top"),
     (302, "https://example.com/f?a=1&utm_source=nl#top"), (BROWSER, ""), (BROWSER, "DE")),
    ("GET", "/x?utm_source=nl", BROWSER, "de", (302, "https://example.com/fb"),
     (302, "https://example.com/fb?utm_source=nl"), None, None),
    ("GET", "/nope?utm_source=nl", BROWSER, "de", (404, None), (302, HOME + "&utm_source=nl"), None, None),
    ("GET", "/health?x=1", BROWSER, "", (200, None), (200, None), None, None),
    ("GET", "/f", SNAP_APP, "Germany", (302, "https://example.com/f?a=1#top"), (302, "https://example.com/f?a=1#top"),
     (SNAP_APP, ""), (SNAP_APP, "")),
    ("GET", "/f", SNAP_PREVIEW, "US", (302, "https://example.com/f?a=1#top"), (302, "https://example.com/f?a=1#top"),
     (SNAP_PREVIEW, ""), None),
    ("HEAD", "/f", BROWSER, "", (302, "https://example.com/f?a=1#top"), (302, "https://example.com/f?a=1#top"),
     (BROWSER, ""), None),
    ("GET", "/f", None, "", (302, "https://example.com/f?a=1#top"), (302, "https://example.com/f?a=1#top"), ("", ""), None),
]
PROTOCOLS = {"h1": ("--http1.1", "HTTP/1.1"), "h2": ("--http2", "HTTP/2")}


def curl(port, proto, method, path, ua, country, referer):
    flag, want_version = PROTOCOLS[proto]
    cmd = ["curl", "-sk", flag, "-o", "/dev/null", "-D", "-", "-e", referer]
    cmd += ["-I"] if method == "HEAD" else []
    cmd += ["-H", "User-Agent:" if ua is None else "User-Agent: " + ua]
    if country:
        cmd += ["-H", "CF-IPCountry: " + country]
    out = subprocess.run(cmd + ["https://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                         timeout=30).stdout
    lines = out.splitlines()
    if not out:
        return None, None  # not answered (not listening yet)
    version, status = lines[0].split(" ")[:2]
    assert version == want_version, out
    location = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("location:")), None)
    return int(status), location


@unittest.skipUnless(shutil.which("curl") and shutil.which("openssl"), "curl and openssl are needed")
class LinkExtensionsTest(DatabaseServiceTest):
    def test_each_setting_off_and_on_over_http1_and_http2(self):
        services = {}
        for name, env in (("off", {}), ("on", ALL_ON)):
            port, mport = free_port(), free_port()
            tmp = self.service(start=False).tmp
            cert, key = make_cert(tmp)
            # Both trust the loopback peer: off, its country header is still never read.
            s = self.start(args=["-tls-enabled", "-tls-port", str(port), "-cert-file", cert, "-key-file", key,
                                 "-counter-flush-every", "1s"], tmp=tmp,
                           env=dict(env, TRUSTED_PROXIES="127.0.0.1", METRICS_ADDR="127.0.0.1:%d" % mport))
            services[name] = (s, port, Scrapes(mport))
        psql(self.uri, CODES)
        for s, port, _ in services.values():
            wait_until(lambda: curl(port, "h1", "GET", "/f", BROWSER, "", "warm-up")[0] == 302, what="codes loaded")

        want_rows = []
        for name, (s, port, _) in services.items():
            on = name == "on"
            for proto in PROTOCOLS:
                tag = "%s-%s" % (name, proto)
                for method, path, ua, country, off_answer, on_answer, off_row, on_row in REQUESTS:
                    with self.subTest(service=name, protocol=proto, method=method, path=path, ua=ua):
                        self.assertEqual(curl(port, proto, method, path, ua, country, tag),
                                         on_answer if on else off_answer)
                    row = on_row if on else off_row
                    if row:
                        want_rows.append("%s|%s|%s" % (tag, row[0], row[1]))

        query = ("SELECT referrer, user_agent, coalesce(country_code, '') FROM click_events "
                 "WHERE referrer <> 'warm-up' ORDER BY id")
        wait_until(lambda: len(psql(self.uri, query).splitlines()) >= len(want_rows), what="clicks flushed")
        self.assertEqual(sorted(psql(self.uri, query).splitlines()), sorted(want_rows))

        skipped = {"off": {"agent": 0, "head": 0, "no_agent": 0}, "on": {"agent": 2, "head": 2, "no_agent": 2}}
        for name, (s, _, m) in services.items():
            got = m.read()
            for reason, n in skipped[name].items():
                self.assertEqual(got[("hopgate_clicks_skipped_total", (("reason", reason),))], n, (name, reason))
            self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()
