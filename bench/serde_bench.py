#!/usr/bin/env python3
"""NativeSerde against the usual Python serializers, side by side in one run.

    PYTHONPATH=python /usr/bin/python3 bench/serde_bench.py [--seconds 0.5]

Times serialize and deserialize per format on small (~300 B), medium (~30 KB), large
(~3 MB), numbers-heavy and strings-heavy payloads next to json, orjson (when a build for
this interpreter is found), msgpack, cbor2 and protobuf (json_format with Struct), and
prints each time (CPU time per call, the best of five measurements) with its ratio to the
fastest peer of that format (>1: we are faster).
"""

import argparse
import glob
import json
import os
import platform
import random
import sys
import time

from quarn._quarn_engine import NativeSerde


def find_orjson():
    try:
        import orjson  # noqa: F401
        return orjson
    except ImportError:
        pass
    # A pyenv interpreter of the same version may have it; its wheel is ABI-compatible.
    for site in glob.glob(os.path.expanduser("~/.pyenv/versions/3.11*/lib/python3.11/site-packages")):
        if os.path.isdir(os.path.join(site, "orjson")):
            sys.path.append(site)
            try:
                import orjson
                return orjson
            except ImportError:
                sys.path.remove(site)
    return None


def payloads():
    rnd = random.Random(7)

    def user(i):
        return {"id": i, "name": f"user-{i}", "email": f"user{i}@example.com", "active": i % 2 == 0,
                "score": round(rnd.random() * 100, 3), "tags": ["a", "b", "c"][: i % 4],
                "address": {"city": "Lisbon", "zip": f"{1000 + i}"}}

    return {
        "small": user(1) | {"bio": "x" * 60},
        "medium": {"users": [user(i) for i in range(120)]},
        "large": {"users": [user(i) for i in range(12000)]},
        "numbers": {"values": [rnd.random() * 1e6 for _ in range(5000)], "ints": list(range(-2500, 2500))},
        "strings": {"items": ["".join(rnd.choice("abcdefghij ") for _ in range(40)) for _ in range(3000)]},
    }


def timed(fn, seconds):
    """CPU seconds per call, the best of five measurements of about `seconds` each. Calls
    are timed in batches: reading the CPU clock costs more than a small call."""
    fn()
    batch = 1
    while True:
        start = time.process_time()
        for _ in range(batch):
            fn()
        if time.process_time() - start >= 0.002:
            break
        batch *= 2
    best = float("inf")
    for _ in range(5):
        n, start = 0, time.process_time()
        while True:
            for _ in range(batch):
                fn()
            n += batch
            elapsed = time.process_time() - start
            if elapsed >= seconds:
                break
        best = min(best, elapsed / n)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=0.5, help="time per measurement")
    args = parser.parse_args()

    serde = NativeSerde()
    orjson = find_orjson()
    import cbor2
    import msgpack
    from google.protobuf import json_format, struct_pb2

    def pb_dumps(obj):
        return json_format.ParseDict(obj, struct_pb2.Value()).SerializeToString()

    def pb_loads(data):
        return json_format.MessageToDict(struct_pb2.Value.FromString(data))

    peers = {
        "json": [("json", json.dumps, json.loads)] + ([("orjson", orjson.dumps, orjson.loads)] if orjson else []),
        "msgpack": [("msgpack", msgpack.packb, msgpack.unpackb)],
        "cbor": [("cbor2", cbor2.dumps, cbor2.loads)],
        "protobuf": [("protobuf json_format", pb_dumps, pb_loads)],
    }
    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {platform.node()}, {os.cpu_count()} cores, "
          f"Python {platform.python_version()}, orjson {'found' if orjson else 'missing'}")
    print("| format | payload | size B | op | quarn us | best peer | peer us | quarn speed-up |")
    print("|---|---|---|---|---|---|---|---|")
    for name, obj in payloads().items():
        for fmt, candidates in peers.items():
            ours_bytes = serde.serialize(obj, fmt)
            for op in ("serialize", "deserialize"):
                if op == "serialize":
                    ours = timed(lambda: serde.serialize(obj, fmt), args.seconds)
                    results = [(peer, timed(lambda d=dumps: d(obj), args.seconds)) for peer, dumps, _ in candidates]
                else:
                    ours = timed(lambda: serde.deserialize(ours_bytes, fmt), args.seconds)
                    results = []
                    for peer, dumps, loads in candidates:
                        data = dumps(obj)
                        results.append((peer, timed(lambda l=loads, d=data: l(d), args.seconds)))
                best_peer, best = min(results, key=lambda r: r[1])
                print(f"| {fmt} | {name} | {len(ours_bytes)} | {op} | {ours * 1e6:.1f} | {best_peer} | "
                      f"{best * 1e6:.1f} | {best / ours:.2f} |")


if __name__ == "__main__":
    main()
