"""Side-by-side timing for the benchmark scripts.

Absolute times are noisy on shared machines, so every figure is a ratio of
two callables measured in the same run, interleaved, best of several rounds."""

import timeit


def best_time(function, number, repeat):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


def ratio(ours, reference, *, number=10000, repeat=7):
    """Best time of `ours` over best time of `reference`, measured alternately."""
    ours_best = reference_best = float("inf")
    for _ in range(repeat):
        ours_best = min(ours_best, best_time(ours, number, 1))
        reference_best = min(reference_best, best_time(reference, number, 1))
    return ours_best / reference_best, ours_best, reference_best


def print_table(title, rows):
    """rows: (label, ratio, ours_seconds, reference_seconds)"""
    print(title)
    print(f"{'case':<44} {'ratio':>7} {'ours (us)':>11} {'reference (us)':>15}")
    for label, r, ours, reference in rows:
        print(f"{label:<44} {r:>7.2f} {ours * 1e6:>11.3f} {reference * 1e6:>15.3f}")
