#!/usr/bin/env python3
"""Times the repair of a damaged 1 GB MPEG transport stream written as the repaired recording
(TARGET ending in .ts: every byte read, every packet written) against `dd bs=512K` and `cp` of
the same file, and measures its peak resident memory, each against its target: at most 1.2 x
dd (median of per-round ratios; dd reads and writes the whole file too, so it is the floor),
below 64 MB.

The source is container_vs_cp.py's: seven minutes of MPEG-2 video and 5.1 AC-3 at 448 kbit/s
muxed by ffmpeg, damaged by lost bursts of the audio PID and of any PID and zero-filled
packets. Each round runs dd, cp and the repair once each, in a new random order, with the
output deleted and the source read into the page cache before each run. Every repair must hold
the clean track's frame count (ffprobe's audio packets) and every packet of another PID of the
source. Last, the peak memory of the worst case: the clean stream with a packet of the audio
lost early and no timestamp after it, so that the frames after the loss, and the packets
around them, wait for one.

    bench/recording_vs_dd.py --cli build-release/cli/tolvane-cli [--rounds 11]
        [--work /tmp/tolvane-ts-bench]

Run it on demand, never from the tests; it needs ffmpeg, GNU time (/usr/bin/time) and about
5 GB of free disk.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
from container_vs_cp import (ROOT, opens_ac3_pes, packets, pid_of, recordings,  # noqa: E402
                             undated)
from timing import Measured, dd, interleaved, peak_memory, timed  # noqa: E402

TARGET_RATIO = 1.2
TARGET_RSS_MB = 64


def audio_packets(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "packet=pts", "-of", "json", "-show_packets", path],
                       capture_output=True, text=True, check=True)
    return len(json.loads(r.stdout)["packets"])


def other_packets_equal(source, target):
    """Whether every packet that is not the audio PID's comes out as it went in, in order."""
    def others(path):
        audio = None
        for _, pkt in packets(path):
            if audio is None and opens_ac3_pes(pkt):
                audio = pid_of(pkt)
            if pid_of(pkt) != audio:
                yield pkt
    return all(a == b for a, b in zip(others(source), others(target), strict=True))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--work", default="/tmp/tolvane-ts-bench")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    clean, source = recordings(args.work)
    expected = audio_packets(clean)
    out = os.path.join(args.work, "out.ts")
    report = os.path.join(args.work, "rss")
    checked = False

    def check():
        nonlocal checked
        if not checked:
            # Once: the repair's output, before another run of the round replaces it.
            got = audio_packets(out)
            if got != expected:
                sys.exit(f"the repaired recording has {got} audio packets, {expected} expected")
            if not other_packets_equal(source, out):
                sys.exit("the repaired recording's other packets are not the source's")
            checked = True
    repair = Measured([cli, "--yes", "--library", ROOT, source, out], report, check)
    times = interleaved(args.rounds, {"dd": lambda: dd(source, out),
                                      "cp": lambda: timed(["cp", source, out]),
                                      "repair": repair}, source, out)
    os.remove(out)
    os.remove(report)
    ratio = statistics.median(r / d for r, d in zip(times["repair"], times["dd"]))
    rss_mb = repair.peak_kb / 1024
    print(f"{args.rounds} rounds, source {os.path.getsize(source):,} bytes, track {expected} "
          f"frames; median seconds: dd {statistics.median(times['dd']):.3f}, "
          f"cp {statistics.median(times['cp']):.3f}, "
          f"repair {statistics.median(times['repair']):.3f}")
    print(f"repair / dd: {ratio:.2f} (median of rounds; target at most {TARGET_RATIO}: "
          f"{'met' if ratio <= TARGET_RATIO else 'MISSED'})")
    print(f"peak resident memory of the repair: {rss_mb:.1f} MB (target below {TARGET_RSS_MB} "
          f"MB: {'met' if rss_mb < TARGET_RSS_MB else 'MISSED'})")
    waiting = os.path.join(args.work, "undated.ts")
    undated(clean, waiting)
    worst = peak_memory([cli, "--yes", "--library", ROOT, waiting, out], waiting, out, report)
    print(f"peak resident memory with the frames after a loss never dated: {worst:.1f} MB "
          f"(target below {TARGET_RSS_MB} MB: {'met' if worst < TARGET_RSS_MB else 'MISSED'})")
    return 0 if ratio <= TARGET_RATIO and max(rss_mb, worst) < TARGET_RSS_MB else 1


if __name__ == "__main__":
    sys.exit(main())
