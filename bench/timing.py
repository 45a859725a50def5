"""Timing shared by the benchmarks that run several sides of one measurement."""

import statistics
import time


def medians(sides, repetitions):
    """The median time of each side, the sides run in turn each repetition so load hits them alike;
    every other repetition runs them in the reverse order, so that what one side leaves behind
    (garbage, caches, a busy core) does not always fall on the same next side."""
    times = [[] for _ in sides]
    for r in range(repetitions):
        order = list(zip(sides, times))
        for run, spent in order if r % 2 == 0 else reversed(order):
            start = time.perf_counter()
            run()
            spent.append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def least_cpu(run, repetitions):
    """The least CPU time of the process over `repetitions` calls of `run`: time the scheduler gave
    to others is not in it, so on a busy machine it stays near the pace of an idle one."""
    best = float("inf")
    for _ in range(repetitions):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best
