#!/usr/bin/env python3
"""Times a batch (--out-dir with --jobs) against the same recordings repaired by single runs
one after another, side by side. Target: the batch takes at most 0.6 of the time of the
single runs (median of per-round ratios), on a machine of 2 cores with --jobs 2.

Sources: one real AC-3 stream encoded by ffmpeg from generated audio (5.1, 48 kHz, 448
kbit/s, about --size MB), copied --count times, each copy damaged differently (ten 2,016-byte
stretches removed, ten zeroed), so every run writes a target.

Each round runs both ways once, in a new random order, with that way's targets deleted, the
other way's written back to the disk (sync) and every source read again into the page cache
first, so both see the same machine state. The single
runs are the same command line a shell loop would give, one process after another; the batch
is one tolvane-cli --out-dir over the folder. After the first round the targets of both ways
are compared byte for byte.

    bench/batch_vs_single.py --cli build/cli/tolvane-cli [--precise] [--count 40] [--size 50]
        [--jobs 2] [--rounds 5] [--work /tmp/tolvane-batch-bench]

Run it on demand, never from the tests; it needs ffmpeg and about count x size x 2 MB of free
disk.
"""
import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

TARGET_RATIO = 0.6
KBITS = 448


def encode(path, megabytes):
    if os.path.exists(path):
        return
    seconds = int(megabytes * 1e6 * 8 / (KBITS * 1000))
    subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-f", "lavfi", "-i",
         f"anoisesrc=color=pink:sample_rate=48000:duration={seconds}:amplitude=0.2",
         "-filter_complex", "[0][1]amix=inputs=2,pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0",
         "-c:a", "ac3", "-b:a", f"{KBITS}k", "-f", "ac3", "-y", path + ".tmp"], check=True)
    os.rename(path + ".tmp", path)


def damaged(data, seed):
    """Ten 2,016-byte stretches removed and ten zeroed, at places the seed picks."""
    data = bytearray(data)
    rng = random.Random(seed)
    places = sorted(rng.sample(range(100_000, len(data) - 100_000), 20), reverse=True)
    for i, p in enumerate(places):
        if i % 2:
            del data[p:p + 2016]
        else:
            data[p:p + 2016] = bytes(2016)
    return bytes(data)


def warm(folder):
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            while f.read(1 << 24):
                pass


def timed(cmds):
    start = time.perf_counter()
    for cmd in cmds:
        code = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode
        if code != 0:
            sys.exit(f"failed ({code}): {' '.join(cmd)}")
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--size", type=float, default=50, help="MB per recording")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="/tmp/tolvane-batch-bench")
    parser.add_argument("--library", default=os.getcwd())
    parser.add_argument("--precise", action="store_true", help="repair on the precise rules")
    args = parser.parse_args()

    cli = os.path.abspath(args.cli)
    work = args.work
    sources = os.path.join(work, "in")
    os.makedirs(sources, exist_ok=True)
    clean = os.path.join(work, f"clean_{args.size:g}MB.ac3")
    encode(clean, args.size)
    data = open(clean, "rb").read()
    names = []
    for i in range(args.count):
        name = f"rec{i:03d}.ac3"
        names.append(name)
        path = os.path.join(sources, name)
        if not os.path.exists(path):
            with open(path + ".tmp", "wb") as f:
                f.write(damaged(data, i + 1))
            os.rename(path + ".tmp", path)
    for extra in set(os.listdir(sources)) - set(names):
        os.remove(os.path.join(sources, extra))

    single_out = os.path.join(work, "single")
    batch_out = os.path.join(work, "batch")
    rules = ["--precise"] if args.precise else []
    singles = [[cli, "--yes", "--library", args.library] + rules +
               [os.path.join(sources, n), os.path.join(single_out, n.replace(".ac3", "_fix.ac3"))]
               for n in names]
    batch = [[cli, "--yes", "--library", args.library] + rules +
             ["--jobs", str(args.jobs), "--out-dir", batch_out, sources]]

    ratios, single_times, batch_times = [], [], []
    for round_number in range(args.rounds):
        times = {}
        order = ["single", "batch"]
        random.shuffle(order)
        for what in order:
            folder = single_out if what == "single" else batch_out
            shutil.rmtree(folder, ignore_errors=True)
            if what == "single":
                os.makedirs(single_out)
            # The targets of the run before are written back now, not during this one.
            os.sync()
            warm(sources)
            times[what] = timed(singles if what == "single" else batch)
        if round_number == 0:
            for n in names:
                fixed = n.replace(".ac3", "_fix.ac3")
                if not filecmp.cmp(os.path.join(single_out, fixed), os.path.join(batch_out, fixed),
                                   shallow=False):
                    sys.exit(f"{fixed}: the batch's target differs from the single run's")
        single_times.append(times["single"])
        batch_times.append(times["batch"])
        ratios.append(times["batch"] / times["single"])
        print(f"round {round_number + 1}: single runs {times['single']:.2f} s, "
              f"batch {times['batch']:.2f} s, ratio {ratios[-1]:.3f}", flush=True)
    for folder in (single_out, batch_out):
        shutil.rmtree(folder, ignore_errors=True)
    ratio = statistics.median(ratios)
    print(f"{'precise' if args.precise else 'default'} rules, {args.count} recordings of "
          f"{os.path.getsize(clean) / 1e6:.1f} MB, {os.cpu_count()} cores, --jobs {args.jobs}, {args.rounds} rounds: single runs median "
          f"{statistics.median(single_times):.2f} s, batch median "
          f"{statistics.median(batch_times):.2f} s; median ratio {ratio:.3f} (target at most "
          f"{TARGET_RATIO}: {'met' if ratio <= TARGET_RATIO else 'not met'})")


if __name__ == "__main__":
    main()
