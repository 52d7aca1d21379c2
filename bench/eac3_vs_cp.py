#!/usr/bin/env python3
"""Times the precise repair of a 200 MB E-AC-3 stream against cp of the same file, with the
precise repair of an AC-3 stream of the same size beside it (target: E-AC-3 at most 2 times as
long as cp, median of per-round ratios).

Sources: one minute of 5.1 E-AC-3 at 640 kbit/s from ffmpeg's eac3 encoder (a tone under pink
noise), repeated end to end to about 200 MB, damaged by removing forty 2,016-byte stretches,
zeroing forty more and one of 300,000 bytes; and the same for AC-3 at 640 kbit/s. Each round
runs cp and both repairs once each, in a new random order, with the output deleted and the
source read into the page cache before each run.

    bench/eac3_vs_cp.py --cli build/cli/tolvane-cli [--rounds 11] [--work /tmp/tolvane-eac3]

Run it on demand, never from the tests; it needs ffmpeg and about 1 GB of free disk.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
from timing import timed, warm  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_RATIO = 2.0
SIZE = 200_000_000


def encode(path, codec):
    if os.path.exists(path):
        return
    minute = path + ".minute"
    subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-y",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60",
         "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=48000:duration=60:amplitude=0.2",
         "-filter_complex", "[0][1]amix=inputs=2,pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0",
         "-c:a", codec, "-b:a", "640k", "-f", codec, minute], check=True)
    with open(minute, "rb") as f:
        one = f.read()
    data = bytearray(one * (SIZE // len(one) + 1))
    rng = random.Random(1)
    places = sorted(rng.sample(range(1_000_000, len(data) - 1_000_000), 81), reverse=True)
    for i, p in enumerate(places):
        if i == 0:
            data[p:p + 300_000] = bytes(300_000)
        elif i % 2:
            del data[p:p + 2016]
        else:
            data[p:p + 2016] = bytes(2016)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)
    os.remove(minute)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--work", default="/tmp/tolvane-eac3-bench")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    sources = {"E-AC-3": os.path.join(args.work, "damaged.eac3"),
               "AC-3": os.path.join(args.work, "damaged.ac3")}
    encode(sources["E-AC-3"], "eac3")
    encode(sources["AC-3"], "ac3")
    out = os.path.join(args.work, "out")
    times = {"cp E-AC-3": [], "cp AC-3": [], "precise E-AC-3": [], "precise AC-3": []}
    for _ in range(args.rounds):
        runs = list(times)
        random.shuffle(runs)
        for what in runs:
            kind, codec = what.split(" ")
            source = sources[codec]
            if os.path.exists(out):
                os.remove(out)
            warm(source)
            cmd = (["cp", source, out] if kind == "cp" else
                   [args.cli, "--precise", "--yes", "--library", ROOT, source, out])
            times[what].append(timed(cmd))
    os.remove(out)
    print(f"{args.rounds} rounds, sources {os.path.getsize(sources['E-AC-3']):,} and "
          f"{os.path.getsize(sources['AC-3']):,} bytes; median seconds:")
    for what, t in times.items():
        print(f"  {what:15} {statistics.median(t):.3f}")
    for codec in ("E-AC-3", "AC-3"):
        ratios = [r / c for r, c in zip(times[f"precise {codec}"], times[f"cp {codec}"])]
        print(f"  precise {codec} / cp: {statistics.median(ratios):.2f} (median of rounds)")
    ratio = statistics.median(
        r / c for r, c in zip(times["precise E-AC-3"], times["cp E-AC-3"]))
    print(f"E-AC-3 target: at most {TARGET_RATIO} x cp: {'met' if ratio <= TARGET_RATIO else 'MISSED'}")
    return 0 if ratio <= TARGET_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())
