"""Checks the operations kit: rule files and their unit tests (promtool), the systemd unit
(systemd-analyze verify), and the Grafana dashboard (valid JSON, and every query names only
families that the exporter serves, taken from a real scrape against simulated OSDs)."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

EXPORTER, SIM, REPO = sys.argv[1:4]
RULES = os.path.join(REPO, "monitoring", "rules")
DASHBOARD = os.path.join(REPO, "monitoring", "grafana", "kelvo-ceph-osd.json")
UNIT = os.path.join(REPO, "debian", "kelvo-ceph-exporter.service")
SOCKET_UNIT = os.path.join(REPO, "debian", "kelvo-ceph-exporter.socket")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def served_families():
    """Family names of one real scrape of the exporter against two simulated OSDs, with every
    family that a flag can add."""
    work = tempfile.mkdtemp()
    procs = []
    try:
        ready = os.path.join(work, "ready")
        procs.append(subprocess.Popen([SIM, "--dir", os.path.join(work, "s"), "--count", "2",
                                       "--ready-file", ready]))
        for _ in range(200):
            if os.path.exists(ready):
                break
            time.sleep(0.02)
        port = free_port()
        procs.append(subprocess.Popen([EXPORTER, "-listen", f"127.0.0.1:{port}", "-ceph-socket-dir",
                                       os.path.join(work, "s"), "-latency-by-size"],
                                      stderr=subprocess.DEVNULL))
        for _ in range(200):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    body = r.read().decode()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("the exporter did not answer")
        return set(re.findall(r"^# TYPE (\S+) ", body, re.M))
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


class Ops(unittest.TestCase):
    def test_rules_check_and_unit_tests(self):
        files = [os.path.join(RULES, f) for f in ("kelvo-ceph-osd.rules.yml", "kelvo-ceph-osd.alerts.yml")]
        r = subprocess.run(["promtool", "check", "rules", *files], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run(["promtool", "test", "rules", "kelvo-ceph-osd.tests.yml"], cwd=RULES,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_verifies(self):
        with tempfile.TemporaryDirectory() as d:
            # verify wants the command to exist; the packaged path does not exist here.
            text = open(UNIT).read().replace("/usr/bin/kelvo-ceph-exporter", os.path.abspath(EXPORTER))
            path = os.path.join(d, "kelvo-ceph-exporter.service")
            open(path, "w").write(text)
            # The socket unit beside it, as the package installs both.
            socket_unit = os.path.join(d, "kelvo-ceph-exporter.socket")
            shutil.copy(SOCKET_UNIT, socket_unit)
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", socket_unit, path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("kelvo", r.stderr, "no warning about the units")
            self.assertIn("-web.config.file=${WEB_CONFIG_FILE}", text)
            self.assertIn("ListenStream=9128", open(SOCKET_UNIT).read())

    def test_dashboard_queries_name_served_families(self):
        dash = json.load(open(DASHBOARD))
        exprs = []

        def walk(node):
            if isinstance(node, dict):
                if isinstance(node.get("expr"), str):
                    exprs.append(node["expr"])
                for v in node.values():
                    walk(v)
            elif isinstance(node, list):
                for v in node:
                    walk(v)
            elif isinstance(node, str) and node.startswith("label_values("):
                exprs.append(node)

        walk(dash)
        self.assertGreater(len(exprs), 10)
        families = served_families()
        self.assertIn("ceph_osd_op_w_latency_seconds", families)
        self.assertIn("ceph_osd_op_w_latency_by_size_seconds", families)
        known = set(families)
        for f in families:
            known |= {f + "_bucket", f + "_sum", f + "_count"}
        promql_words = {"sum", "by", "rate", "increase", "histogram_quantile", "label_values", "le",
                        "host", "ceph_daemon", "size_le", "without", "on", "ignoring", "and", "or", "unless"}
        for e in exprs:
            stripped = re.sub(r'"[^"]*"|\$\w+|\{\{[^}]*\}\}|\[[^\]]*\]', " ", e)
            for word in re.findall(r"[a-zA-Z_:][a-zA-Z0-9_:]*", stripped):
                if word in promql_words:
                    continue
                self.assertIn(word, known, f"{word!r} in {e!r} is not a served family")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
