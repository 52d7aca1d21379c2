"""What the benchmarks that time a command against cp or dd share: the page cache made warm
for a source before each run, a run's wall time (with GNU time's peak resident memory where
asked), and rounds that run each contender once in a new random order."""
import os
import random
import subprocess
import sys
import time


def warm(path):
    """Reads the file once, so that every run of a round finds it in the page cache."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def timed(cmd, report=None):
    """Wall time of one run, which must succeed; with report, under GNU time writing the peak
    resident kilobytes there."""
    if report:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", report] + cmd
    start = time.perf_counter()
    code = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter() - start
    if code != 0:
        sys.exit(f"failed ({code}): {' '.join(cmd)}")
    return elapsed


def peak_kb(report):
    """The peak resident kilobytes GNU time wrote to report."""
    with open(report) as f:
        return int(f.read().split()[-1])


class Measured:
    """A contender whose peak resident memory counts too: cmd timed under GNU time, the highest
    peak of its runs kept in peak_kb, and check() called after each run to refuse a wrong
    output."""

    def __init__(self, cmd, report, check=lambda: None):
        self.cmd, self.report, self.check, self.peak_kb = cmd, report, check, 0

    def __call__(self):
        seconds = timed(self.cmd, self.report)
        self.peak_kb = max(self.peak_kb, peak_kb(self.report))
        self.check()
        return seconds


def interleaved(rounds, runs, source, out):
    """Each of runs (a name, and a function that runs once and gives its seconds) once a round,
    in a new random order each round, with out deleted and source warm before each run, so that
    no contender is always first after the cache settles. The seconds of each, by name."""
    times = {name: [] for name in runs}
    for _ in range(rounds):
        order = list(runs)
        random.shuffle(order)
        for name in order:
            if os.path.exists(out):
                os.remove(out)
            warm(source)
            times[name].append(runs[name]())
    return times


def dd(source, out):
    """Seconds of dd bs=512K copying source to out: what reads and writes a whole file at least
    costs."""
    return timed(["dd", f"if={source}", f"of={out}", "bs=512K", "status=none"])


def peak_memory(cmd, source, out, report):
    """Peak resident megabytes of one run of cmd, which writes out, on a warm source."""
    if os.path.exists(out):
        os.remove(out)
    warm(source)
    timed(cmd, report)
    kb = peak_kb(report)
    os.remove(report)
    if os.path.exists(out):
        os.remove(out)
    return kb / 1024
