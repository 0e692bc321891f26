"""The deploy files held to the service's source: the Kubernetes example's probes, ports, grace
period and state volume, and the extensions every operator-facing list must name."""
import os
import re
import unittest

import yaml

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def read(*path):
    with open(os.path.join(REPO, *path), encoding="utf-8") as f:
        return f.read()


def seconds(text):
    """A duration of the service's form limited to what these files use (1m30s, 15s, 500ms)."""
    units = {"h": 3600, "m": 60, "s": 1, "ms": 0.001}
    parts = re.findall(r"([0-9.]+)(ms|h|m|s)", text)
    if not parts or "".join(n + u for n, u in parts) != text:
        raise ValueError("not a duration: %r" % text)
    return sum(float(n) * units[u] for n, u in parts)


class Service:
    """What the service's source says about itself."""
    config = read("internal", "config", "config.cpp")
    ports = dict(re.findall(r'env\("(PORT|TLS_PORT)", "([0-9]+)"', config))
    snapshot = re.search(r'kDefaultSnapshotPath\[\] = "([^"]+)"', read("internal", "config", "config.h")).group(1)
    shutdown = int(re.search(r"kShutdownTime = ([0-9]+)s;", read("cmd", "redirector", "service.cpp")).group(1))
    server = read("internal", "server", "server.cpp")
    # The extensions: every variable the extension parser reads.
    extensions = re.findall(r'"([A-Z][A-Z_]+)"', re.search(r"Extensions parseExtensions\(.*?\n}\n", config, re.S).group(0))


class KubernetesTest(unittest.TestCase):
    def setUp(self):
        docs = list(yaml.safe_load_all(read("deploy", "kubernetes.yaml")))
        self.set = next(d for d in docs if d["kind"] == "StatefulSet")
        self.svc = next(d for d in docs if d["kind"] == "Service")
        self.pod = self.set["spec"]["template"]["spec"]
        (self.c,) = self.pod["containers"]
        self.env = {e["name"]: e.get("value") for e in self.c["env"]}

    def port(self, ref):
        """A port given by number or by the container port's name."""
        named = {p["name"]: p["containerPort"] for p in self.c["ports"]}
        return named[ref] if isinstance(ref, str) else ref

    def test_probes_reach_the_listener_and_its_paths(self):
        self.assertIn('IsSingleSegment(path, "ready")', Service.server)
        self.assertIn('IsSingleSegment(path, "health")', Service.server)
        tls = self.env.get("TLS_ENABLED") == "true"
        name = "TLS_PORT" if tls else "PORT"
        serving = int(self.env.get(name) or Service.ports[name])
        for probe, path in (("readinessProbe", "/ready"), ("livenessProbe", "/health")):
            with self.subTest(probe):
                get = self.c[probe]["httpGet"]
                self.assertEqual(get["path"], path)
                self.assertEqual(self.port(get["port"]), serving)
                self.assertEqual(get.get("scheme", "HTTP"), "HTTPS" if tls else "HTTP")
        (target,) = [p["targetPort"] for p in self.svc["spec"]["ports"]]
        self.assertEqual(self.port(target), serving)
        if "METRICS_ADDR" in self.env:
            self.assertIn(int(self.env["METRICS_ADDR"].rsplit(":", 1)[1]), [p["containerPort"] for p in self.c["ports"]])

    def test_grace_period_covers_the_drain_and_the_shutdown(self):
        drain = seconds(self.env.get("SHUTDOWN_DRAIN") or "0s")
        self.assertGreaterEqual(self.pod["terminationGracePeriodSeconds"], drain + Service.shutdown + 10)
        # The drain outlasts the readiness probe's failing, so the endpoint goes before the
        # listeners close.
        ready = self.c["readinessProbe"]
        self.assertGreaterEqual(drain, ready.get("periodSeconds", 10) * ready.get("failureThreshold", 3))

    def test_the_snapshot_lives_on_a_claimed_volume(self):
        snapshot = self.env.get("SNAPSHOT_PATH") or Service.snapshot
        (mount,) = [m for m in self.c["volumeMounts"] if snapshot.startswith(m["mountPath"].rstrip("/") + "/")]
        claims = [t["metadata"]["name"] for t in self.set["spec"].get("volumeClaimTemplates", [])]
        self.assertIn(mount["name"], claims)


class AllocatorTest(unittest.TestCase):
    def test_the_unit_and_the_image_tune_the_allocator_alike(self):
        # Without it the memory of a flood of connections stays after they close.
        unit = re.findall(r"(?m)^Environment=GLIBC_TUNABLES=(\S+)$", read("deploy", "hopgate-redirector.service"))
        image = re.findall(r"(?m)^ENV GLIBC_TUNABLES=(\S+)$", read("deploy", "Containerfile"))
        self.assertEqual(unit, ["glibc.malloc.tcache_count=1"])
        self.assertEqual(image, unit)


class ExtensionListsTest(unittest.TestCase):
    def test_every_extension_is_documented(self):
        self.assertIn("SHUTDOWN_DRAIN", Service.extensions)
        readme = read("README.md")
        table = readme[readme.index("### Extensions"):readme.index("### The connection string")]
        example = read("deploy", "redirector.env.example")
        for name in Service.extensions:
            with self.subTest(name):
                self.assertIn("`" + name, table)
                self.assertTrue(re.search(r"(?m)^#? ?%s\b" % name, example), "not in the env example")


if __name__ == "__main__":
    unittest.main()
