"""Secure serving, end to end: Debian's Prometheus scrapes two exporters in front of two
simulated OSDs on loopback, over TLS with a certificate authority made for the test: one with
basic authentication (scraped with the right password and, as a second job, with a wrong one),
one that requires and verifies a client certificate.

    tls.py EXPORTER OSD_SIM

Exit 0: passed; 77: skipped (reason printed); 1: failed, with what was seen.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from promapi import Failed, Prom, free_ports, print_log_tail, stop

PROMETHEUS = "/usr/bin/prometheus"
HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PKI = os.path.join(os.path.dirname(HERE), "web", "make-test-pki")
# htpasswd -nbBC 4 "" s3cret
HASH = "$2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"


def main():
    exporter, sim = sys.argv[1:3]
    for tool in (PROMETHEUS, "/usr/bin/openssl"):
        if not os.access(tool, os.X_OK):
            print(f"SKIPPED: {tool} is not installed")
            return 77
    work = tempfile.mkdtemp(prefix="kelvo-e2e-tls.")
    procs = []
    log = open(os.path.join(work, "log"), "wb")
    try:
        pki = os.path.join(work, "pki")
        subprocess.run([MAKE_PKI, pki], check=True, stdout=log, stderr=log)
        auth_port, cert_port, prom_port = free_ports(3)
        ready = os.path.join(work, "ready")
        procs.append(subprocess.Popen([sim, "--dir", os.path.join(work, "s"), "--count", "2",
                                       "--ready-file", ready], stdout=log, stderr=log))
        for _ in range(200):
            if os.path.exists(ready):
                break
            time.sleep(0.05)
        tls = f"tls_server_config:\n  cert_file: {pki}/server.pem\n  key_file: {pki}/server.key\n"
        configs = {
            auth_port: tls + f"basic_auth_users:\n  prometheus: {HASH}\n",
            cert_port: tls + f"  client_auth_type: RequireAndVerifyClientCert\n"
                             f"  client_ca_file: {pki}/ca.pem\n"
                             f"  client_allowed_sans: [scraper.example]\n",
        }
        for port, text in configs.items():
            path = os.path.join(work, f"web-{port}.yml")
            with open(path, "w") as f:
                f.write(text)
            procs.append(subprocess.Popen([exporter, "-listen", f"127.0.0.1:{port}",
                                           "-ceph-socket-dir", os.path.join(work, "s"),
                                           "-web.config.file", path], stdout=log, stderr=log))
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: basic_auth
    scheme: https
    tls_config: {{ca_file: {pki}/ca.pem}}
    basic_auth: {{username: prometheus, password: s3cret}}
    static_configs: [{{targets: ["127.0.0.1:{auth_port}"]}}]
  - job_name: wrong_password
    scheme: https
    tls_config: {{ca_file: {pki}/ca.pem}}
    basic_auth: {{username: prometheus, password: guess}}
    static_configs: [{{targets: ["127.0.0.1:{auth_port}"]}}]
  - job_name: client_cert
    scheme: https
    tls_config:
      ca_file: {pki}/ca.pem
      cert_file: {pki}/client.pem
      key_file: {pki}/client.key
    static_configs: [{{targets: ["127.0.0.1:{cert_port}"]}}]
""")
        procs.append(subprocess.Popen(
            [PROMETHEUS, f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"],
            stdout=log, stderr=log))
        prom = Prom("prometheus", f"http://127.0.0.1:{prom_port}", time.monotonic() + 60)

        def targets():
            got = {}
            for t in prom.get("/api/v1/targets")["activeTargets"]:
                if t["health"] == "unknown":
                    raise Failed(f"{t['labels']['job']} not scraped yet")
                got[t["labels"]["job"]] = (t["health"], t["lastError"])
            if len(got) != 3:
                raise Failed(f"targets: {got}")
            return got

        got = prom.until("every target scraped once", targets)
        for job, (health, error) in sorted(got.items()):
            print(f"  {job:15} {health:5} {error}")
        if got["basic_auth"][0] != "up" or got["client_cert"][0] != "up":
            raise Failed(f"targets with valid credentials are not up: {got}")
        if got["wrong_password"][0] != "down" or "401" not in got["wrong_password"][1]:
            raise Failed(f"a wrong password is not refused with 401: {got['wrong_password']}")

        def families():
            rows = prom.get("/api/v1/query",
                            query="count by (job) (ceph_osd_op_w_latency_seconds_count)")["result"]
            counts = {r["metric"]["job"]: int(float(r["value"][1])) for r in rows}
            if counts != {"basic_auth": 2, "client_cert": 2}:
                raise Failed(f"OSDs with a write latency histogram per job: {counts}")
            return counts

        print(f"  OSDs per job: {prom.until('OSD families scraped', families)}")
        return 0
    except (Failed, subprocess.CalledProcessError) as e:
        print(f"FAILED: {e}")
        log.flush()
        print_log_tail(os.path.join(work, "log"))
        return 1
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
