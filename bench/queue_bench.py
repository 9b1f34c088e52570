"""NativeQueue enqueue -> dequeue -> complete cycles against queue.PriorityQueue put/get.

Run: PYTHONPATH=python /usr/bin/python3 bench/queue_bench.py [--cycles N] [--rounds R]
"""

import argparse
import os
import queue
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from quarn._quarn_engine import NativeQueue  # noqa: E402

PRIORITIES = ["low", "normal", "high", "critical"]
PAYLOAD = b"0123456789abcdef"


def native_cycles(n):
    q = NativeQueue()
    ids = [f"job-{i}" for i in range(n)]
    names = ["default"]
    enqueue, dequeue, complete = q.enqueue, q.dequeue, q.complete
    start = time.perf_counter()
    for i in range(n):
        job_id = ids[i]
        enqueue(job_id, "default", "Bench", PAYLOAD, PRIORITIES[i & 3])
        dequeue(names)
        complete(job_id)
    return time.perf_counter() - start


def priority_queue_cycles(n):
    q = queue.PriorityQueue()
    put, get = q.put, q.get
    start = time.perf_counter()
    for i in range(n):
        # Same work shape: (negated priority, sequence, item) so equal levels stay FIFO.
        put((-(i & 3), i, ("job", PAYLOAD)))
        get()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    best_native = min(native_cycles(args.cycles) for _ in range(args.rounds))
    best_pq = min(priority_queue_cycles(args.cycles) for _ in range(args.rounds))
    native_rate = args.cycles / best_native
    pq_rate = args.cycles / best_pq
    print(f"NativeQueue enqueue+dequeue+complete: {native_rate:,.0f} cycles/s")
    print(f"queue.PriorityQueue put+get:          {pq_rate:,.0f} cycles/s")
    print(f"ratio (NativeQueue / PriorityQueue):  {native_rate / pq_rate:.2f}")


if __name__ == "__main__":
    main()
