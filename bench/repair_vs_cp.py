#!/usr/bin/env python3
"""Times a whole repair with tolvane-cli against cp of the same file, and measures the
repair's peak resident memory on a 1 GB source, each against its target: a repair at most
1.3 times as long as cp, and below 64 MB of resident memory.

The source is a real AC-3 stream encoded by ffmpeg from generated audio (5.1, 48 kHz,
384 kbit/s), then damaged: some 2,016-byte stretches removed, others zeroed, and one long
zeroed stretch. Runs on demand, never from the tests:

    bench/repair_vs_cp.py --cli build/cli/tolvane-cli [--work /tmp/tolvane-bench] [--runs 5]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

FRAME = 1536  # bytes of one 384 kbit/s frame at 48 kHz
MINUTES = 70  # of audio, about 200 MB at 384 kbit/s
TARGET_RATIO = 1.3  # a repair may take at most this many times as long as cp
TARGET_RSS_MB = 64  # peak resident memory of a repair, whatever the source's size


def encode(path, minutes):
    if os.path.exists(path):
        return
    seconds = minutes * 60
    subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate=48000:duration={seconds}:amplitude=0.2",
         "-filter_complex", "[0][1]amix=inputs=2,pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0",
         "-c:a", "ac3", "-b:a", "384k", "-f", "ac3", "-y", path + ".tmp"], check=True)
    os.rename(path + ".tmp", path)


def damage(clean, damaged, copies):
    """Removes forty 2,016-byte stretches, zeroes forty more and one of 300,000 bytes."""
    if os.path.exists(damaged):
        return
    data = bytearray(open(clean, "rb").read()) * copies
    rng = random.Random(1)
    places = sorted(rng.sample(range(FRAME * 10, len(data) - 400_000), 81), reverse=True)
    for i, p in enumerate(places):
        if i == 0:
            data[p:p + 300_000] = bytes(300_000)
        elif i % 2:
            del data[p:p + 2016]
        else:
            data[p:p + 2016] = bytes(2016)
    with open(damaged + ".tmp", "wb") as f:
        f.write(data)
    os.rename(damaged + ".tmp", damaged)


def timed(cmd):
    """Wall time and peak resident kilobytes of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return elapsed, usage.ru_maxrss


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--work", default="/tmp/tolvane-bench")
    ap.add_argument("--library", default=os.getcwd(), help="folder holding silence/")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cli = os.path.abspath(args.cli)

    clean = os.path.join(args.work, "clean.ac3")
    encode(clean, MINUTES)
    small = os.path.join(args.work, "damaged-200m.ac3")
    large = os.path.join(args.work, "damaged-1g.ac3")
    damage(clean, small, 1)
    damage(clean, large, 5)

    target = os.path.join(args.work, "repaired.ac3")
    copy = os.path.join(args.work, "copy.ac3")
    repair = [cli, "--yes", "--library", args.library, small, target]
    warm(small)
    cp_times, repair_times = [], []
    for _ in range(args.runs):  # side by side, so both see the same machine state
        for path in (copy, target):
            if os.path.exists(path):
                os.remove(path)
        # This machine pages out memory it sees as cold, so each command gets a freshly
        # read source rather than one the other command happened to leave behind.
        warm(small)
        cp_times.append(timed(["cp", small, copy])[0])
        warm(small)
        repair_times.append(timed(repair)[0])
    cp_med, repair_med = statistics.median(cp_times), statistics.median(repair_times)
    size_mb = os.path.getsize(small) / 1e6
    print(f"source: {size_mb:.1f} MB, {args.runs} runs each, page cache warm")
    print(f"cp:           median {cp_med:.3f} s  ({', '.join(f'{t:.3f}' for t in cp_times)})")
    print(f"tolvane-cli:  median {repair_med:.3f} s  ({', '.join(f'{t:.3f}' for t in repair_times)})")
    ratio = repair_med / cp_med
    print(f"ratio repair/cp: {ratio:.2f} (target at most {TARGET_RATIO}: "
          f"{'met' if ratio <= TARGET_RATIO else 'not met'})")

    os.remove(copy)
    os.remove(target)
    warm(large)
    _, rss_kb = timed([cli, "--yes", "--library", args.library, large, target])
    rss_mb = rss_kb / 1024
    print(f"peak resident memory, {os.path.getsize(large) / 1e9:.2f} GB source: "
          f"{rss_mb:.1f} MB (target below {TARGET_RSS_MB} MB: "
          f"{'met' if rss_mb < TARGET_RSS_MB else 'not met'})")
    os.remove(target)


if __name__ == "__main__":
    main()
