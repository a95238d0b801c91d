"""Checks, through Prometheus's HTTP API, what one or more Prometheus servers made of the
exporters they scrape. Runs where the servers' API addresses are reachable (inside the network
namespace of the servers, for the multi-host run).

    check.py --prom NAME=URL [--prom ...] --target HOST@INSTANCE@ID,ID [--target ...]
             --probe-log FILE [--rules] [--deadline SECONDS]

Every server has a job "ceph" scraping the exporters named by --target, and a job "probe" that
scrapes one exporter through accept_probe.py at the path "/NAME". A server named "native" runs
with native histograms enabled, which makes Prometheus prefer protocol buffers.

Exit 0 when every check passed, 1 otherwise, with what was seen.
"""
import argparse
import json
import math
import sys
import time
import urllib.request

from promapi import Failed, Prom

P99 = ("histogram_quantile(0.99, sum by (host, ceph_daemon, le) "
       "(rate(ceph_osd_op_w_latency_seconds_bucket{job=\"%s\"}[10s])))")
HISTOGRAMS = [f"ceph_osd_op_{op}_{kind}_bucket" for op in ("w", "r", "rw")
              for kind in ("latency_seconds", "size_bytes")]
RULE = "ceph_daemon:ceph_osd_op_w_latency_seconds:p99_rate5m"
PROTOBUF = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"
TEXT = "text/plain; version=0.0.4"


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prom", action="append", required=True, help="NAME=URL")
    ap.add_argument("--target", action="append", required=True, help="HOST@INSTANCE@ID,ID")
    ap.add_argument("--probe-log", required=True)
    ap.add_argument("--rules", action="store_true")
    ap.add_argument("--deadline", type=float, default=60)
    a = ap.parse_args()
    a.prom = dict(p.split("=", 1) for p in a.prom)
    targets = []
    for t in a.target:
        host, instance, ids = t.split("@")
        targets.append((host, instance, [f"osd.{i}" for i in ids.split(",")]))
    a.target = targets
    return a


def osd_map(targets):
    return {(host, d): instance for host, instance, ds in targets for d in ds}


def check_targets_up(p, targets):
    want = {inst for _, inst, _ in targets}

    def attempt():
        active = p.get("/api/v1/targets", state="active")["activeTargets"]
        ceph = {t["labels"]["instance"]: t for t in active if t["labels"]["job"] == "ceph"}
        probe = [t for t in active if t["labels"]["job"] == "probe"]
        if set(ceph) != want:
            raise Failed(f"job ceph has targets {sorted(ceph)}, want {sorted(want)}")
        down = [f"{t['labels']['job']} {t['scrapeUrl']}: {t['health']} {t['lastError']}"
                for t in [*ceph.values(), *probe] if t["health"] != "up"]
        if len(probe) != 1:
            raise Failed(f"job probe has {len(probe)} targets")
        if down:
            raise Failed("; ".join(down))
        return True

    p.until("every target up", attempt)


def check_labels(p, targets):
    """Each OSD's histograms arrive from its own host's exporter only, under its host's name."""
    want = osd_map(targets)
    names = "|".join(HISTOGRAMS)

    def attempt():
        got = p.query(f'group by (__name__, host, ceph_daemon, instance) '
                      f'({{__name__=~"{names}", job="ceph"}})')
        seen = {}
        for m, _ in got:
            key = (m.get("host"), m.get("ceph_daemon"))
            if want.get(key) != m["instance"]:
                raise Failed(f"unexpected series {m['__name__']} host={key[0]} "
                             f"ceph_daemon={key[1]} from {m['instance']}")
            seen.setdefault(key, set()).add(m["__name__"])
        missing = [f"{k}: {sorted(set(HISTOGRAMS) - seen.get(k, set()))}" for k in want
                   if seen.get(k) != set(HISTOGRAMS)]
        if missing:
            raise Failed("histograms missing: " + "; ".join(missing))
        ok = p.query('ceph_osd_perf_scrape_success{job="ceph"}')
        bad = [(m.get("host"), m.get("ceph_daemon"), v) for m, v in ok
               if v != 1 or want.get((m.get("host"), m.get("ceph_daemon"))) != m["instance"]]
        if bad or len(ok) != len(want):
            raise Failed(f"ceph_osd_perf_scrape_success: {sorted(bad)} of {len(ok)} series")
        return True

    p.until("host and ceph_daemon labels", attempt)


def p99_per_osd(p, job, want):
    """The p99 per OSD, once every expected OSD has a finite positive one."""
    def attempt():
        got = {(m.get("host"), m.get("ceph_daemon")): v for m, v in p.query(P99 % job)}
        if set(got) != set(want):
            raise Failed(f"p99 for {sorted(got)}, want {sorted(want)}")
        bad = {k: v for k, v in got.items() if not (math.isfinite(v) and v > 0)}
        if bad:
            raise Failed(f"p99 not a positive number: {bad}")
        return got

    return p.until(f"p99 per OSD of job {job}", attempt)


def check_p99_moves(p, job, want):
    first = p99_per_osd(p, job, want)

    def attempt():
        now = p99_per_osd(p, job, want)
        # Two queries between the same two scrapes differ only by rate()'s extrapolation, in
        # the last digits; only a change beyond that is new data.
        still = sorted(k for k in want if math.isclose(now[k], first[k], rel_tol=1e-6))
        if still:
            raise Failed(f"p99 unchanged for {still} at {first}")
        return now

    return first, p.until(f"p99 moving over time in job {job}", attempt)


def check_rules(p, want):
    def attempt():
        got = {(m.get("host"), m.get("ceph_daemon")): v for m, v in p.query(RULE)}
        if set(got) != set(want) or not all(math.isfinite(v) and v > 0 for v in got.values()):
            raise Failed(f"{RULE}: {got}")
        return got

    return p.until(f"recording rule {RULE} per OSD", attempt)


def check_negotiation(log_path):
    """The probe saw each server's Accept header and the format the exporter chose for it."""
    seen = {}
    with open(log_path) as f:
        for line in f:
            r = json.loads(line)
            seen.setdefault(r["path"], []).append(r)
    wants = {"/classic": ("text/plain", TEXT), "/native": ("application/vnd.google.protobuf", PROTOBUF)}
    for path, (accept, content_type) in wants.items():
        rows = seen.get(path)
        if not rows:
            raise Failed(f"the probe saw no scrape at {path}")
        bad = [r for r in rows if r["status"] != 200 or not r["content_type"].startswith(content_type)]
        if bad:
            raise Failed(f"{path}: the exporter answered {bad[0]}")
        # The scraper's first preference decides: a server that prefers protocol buffers names
        # them first, the other one does not name them at all.
        first = rows[0]["accept"].split(",")[0]
        if path == "/native" and not first.startswith(accept):
            raise Failed(f"{path}: Prometheus sent Accept {rows[0]['accept']!r}")
        if path == "/classic" and "protobuf" in rows[0]["accept"]:
            raise Failed(f"{path}: Prometheus sent Accept {rows[0]['accept']!r}")
        print(f"  {path}: Accept {rows[0]['accept']!r}\n    -> Content-Type {rows[0]['content_type']!r}"
              f" ({len(rows)} scrapes)")


def main():
    a = parse_args()
    deadline = time.monotonic() + a.deadline
    want = osd_map(a.target)
    probe_host, _, probe_osds = a.target[0]
    probe_want = {(probe_host, d) for d in probe_osds}
    try:
        for name, url in a.prom.items():
            p = Prom(name, url, deadline)
            p.until("ready", lambda: urllib.request.urlopen(p.url + "/-/ready", timeout=5).status == 200 or None)
            check_targets_up(p, a.target)
            print(f"{name}: every target up")
            check_labels(p, a.target)
            print(f"{name}: histograms of {len(want)} OSDs under the right host and ceph_daemon")
            first, later = check_p99_moves(p, "ceph", want)
            print(f"{name}: {P99 % 'ceph'}")
            for k in sorted(want):
                print(f"  {{host=\"{k[0]}\", ceph_daemon=\"{k[1]}\"}}  {first[k]:.9g} s -> {later[k]:.9g} s")
            check_p99_moves(p, "probe", probe_want)
            print(f"{name}: p99 through the probe moves too")
            if a.rules:
                got = check_rules(p, want)
                print(f"{name}: {RULE} for {len(got)} OSDs")
        check_negotiation(a.probe_log)
        print("negotiation: text for the classic server, protocol buffers for the native one")
    except Failed as e:
        print(f"FAILED: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
