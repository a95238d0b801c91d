"""Latency by request size, end to end: Debian's Prometheus scrapes an exporter started with
-latency-by-size in front of two live simulated OSDs on loopback, and computes
histogram_quantile per size_le, per OSD and through the recording rules.

    by_size.py EXPORTER OSD_SIM

Exit 0: passed; 77: skipped (reason printed); 1: failed, with what was seen.
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

from promapi import Failed, Prom, free_ports, print_log_tail, stop

PROMETHEUS = "/usr/bin/prometheus"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(REPO, "monitoring", "rules", "kelvo-ceph-osd.rules.yml")
CLASSES = {"4095", "16383", "65535", "524287", "4.194303e+06", "+Inf"}
P99 = ('histogram_quantile(0.99, sum by (ceph_daemon, size_le, le) '
       '(rate(ceph_osd_op_w_latency_by_size_seconds_bucket[10s])))')
RULE = "host_size_le:ceph_osd_op_w_latency_by_size_seconds:p99_rate5m"
# Summed over the classes, the counts of one scrape are those of the latency histogram.
IDENTITY = ('sum by (ceph_daemon) (ceph_osd_op_w_latency_by_size_seconds_count) '
            '- on (ceph_daemon) ceph_osd_op_w_latency_seconds_count')


def main():
    exporter, sim = sys.argv[1:3]
    if not os.access(PROMETHEUS, os.X_OK):
        print(f"SKIPPED: {PROMETHEUS} is not installed (Debian package prometheus)")
        return 77
    work = tempfile.mkdtemp(prefix="kelvo-by-size.")
    procs = []
    try:
        exp_port, prom_port = free_ports(2)
        ready = os.path.join(work, "ready")
        log = open(os.path.join(work, "log"), "wb")
        procs.append(subprocess.Popen([sim, "--dir", os.path.join(work, "s"), "--count", "2",
                                       "--live", "7", "--ready-file", ready], stdout=log, stderr=log))
        for _ in range(200):
            if os.path.exists(ready):
                break
            time.sleep(0.05)
        procs.append(subprocess.Popen([exporter, "-listen", f"127.0.0.1:{exp_port}",
                                       "-ceph-socket-dir", os.path.join(work, "s"),
                                       "-latency-by-size"], stdout=log, stderr=log))
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ["{RULES}"]
scrape_configs:
  - job_name: ceph
    static_configs: [{{targets: ["127.0.0.1:{exp_port}"]}}]
""")
        procs.append(subprocess.Popen(
            [PROMETHEUS, f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"],
            stdout=log, stderr=log))
        prom = Prom("prometheus", f"http://127.0.0.1:{prom_port}", time.monotonic() + 90)

        def p99():
            got = {}
            for m, v in prom.query(P99):
                if m.get("size_le") not in CLASSES:
                    raise Failed(f"unexpected size_le in {m}")
                if math.isfinite(v):
                    got.setdefault(m["ceph_daemon"], {})[m["size_le"]] = v
            # Live writes land in several classes of each OSD.
            if sorted(got) != ["osd.0", "osd.1"] or any(len(c) < 2 for c in got.values()):
                raise Failed(f"finite p99 per OSD and class: {got}")
            return got

        got = prom.until("p99 per OSD and size class", p99)
        for daemon, classes in sorted(got.items()):
            for size_le, v in sorted(classes.items(), key=lambda kv: float(kv[0])):
                print(f"  {daemon} size_le={size_le:>13}  p99 {v:.6g} s")
                if not 0 < v < 60:
                    raise Failed(f"{daemon} size_le={size_le}: p99 {v}")

        def identity():
            got = prom.query(IDENTITY)
            if len(got) != 2 or any(v != 0 for _, v in got):
                raise Failed(f"counts summed over size_le minus the latency count: {got}")
            return True

        prom.until("classes add up to the latency histogram", identity)
        print("  summed over size_le, the counts equal ceph_osd_op_w_latency_seconds_count")

        def rule():
            got = {m.get("size_le"): v for m, v in prom.query(RULE) if math.isfinite(v)}
            if len(got) < 2 or not set(got) <= CLASSES:
                raise Failed(f"{RULE}: {got}")
            return got

        got = prom.until(f"recording rule {RULE}", rule)
        print(f"  {RULE}: {len(got)} size classes")
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        print_log_tail(os.path.join(work, "log"))
        return 1
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
