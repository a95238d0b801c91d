#!/usr/bin/env python3
"""Writes, for the recorded answers of every release, the by-size latency families that each OSD's
histogram dump gives (host "node1"), worked out here without the exporter's code:
    python3 by_size.py     # writes <release>/osd.N.by_size.prom beside osd.N.prom"""
import decimal
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
BOUNDS = [4095, 16383, 65535, 524287, 4194303]
ROWS = [  # key, dump name, help
    ("r", "op_r_latency_out_bytes_histogram",
     "Latency of client read operations including queue time, in seconds, of the size class "
     "(bytes returned) whose upper bound is size_le bytes"),
    ("rw", "op_rw_latency_in_bytes_histogram",
     "Latency of client read-modify-write operations including queue time, in seconds, of the "
     "request size class whose upper bound is size_le bytes"),
    ("w", "op_w_latency_in_bytes_histogram",
     "Latency of client write operations including queue time, in seconds, of the request size "
     "class whose upper bound is size_le bytes"),
]


def number(v):
    """Shortest round-trip decimal; exponent form below 1e-4 and from 1e6 up."""
    if v == float("inf"):
        return "+Inf"
    if v == 0:
        return "0"
    d = decimal.Decimal(repr(v)).normalize()
    sign, digits, exp = d.as_tuple()
    e10 = len(digits) + exp - 1
    ds = "".join(map(str, digits))
    if e10 < -4 or e10 >= 6:
        m = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
        return ("-" if sign else "") + f"{m}e{'-' if e10 < 0 else '+'}{abs(e10):02d}"
    return ("-" if sign else "") + format(d, "f")


def size_class(r):
    if "max" in r:
        for b in BOUNDS:
            if r["max"] <= b:
                return b
    return float("inf")


def latency_histogram(ranges, counts, factor):
    buckets, total, s = {}, 0, 0.0
    for r, c in zip(ranges, counts):
        c = max(c, 0)
        total += c
        if c > 0:
            if "min" in r and "max" in r:
                m = (r["min"] + r["max"]) * 0.5 * factor
            elif "max" in r:
                m = r["max"] * factor
            elif "min" in r:
                m = (r["min"] * 2.0) * factor
            else:
                m = 0.0
            s += c * m
        if "max" in r and r["max"] >= 0:
            buckets[r["max"] * factor] = total
    return buckets, total, s


RELEASES = {"16.2": "osd", "18.2": "osd-18.2", "20.2": "osd-20.2"}


def families(osd, daemon):
    out = []
    for key, dump, help_text in ROWS:
        name = f"ceph_osd_op_{key}_latency_by_size_seconds"
        out += [f"# HELP {name} {help_text}", f"# TYPE {name} histogram"]
        h = osd[dump]
        lat, size = h["axes"]
        assert "atency" in lat["name"] and "size" in size["name"]
        factor = 1e-6 if lat["quant_size"] < 1000 else 1e-9
        per = {}
        for c in map(size_class, size["ranges"]):
            per.setdefault(c, [0] * len(h["values"]))
        for i, row in enumerate(h["values"]):
            for j, v in enumerate(row):
                per[size_class(size["ranges"][j])][i] += v
        # Series in byte order of their label values, as the registry sorts them.
        for text, c in sorted((number(c), c) for c in per):
            buckets, total, s = latency_histogram(lat["ranges"], per[c], factor)
            labels = f'ceph_daemon="{daemon}",host="node1",size_le="{text}"'
            for b in sorted(buckets):
                out.append(f'{name}_bucket{{{labels},le="{number(b)}"}} {buckets[b]}')
            out.append(f'{name}_bucket{{{labels},le="+Inf"}} {total}')
            out.append(f"{name}_sum{{{labels}}} {number(s)}")
            out.append(f"{name}_count{{{labels}}} {total}")
    return "\n".join(out) + "\n"


def main():
    for release, folder in RELEASES.items():
        for daemon in ("osd.0", "osd.1"):
            path = os.path.join(HERE, "..", folder, f"{daemon}.perf_histogram_dump.json")
            text = families(json.load(open(path))["osd"], daemon)
            with open(os.path.join(HERE, release, f"{daemon}.by_size.prom"), "w") as f:
                f.write(text)


if __name__ == "__main__":
    main()
