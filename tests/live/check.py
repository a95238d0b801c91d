"""Checks the exporter's answer against the OSDs' own dumps, taken directly over their admin
sockets right before and after the scrape. Expected values are computed here from the dumps,
independently of the exporter's conversion code."""
import argparse
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request

HIST_ROWS = {
    "w": "op_w_latency_in_bytes_histogram",
    "r": "op_r_latency_out_bytes_histogram",
    "rw": "op_rw_latency_in_bytes_histogram",
}
# Catalogued key -> (family, the key that carries the same count on 18.2 and later). Newer
# releases renamed the deferred-write counters; the catalogued key wins when both are present.
BLUESTORE_COUNTERS = {
    "deferred_write_ops": ("ceph_osd_bluestore_deferred_write_ops_total", "submitted_deferred_writes"),
    "deferred_write_bytes": ("ceph_osd_bluestore_deferred_write_bytes_total", "submitted_deferred_write_bytes"),
    "bluestore_write_deferred": ("ceph_osd_bluestore_write_deferred_total", "issued_deferred_writes"),
    "bluestore_write_deferred_bytes": ("ceph_osd_bluestore_write_deferred_bytes_total",
                                       "issued_deferred_write_bytes"),
    "bluestore_write_big_deferred": ("ceph_osd_bluestore_write_big_deferred_total", "write_big_deferred"),
}
BLUESTORE_LATENCIES = {
    "kv_sync_lat": "ceph_osd_bluestore_kv_sync_seconds",
    "kv_commit_lat": "ceph_osd_bluestore_kv_commit_seconds",
    "kv_flush_lat": "ceph_osd_bluestore_kv_flush_seconds",
    "kv_final_lat": "ceph_osd_bluestore_kv_final_seconds",
    "state_kv_queued_lat": "ceph_osd_bluestore_state_kv_queued_seconds",
    "state_kv_commiting_lat": "ceph_osd_bluestore_state_kv_committing_seconds",
    "state_deferred_queued_lat": "ceph_osd_bluestore_state_deferred_queued_seconds",
    "state_deferred_aio_wait_lat": "ceph_osd_bluestore_state_deferred_aio_wait_seconds",
    "state_deferred_cleanup_lat": "ceph_osd_bluestore_state_deferred_cleanup_seconds",
}


def families_expected():
    names = ["ceph_osd_perf_scrape_success", "ceph_osd_perf_scrape_duration_seconds"]
    for key in HIST_ROWS:
        names += [f"ceph_osd_op_{key}_latency_seconds", f"ceph_osd_op_{key}_size_bytes"]
    names += [fam for fam, _ in BLUESTORE_COUNTERS.values()]
    for stem in BLUESTORE_LATENCIES.values():
        names += [stem + "_sum", stem + "_count"]
    return names


def admin_command(path, prefix, timeout=10):
    """One exchange: the command and a zero byte; a 4-byte big-endian length, then the body."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall(json.dumps({"prefix": prefix, "format": "json"}).encode() + b"\0")
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                raise EOFError("short length")
            head += chunk
        (n,) = struct.unpack(">I", head)
        body = bytearray()
        while len(body) < n:
            chunk = s.recv(min(1 << 20, n - len(body)))
            if not chunk:
                raise EOFError("short body")
            body += chunk
        return json.loads(body)
    finally:
        s.close()


def dumps(sock):
    return admin_command(sock, "perf histogram dump"), admin_command(sock, "perf dump")


def relevant(hist, perf):
    """The parts of both dumps that the exporter reads."""
    osd = hist.get("osd") or {}
    bs = perf.get("bluestore") or {}
    keys = list(BLUESTORE_COUNTERS) + [newer for _, newer in BLUESTORE_COUNTERS.values()] + list(BLUESTORE_LATENCIES)
    return ({k: osd.get(v) for k, v in HIST_ROWS.items()}, {k: bs.get(k) for k in keys})


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_text(body):
    samples = []
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise ValueError(f"unparsable line: {line!r}")
        labels = dict(LABEL.findall(m.group(2) or ""))
        samples.append((m.group(1), labels, float(m.group(3))))
    return samples


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=60) as r:
        return r.status, r.read().decode()


def find_axis(axes, fragment):
    for i, a in enumerate(axes):
        if fragment in a.get("name", "").lower():
            return i
    return -1


def marginal(values, pos):
    if not values:
        return []
    if pos == 0:
        return [sum(row) for row in values]
    return [sum(row[j] for row in values if j < len(row)) for j in range(len(values[0]))]


def expected_histogram(ranges, counts, factor):
    buckets, total, total_sum = [], 0, 0.0
    for rng, c in zip(ranges, counts):
        c = max(c, 0)
        total += c
        lo, hi = rng.get("min"), rng.get("max")
        if c > 0:
            if lo is not None and hi is not None:
                m = float(lo + hi) * 0.5 * factor
            elif hi is not None:
                m = float(hi) * factor
            elif lo is not None:
                m = (float(lo) + float(lo)) * factor
            else:
                m = 0.0
            total_sum += float(c) * m
        if hi is not None and hi >= 0:
            bound = float(hi) * factor
            buckets = [b for b in buckets if b[0] != bound] + [(bound, total)]
    return sorted(buckets), total, total_sum


def check_osd(errors, osd_id, samples, host, hist, perf):
    daemon = f"osd.{osd_id}"
    mine = [(n, l, v) for n, l, v in samples if l.get("ceph_daemon") == daemon]
    for n, l, v in mine:
        if l.get("host") != host:
            errors.append(f"{daemon}: {n} has host {l.get('host')!r}, want {host!r}")
    present = {n for n, _, _ in mine}
    for fam in families_expected():
        if not any(n == fam or n.startswith(fam + "_") and n[len(fam) + 1:] in ("bucket", "sum", "count")
                   for n in present):
            errors.append(f"{daemon}: family {fam} missing")

    def value(name, **extra):
        for n, l, v in mine:
            if n == name and all(l.get(k) == x for k, x in extra.items()):
                return v
        return None

    if value("ceph_osd_perf_scrape_success") != 1:
        errors.append(f"{daemon}: scrape success is {value('ceph_osd_perf_scrape_success')}")
    shown = None
    for key, dump_name in HIST_ROWS.items():
        h = (hist.get("osd") or {}).get(dump_name)
        if h is None:
            errors.append(f"{daemon}: the dump has no {dump_name}")
            continue
        axes, values = h["axes"], h["values"]
        for kind, fragment in (("latency_seconds", "latency"), ("size_bytes", "size")):
            pos = find_axis(axes, fragment)
            factor = 1.0
            if kind == "latency_seconds":
                factor = 1e-6 if axes[pos]["quant_size"] < 1000 else 1e-9
            buckets, total, total_sum = expected_histogram(axes[pos]["ranges"], marginal(values, pos), factor)
            matrix_total = sum(sum(r) for r in values)
            fam = f"ceph_osd_op_{key}_{kind}"
            got = sorted((float(l["le"]), v) for n, l, v in mine if n == fam + "_bucket" and l["le"] != "+Inf")
            if value(fam + "_count") != total or total != matrix_total:
                errors.append(f"{daemon}: {fam}_count {value(fam + '_count')}, matrix total {matrix_total}")
            if value(fam + "_bucket", le="+Inf") != total:
                errors.append(f"{daemon}: {fam} +Inf bucket {value(fam + '_bucket', le='+Inf')}, want {total}")
            if got != [(b, float(c)) for b, c in buckets]:
                errors.append(f"{daemon}: {fam} buckets differ:\n got  {got}\n want {buckets}")
            if any(got[i][1] > got[i + 1][1] for i in range(len(got) - 1)):
                errors.append(f"{daemon}: {fam} buckets do not rise")
            s = value(fam + "_sum")
            if s is None or abs(s - total_sum) > 1e-9 * max(1.0, abs(total_sum)):
                errors.append(f"{daemon}: {fam}_sum {s}, want {total_sum}")
            if key == "w" and kind == "latency_seconds":
                shown = (buckets, total, total_sum)
    bs = perf.get("bluestore") or {}
    bluestore_samples = 0
    for key, (fam, newer) in BLUESTORE_COUNTERS.items():
        k = key if key in bs else newer
        if k in bs:
            bluestore_samples += 1
            if value(fam) != float(bs[k]):
                errors.append(f"{daemon}: {fam} {value(fam)}, dump {k} {bs[k]}")
    for key, stem in BLUESTORE_LATENCIES.items():
        if key not in bs:
            continue
        bluestore_samples += 2
        if value(stem + "_sum") != float(bs[key]["sum"]) or value(stem + "_count") != float(bs[key]["avgcount"]):
            errors.append(f"{daemon}: {stem} sum/count {value(stem + '_sum')}/{value(stem + '_count')}, "
                          f"dump {bs[key]['sum']}/{bs[key]['avgcount']}")
    served = sum(1 for n, _, _ in mine if n.startswith("ceph_osd_bluestore_"))
    if bluestore_samples != 23 or served != 23:
        errors.append(f"{daemon}: {served} BlueStore samples served, {bluestore_samples} in the dump; want 23")
    return shown


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exporter", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--sockdir", required=True)
    ap.add_argument("--conf", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--osd-pids", required=True)
    a = ap.parse_args()
    osd_pids = {int(k): int(v) for k, v in (p.split(":") for p in a.osd_pids.split(",") if p)}
    host = os.uname().nodename
    socks = {i: os.path.join(a.sockdir, f"ceph-osd.{i}.asok") for i in osd_pids}
    for i, s in socks.items():
        if not os.path.exists(s):
            sys.exit(f"no admin socket for osd.{i} at {s}")
    if not os.path.exists(os.path.join(a.sockdir, "ceph-mon.a.asok")):
        sys.exit("the monitor's admin socket is not in the socket directory")

    log = open(a.log, "w")
    exporter = subprocess.Popen([a.exporter, "-listen", f"127.0.0.1:{a.port}", "-ceph-socket-dir", a.sockdir,
                                 "-timeout", "3s"], stderr=log, stdout=log)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{a.port}/", timeout=2).read()
                break
            except OSError:
                time.sleep(0.1)
        errors = []
        # The comparison counts only when each OSD's relevant dumps did not move during the scrape.
        for attempt in range(10):
            before = {i: dumps(s) for i, s in socks.items()}
            status, body = scrape(a.port)
            after = {i: dumps(s) for i, s in socks.items()}
            if all(relevant(*before[i]) == relevant(*after[i]) for i in socks):
                break
            time.sleep(1)
        else:
            sys.exit("the OSDs' counters kept moving; no quiet scrape in 10 attempts")
        if status != 200:
            errors.append(f"status {status}")
        samples = parse_text(body)
        if any(l.get("ceph_daemon", "").startswith("mon") for _, l, _ in samples):
            errors.append("the monitor's socket was scraped")
        shown = None
        for i in sorted(socks):
            s = check_osd(errors, i, samples, host, *after[i])
            if s and s[1] > 0 and shown is None:
                shown = (i, s)
        if shown:
            i, (buckets, total, total_sum) = shown
            print(f"osd.{i} write latency from its dump: buckets {buckets[:8]}... count {total} sum {total_sum}")
            for n, l, v in samples:
                if n.startswith("ceph_osd_op_w_latency_seconds") and l.get("ceph_daemon") == f"osd.{i}":
                    print(f"  served: {n}{{le={l.get('le', '')}}} {v}")

        # One OSD killed: its socket stays behind, the scrape of it fails, the others are complete.
        victim = min(osd_pids)
        os.kill(osd_pids[victim], signal.SIGKILL)
        time.sleep(1)
        status, body = scrape(a.port)
        samples = parse_text(body)
        ok = [v for n, l, v in samples if n == "ceph_osd_perf_scrape_success" and l.get("ceph_daemon") == f"osd.{victim}"]
        if status != 200 or ok != [0.0]:
            errors.append(f"killed osd.{victim}: status {status}, success {ok}")
        if [n for n, l, _ in samples if l.get("ceph_daemon") == f"osd.{victim}" and not n.startswith("ceph_osd_perf_scrape")]:
            errors.append(f"killed osd.{victim} still has samples besides its status")
        log.flush()
        if f"scrape osd.{victim} failed: " not in open(a.log).read():
            errors.append(f"no log line for the failed scrape of osd.{victim}")
        for i in socks:
            if i != victim:
                check_osd(errors, i, samples, host, *dumps(socks[i]))

        # Every OSD stopped: the answer is still 200; an OSD that removed its socket has no family at all.
        for i, pid in osd_pids.items():
            if i != victim:
                os.kill(pid, signal.SIGTERM)
        for i, pid in osd_pids.items():
            for _ in range(100):
                try:
                    os.kill(pid, 0)
                except OSError:
                    break
                time.sleep(0.1)
        status, body = scrape(a.port)
        samples = parse_text(body)
        left = [i for i, s in socks.items() if os.path.exists(s)]
        osd_samples = [(n, l, v) for n, l, v in samples if n.startswith("ceph_osd_")]
        if status != 200:
            errors.append(f"all stopped: status {status}")
        # A stopped OSD may leave its socket behind: such an OSD has only its failed status.
        if any(not n.startswith("ceph_osd_perf_scrape") for n, _, _ in osd_samples):
            errors.append("all stopped: OSD samples besides the status")
        if sorted(l["ceph_daemon"] for n, l, v in osd_samples if n == "ceph_osd_perf_scrape_success" and v == 0) != \
                sorted(f"osd.{i}" for i in left):
            errors.append(f"all stopped: sockets left {left}, status samples {osd_samples}")
        print(f"all OSDs stopped: status {status}, sockets left {left}, OSD samples {len(osd_samples)}")
        # Without sockets there is no OSD family at all, not even a help line.
        for s in socks.values():
            if os.path.exists(s):
                os.unlink(s)
        status, body = scrape(a.port)
        if status != 200 or "ceph_osd_" in body:
            errors.append(f"no sockets: status {status}, OSD families present: {'ceph_osd_' in body}")
        print(f"no sockets left: status {status}, OSD families present: {'ceph_osd_' in body}")

        for e in errors:
            print("ERROR:", e)
        return 1 if errors else 0
    finally:
        exporter.terminate()
        exporter.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
