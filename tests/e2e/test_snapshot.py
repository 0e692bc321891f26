"""Start-up from the snapshot file without a database (degraded mode)."""
import os
import time
import unittest

from harness import ServiceTest, encode_snapshot, http_get


class SnapshotStartTest(ServiceTest):
    def test_serves_the_snapshot_in_degraded_mode(self):
        past, future = int(time.time()) - 3600, int(time.time()) + 3600
        s = self.service(start=False, env={"GLOBAL_FALLBACK": "https://global.example/"})
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(42, {
                "/live": ("https://example.com/live", future, "", "full"),
                "/fb": ("https://example.com/old", past, "https://example.com/fallback", "full"),
                "/global": ("https://example.com/old", past, "", "counter"),
                "/rel/code": ("next", None, "", ""),
            }))
        # What a process killed mid-write leaves beside the snapshot goes at start-up.
        stale = os.path.join(os.path.dirname(s.env["SNAPSHOT_PATH"]), ".map-12345.tmp")
        with open(stale, "wb") as f:
            f.write(b"partial")
        s.start()
        restored = s.wait_record("served from snapshot")
        self.assertEqual((restored["version"], restored["entries"]), (42, 4))
        self.assertFalse(os.path.exists(stale))
        s.wait_record("pg pool init failed; serving from snapshot only")
        s.wait_serving()
        self.assertEqual(http_get(s.port, "/ready")[0], 200)
        for path, location in (("/live", "https://example.com/live"), ("/fb", "https://example.com/fallback"),
                               ("/global", "https://global.example/"), ("/rel/code", "/rel/next")):
            status, hdrs, _ = http_get(s.port, path)
            self.assertEqual((status, hdrs.get("location")), (302, location), path)
        self.assertEqual(http_get(s.port, "/missing")[0], 404)
        self.assertEqual(s.stop(), 0)

    def test_corrupt_or_missing_snapshot(self):
        s = self.service(start=False)
        with open(s.env["SNAPSHOT_PATH"], "wb") as f:
            f.write(encode_snapshot(1, {"/a": ("https://example.com/", None, "", "")})[:170])
        s.start()
        warn = s.wait_record("snapshot load")
        self.assertEqual(warn["level"], "WARN")
        self.assertTrue(warn["err"].startswith("decode " + s.env["SNAPSHOT_PATH"] + ": "), warn["err"])
        s.wait_serving()
        self.assertEqual(http_get(s.port, "/ready")[0], 503)
        self.assertEqual(s.stop(), 0)


if __name__ == "__main__":
    unittest.main()
