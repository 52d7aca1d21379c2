"""What the benchmarks that time a command against cp share: the page cache made warm for a
source before each run, and a run's wall time (with GNU time's peak resident memory where
asked)."""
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
