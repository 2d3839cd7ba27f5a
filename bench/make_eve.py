#!/usr/bin/env python3
"""Generates the benchmark's EVE lines and the same rows pre-converted for
LOAD DATA, from the real sample lines of tests/data/eve/real.

    make_eve.py --lines N --eve OUT.jsonl [--tsv OUT.tsv] [--sids K]
                [--json-id ID] [--seed S] [SAMPLE.json ...]

Every sample line that is one JSON object is a template; templates are used
in a shuffled cycle. Each output line gets its own timestamp (one instant per
line, about 1 ms apart, written with the template's own UTC offset), its own
flow_id when the template has one, and, for alert lines, a signature id out
of a pool of K ids. The line is re-encoded compactly, so it is exactly one
line whatever the template held.

The TSV holds, per line, the columns the loader writes to suricata_data in
the order of its INSERT (json_id, created_at, updated_at, interface,
timestamp, flow_id, event_type, src_ip, src_port, dest_ip, dest_port,
protocol, signature_id, raw_json), with the values the loader's decoding
gives: texts valid only when non-empty strings, ports through the 16-bit
conversion, times in UTC, NULL as \\N, and the escapes of LOAD DATA's
default format (backslash, tab, line feed, carriage return, NUL).

Standard library only.
"""

import argparse
import datetime
import glob
import json
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SAMPLES = os.path.join(HERE, "..", "tests", "data", "eve", "real", "*.json")
BASE = datetime.datetime(2026, 1, 5, 8, 0, 0, tzinfo=datetime.timezone.utc)


def _no_constants(name):
    raise ValueError("not JSON: " + name)


def _finite(value):
    """True when no number in the tree would round to infinity as a double."""
    if isinstance(value, float):
        return math.isfinite(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return abs(value) < 1.79e308
    if isinstance(value, dict):
        return all(_finite(v) for v in value.values())
    if isinstance(value, list):
        return all(_finite(v) for v in value)
    return True


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def number_to_port(x):
    x = float(x)
    if not math.isfinite(x):
        return 0
    t = int(x)  # truncation toward zero
    if -(2**31) <= t <= 2**31 - 1:
        return t & 0xFFFF
    return 0


def load_templates(paths):
    templates = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        for raw in data.split(b"\n"):  # a last line without line feed counts too
            if not raw.strip():
                continue
            try:
                obj = json.loads(raw.decode("utf-8"), parse_constant=_no_constants)
            except (UnicodeDecodeError, ValueError):
                continue
            if not isinstance(obj, dict) or not _finite(obj):
                continue
            try:  # lone surrogates would not survive as UTF-8
                json.dumps(obj, ensure_ascii=False).encode("utf-8")
            except UnicodeEncodeError:
                continue
            ts = obj.get("timestamp")
            offset = "+0000"
            if isinstance(ts, str) and len(ts) >= 5 and ts[-5] in "+-" and ts[-4:].isdigit():
                offset = ts[-5:]
            templates.append((obj, offset))
    return templates


def tsv_escape(text):
    return (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r").replace("\0", "\\0"))


def tsv_text(obj, key):
    v = obj.get(key)
    if isinstance(v, str) and v != "":
        return tsv_escape(v)
    return "\\N"


def tsv_port(obj, key):
    v = obj.get(key)
    if _is_number(v):
        p = number_to_port(v)
        if p != 0:
            return str(p)
    return "\\N"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lines", type=int, required=True)
    ap.add_argument("--eve", required=True)
    ap.add_argument("--tsv")
    ap.add_argument("--sids", type=int, default=200, help="distinct signature ids")
    ap.add_argument("--json-id", type=int, default=1, help="json_id written to the TSV")
    ap.add_argument("--seed", type=int, default=8)
    ap.add_argument("samples", nargs="*")
    args = ap.parse_args()

    paths = args.samples or sorted(glob.glob(DEFAULT_SAMPLES))
    templates = load_templates(paths)
    if not templates:
        sys.exit("make_eve: no usable sample lines")
    rng = random.Random(args.seed)
    order = list(range(len(templates)))
    rng.shuffle(order)
    sids = [2000000 + rng.randrange(1, 900000) for _ in range(max(1, args.sids))]

    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")
    json_id = str(args.json_id)
    eve = open(args.eve + ".part", "wb")
    tsv = open(args.tsv + ".part", "wb") if args.tsv else None
    total = 0
    alerts = 0
    offsets = {}
    for i in range(args.lines):
        tmpl, offset = templates[order[i % len(order)]]
        obj = dict(tmpl)
        instant = BASE + datetime.timedelta(microseconds=i * 1000 + rng.randrange(1000))
        if offset not in offsets:
            sign = -1 if offset[0] == "-" else 1
            offsets[offset] = datetime.timezone(
                sign * datetime.timedelta(hours=int(offset[1:3]), minutes=int(offset[3:5])))
        local = instant.astimezone(offsets[offset])
        obj["timestamp"] = local.strftime("%Y-%m-%dT%H:%M:%S.%f") + offset
        flow = None
        if "flow_id" in obj:
            flow = 1 + rng.randrange(2**52)
            obj["flow_id"] = flow
        sid = 0
        alert = obj.get("alert")
        if isinstance(alert, dict):
            alert = dict(alert)
            sid = sids[rng.randrange(len(sids))]
            alert["signature_id"] = sid
            obj["alert"] = alert
            alerts += 1
        line = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
        data = line.encode("utf-8")
        eve.write(data)
        eve.write(b"\n")
        total += len(data) + 1
        if tsv:
            row = [
                json_id, created, created,
                tsv_text(obj, "in_iface"),
                instant.strftime("%Y-%m-%d %H:%M:%S.%f"),
                str(flow) if flow else "\\N",
                tsv_text(obj, "event_type"),
                tsv_text(obj, "src_ip"),
                tsv_port(obj, "src_port"),
                tsv_text(obj, "dest_ip"),
                tsv_port(obj, "dest_port"),
                tsv_text(obj, "proto"),
                str(sid),
                tsv_escape(line),
            ]
            tsv.write("\t".join(row).encode("utf-8"))
            tsv.write(b"\n")
    eve.close()
    os.replace(args.eve + ".part", args.eve)
    if tsv:
        tsv.close()
        os.replace(args.tsv + ".part", args.tsv)
    print("make_eve: %d lines, %d bytes (%.0f bytes/line), %d alert lines, %d templates"
          % (args.lines, total, total / max(1, args.lines), alerts, len(templates)))


if __name__ == "__main__":
    main()
