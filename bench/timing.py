"""Timing shared by the benchmarks that run several sides of one measurement."""

import statistics
import time


def medians(sides, repetitions):
    """The median time of each side, the sides run in turn each repetition so load hits them alike."""
    times = [[] for _ in sides]
    for _ in range(repetitions):
        for run, spent in zip(sides, times):
            start = time.perf_counter()
            run()
            spent.append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]
