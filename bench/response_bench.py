#!/usr/bin/python3
"""Render time of quarn.QuarnJSONResponse against Starlette's JSONResponse, in-process.

    /usr/bin/python3 bench/response_bench.py [--repeat 5]

Needs the built module (scripts/build.sh release). Each payload is rendered by both classes
(`render` alone, best of --repeat timed loops) and by FastAPI's jsonable_encoder, which a
route's return value passes through before either class renders it: the share the
renderer has in a route's work. Prints a markdown table with the date and machine.
"""

import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

from fastapi.encoders import jsonable_encoder  # noqa: E402
from starlette.responses import JSONResponse  # noqa: E402

from quarn.responses import QuarnJSONResponse  # noqa: E402

RECORD = {"id": 123, "name": "Widget número 5", "price": 19.99, "tags": ["a", "b", "c"],
          "in_stock": True, "owner": "bob", "ratio": 0.123456789}

PAYLOADS = {
    "small: {\"hello\": \"world\"}": {"hello": "world"},
    "100 records": [dict(RECORD, id=i) for i in range(100)],
    "100 records, a None in each": [dict(RECORD, id=i, owner=None) for i in range(100)],
    "1000 floats": [i / 7 for i in range(1000)],
    "1000 strings of 40 chars": ["é" + "x" * 38 + str(i % 10) for i in range(1000)],
    "100 records keyed by int (falls back)": {i: dict(RECORD, id=i) for i in range(100)},
}


def best(fn, repeat):
    n, elapsed = 1, 0.0
    while elapsed < 0.05:  # loops of at least 50 ms
        n *= 2
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        runs.append((time.perf_counter() - start) / n)
    return min(runs) * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.uname().nodename}, {os.cpu_count()} cores "
          f"({os.uname().machine}), best of {args.repeat}, microseconds per render")
    print()
    print("| payload | JSONResponse | QuarnJSONResponse | ratio | jsonable_encoder |")
    print("|---|---|---|---|---|")
    for name, content in PAYLOADS.items():
        ours, theirs = QuarnJSONResponse(content), JSONResponse(content)
        assert ours.body == theirs.body
        starlette = best(lambda: theirs.render(content), args.repeat)
        quarn = best(lambda: ours.render(content), args.repeat)
        encoder = best(lambda: jsonable_encoder(content), args.repeat)
        print(f"| {name} | {starlette:.2f} | {quarn:.2f} | {starlette / quarn:.2f} | {encoder:.1f} |")


if __name__ == "__main__":
    main()
