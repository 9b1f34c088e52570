"""TaskScheduler against concurrent.futures.ThreadPoolExecutor, same worker count.

Measures, for N trivial callables: submissions per second (the submit loop alone) and
completed callables per second (first submit to last completion).

Run: PYTHONPATH=python /usr/bin/python3 bench/scheduler_bench.py [--tasks N] [--workers W]
"""

import argparse
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from quarn._quarn_engine import TaskScheduler  # noqa: E402


def trivial(x):
    return x


def quarn_round(n, workers):
    s = TaskScheduler(workers)
    submit = s.submit
    args = (1,)
    start = time.perf_counter()
    for _ in range(n):
        submit(trivial, args)
    submitted = time.perf_counter()
    while s.stats()["tasks_completed"] < n:
        time.sleep(0.0005)
    done = time.perf_counter()
    s.shutdown()
    return submitted - start, done - start


def pool_round(n, workers):
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        submit = pool.submit
        start = time.perf_counter()
        futures = [submit(trivial, 1) for _ in range(n)]
        submitted = time.perf_counter()
        concurrent.futures.wait(futures)
        done = time.perf_counter()
    return submitted - start, done - start


def best(fn, n, workers, rounds):
    results = [fn(n, workers) for _ in range(rounds)]
    return min(r[0] for r in results), min(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    q_submit, q_done = best(quarn_round, args.tasks, args.workers, args.rounds)
    p_submit, p_done = best(pool_round, args.tasks, args.workers, args.rounds)
    n = args.tasks
    print(f"{n} trivial callables, {args.workers} workers, best of {args.rounds}")
    print(f"TaskScheduler      submit: {n / q_submit:12,.0f}/s  complete: {n / q_done:12,.0f}/s")
    print(f"ThreadPoolExecutor submit: {n / p_submit:12,.0f}/s  complete: {n / p_done:12,.0f}/s")
    print(f"ratio (TaskScheduler / ThreadPoolExecutor): submit {p_submit / q_submit:.2f}, "
          f"complete {p_done / q_done:.2f}")


if __name__ == "__main__":
    main()
