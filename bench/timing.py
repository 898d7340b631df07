"""Side-by-side timing for the benchmark scripts.

Each row pairs two callables that do the same work, ours and a reference.
Absolute times are noisy on a shared machine, so a row's figure is a ratio:
every round measures both sides back to back (the order alternating from
round to round), in CPU time of the whole process (worker threads included),
and gives one ratio; the row reports the median of those ratios with their
spread (quartiles and range), next to each side's median time."""

import gc
import statistics
import time


def cpu_time(function, number):
    """CPU seconds of one call of `function`, averaged over `number` calls,
    with the collector paused as timeit does."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        start = time.process_time()
        for _ in range(number):
            function()
        return (time.process_time() - start) / number
    finally:
        if collecting:
            gc.enable()


class Row:
    """One benchmark row: the paired samples (ours, reference) in seconds."""

    def __init__(self, label, samples, target=None):
        self.label = label
        self.samples = samples
        self.target = target

    @property
    def ratios(self):
        return [ours / reference for ours, reference in self.samples]

    @property
    def ratio(self):
        return statistics.median(self.ratios)

    @property
    def quartiles(self):
        ratios = self.ratios
        if len(ratios) < 2:
            return ratios[0], ratios[0]
        q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
        return q1, q3

    @property
    def ours(self):
        return statistics.median(ours for ours, _ in self.samples)

    @property
    def reference(self):
        return statistics.median(reference for _, reference in self.samples)


def paired(label, ours, reference, *, number, rounds=31, target=None):
    """A row of `rounds` interleaved rounds of `number` calls of each side,
    after one round of each that is not counted."""
    cpu_time(ours, number)
    cpu_time(reference, number)
    samples = []
    for round_ in range(rounds):
        if round_ % 2:
            theirs = cpu_time(reference, number)
            mine = cpu_time(ours, number)
        else:
            mine = cpu_time(ours, number)
            theirs = cpu_time(reference, number)
        samples.append((mine, theirs))
    return Row(label, samples, target)


def print_table(title, rows, reference_name="reference"):
    """The rows as a table: median ratio ours/reference, its quartiles and
    range over the rounds, the target where there is one, and each side's
    median CPU time per call."""
    print(title)
    print(f"{'case':<52} {'target':>6} {'ratio':>6} {'quartiles':>11} {'range':>11}"
          f" {'ours (us)':>10} {reference_name + ' (us)':>16}")
    for row in rows:
        q1, q3 = row.quartiles
        ratios = row.ratios
        target = f"{row.target:.1f}" if row.target is not None else "-"
        print(f"{row.label:<52} {target:>6} {row.ratio:>6.2f} {q1:>5.2f}-{q3:<5.2f} "
              f"{min(ratios):>5.2f}-{max(ratios):<5.2f} {row.ours * 1e6:>10.3f} {row.reference * 1e6:>16.3f}")
    print()
