#!/usr/bin/env python3
"""Times the repair of the AC-3 track of a damaged 1 GB MPEG transport stream against cp of
the same file, and measures the repair's peak resident memory, each against its target: at
most as long as cp (median of per-round ratios), and below 64 MB.

The source: seven minutes of MPEG-2 video (720x576, 25 frames a second, 18 Mbit/s of noisy
test pattern) and 5.1 AC-3 at 448 kbit/s (a tone under pink noise), muxed by ffmpeg into one
transport stream of about 1 GB, then damaged as a bad reception damages it: thirty bursts of 1
to 30 packets of the audio PID lost (ten of them from a packet that holds a PES header), twenty
bursts of 1 to 40 packets of any PID lost, and ten of 1 to 20 packets zero-filled. The repair
reads all of it and writes only the audio track; cp reads and writes all of it.

Each round runs cp and the repair once each, in a new random order, with the output deleted
and the source read into the page cache before each run. Every repair must give the clean
track's frame count (ffmpeg's copy of the undamaged track is the reference). Last, the peak
memory of the worst case for it: the clean stream with a packet of the audio lost early and no
timestamp after the loss, so that the frames after it wait for one.

    bench/container_vs_cp.py --cli build-release/cli/tolvane-cli [--rounds 11]
        [--work /tmp/tolvane-ts-bench] [--mkv]

With --mkv the repair writes the whole recording in Matroska (out.mkv), which reads and
writes all of the file as dd does: it is timed against dd bs=512K of the same file, each
round in a new random order, with a target of at most 2 x dd, and its peak memory below 64 MB.

Run it on demand, never from the tests; it needs ffmpeg, GNU time (/usr/bin/time) and about
4 GB of free disk.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
from timing import Measured, dd, interleaved, peak_memory, timed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKET = 188
SECONDS = 430  # about 1 GB at these rates
FRAME = 1792  # bytes of one 448 kbit/s frame at 48 kHz
TARGET_RATIO = 1.0
TARGET_RSS_MB = 64
TARGET_MKV_RATIO = 2.0


def encode(path):
    if os.path.exists(path):
        return
    d = f"duration={SECONDS}"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size=720x576:rate=25:{d}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:{d}",
         "-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate=48000:amplitude=0.2:{d}",
         "-filter_complex", "[1][2]amix=inputs=2,pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0[a];"
                            "[0]noise=alls=20:allf=t[v]",
         "-map", "[v]", "-map", "[a]",
         "-c:v", "mpeg2video", "-b:v", "18M", "-maxrate", "18M", "-bufsize", "9M",
         "-c:a", "ac3", "-b:a", "448k", "-f", "mpegts", path + ".tmp"], check=True)
    os.rename(path + ".tmp", path)


def packets(path):
    """Yields (index, packet) over a transport stream, reading it in large pieces."""
    index = 0
    with open(path, "rb") as f:
        while chunk := f.read(PACKET * 50_000):
            for at in range(0, len(chunk), PACKET):
                yield index, chunk[at:at + PACKET]
                index += 1


def pid_of(pkt):
    return ((pkt[1] & 0x1F) << 8) | pkt[2] if len(pkt) > 3 else -1


def opens_ac3_pes(pkt):
    """Whether the packet opens a PES packet of private stream 1, as ffmpeg muxes AC-3."""
    if len(pkt) <= 12 or not pkt[1] & 0x40:
        return False
    at = 4 + (1 + pkt[4] if pkt[3] & 0x20 else 0)
    return pkt[at:at + 4] == b"\x00\x00\x01\xbd"


def audio_packets(path):
    """The indices of the AC-3 track's packets (the PID whose PES is stream 0xBD) and which of
    them start a PES."""
    audio_pid, indices, starts = None, [], set()
    for i, pkt in packets(path):
        pid = pid_of(pkt)
        if audio_pid is None and opens_ac3_pes(pkt):
            audio_pid = pid
        if pid == audio_pid:
            indices.append(i)
            if pkt[1] & 0x40:
                starts.add(i)
    return indices, starts


def rewrite(clean, path, change):
    """Writes path as clean packet by packet, each as change(index, packet) gives it (None:
    lost)."""
    with open(path + ".tmp", "wb") as out:
        kept = []
        for i, pkt in packets(clean):
            pkt = change(i, pkt)
            if pkt is not None:
                kept.append(pkt)
            if len(kept) >= 50_000:
                out.write(b"".join(kept))
                kept.clear()
        out.write(b"".join(kept))
    os.rename(path + ".tmp", path)


def damage(clean, path):
    if os.path.exists(path):
        return
    audio, starts = audio_packets(clean)
    total = os.path.getsize(clean) // PACKET
    rng = random.Random(1)
    lost, zeroed = set(), set()
    for burst in range(30):
        k = rng.randrange(len(audio) - 40)
        if burst < 10:
            while audio[k] not in starts:
                k += 1
        lost.update(audio[k:k + rng.randint(1, 30)])
    for _ in range(20):
        first = rng.randrange(total - 40)
        lost.update(range(first, first + rng.randint(1, 40)))
    for _ in range(10):
        first = rng.randrange(total - 20)
        zeroed.update(range(first, first + rng.randint(1, 20)))
    rewrite(clean, path,
            lambda i, pkt: bytes(PACKET) if i in zeroed else None if i in lost else pkt)


def recordings(work):
    """The clean recording and its damaged copy in work, each made once and kept there."""
    os.makedirs(work, exist_ok=True)
    clean = os.path.join(work, "clean.ts")
    source = os.path.join(work, "damaged.ts")
    encode(clean)
    damage(clean, source)
    return clean, source


def undated(clean, path):
    """The clean stream with a packet of the audio PID lost inside its 51st PES packet, and no
    timestamp on that PES packet or any after it: the frames after the loss wait for a
    timestamp that never comes, the most the repair ever holds."""
    if os.path.exists(path):
        return
    audio, starts = audio_packets(clean)
    lose = audio[audio.index(sorted(starts)[50]) + 1]
    later = set(sorted(starts)[50:])

    def change(i, pkt):
        if i == lose:
            return None
        if i in later:
            at = 4 + (1 + pkt[4] if pkt[3] & 0x20 else 0)
            pkt = bytearray(pkt)
            pkt[at + 7] &= 0x3F  # PTS_DTS_flags: none
        return bytes(pkt)
    rewrite(clean, path, change)


def track_frames(clean, work):
    """The undamaged track's frame count, from ffmpeg's copy of it."""
    copy = os.path.join(work, "track.ac3")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clean, "-map", "0:a:0",
                    "-c", "copy", "-f", "ac3", copy], check=True)
    frames = os.path.getsize(copy) // FRAME
    os.remove(copy)
    return frames


def matroska(args):
    """The recording in Matroska against dd of the file: both read and write all of it."""
    clean, source = recordings(args.work)
    out = os.path.join(args.work, "out.mkv")
    report = os.path.join(args.work, "rss")

    def check():
        if os.path.getsize(out) < os.path.getsize(source) // 2:
            sys.exit(f"the recording has only {os.path.getsize(out)} bytes")
    mkv = Measured([os.path.abspath(args.cli), "--yes", "--library", ROOT, source, out], report,
                   check)
    times = interleaved(args.rounds, {"dd": lambda: dd(source, out), "mkv": mkv}, source, out)
    os.remove(out)
    os.remove(report)
    ratio = statistics.median(m / d for m, d in zip(times["mkv"], times["dd"]))
    rss_mb = mkv.peak_kb / 1024
    print(f"{args.rounds} rounds, source {os.path.getsize(source):,} bytes; median seconds: "
          f"dd bs=512K {statistics.median(times['dd']):.3f}, "
          f"Matroska {statistics.median(times['mkv']):.3f}")
    print(f"Matroska / dd: {ratio:.2f} (median of rounds; target at most {TARGET_MKV_RATIO}: "
          f"{'met' if ratio <= TARGET_MKV_RATIO else 'MISSED'})")
    print(f"peak resident memory of the Matroska output: {rss_mb:.1f} MB (target below "
          f"{TARGET_RSS_MB} MB: {'met' if rss_mb < TARGET_RSS_MB else 'MISSED'})")
    return 0 if ratio <= TARGET_MKV_RATIO and rss_mb < TARGET_RSS_MB else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--work", default="/tmp/tolvane-ts-bench")
    ap.add_argument("--mkv", action="store_true")
    args = ap.parse_args()
    if args.mkv:
        return matroska(args)
    clean, source = recordings(args.work)
    expected = track_frames(clean, args.work)
    out = os.path.join(args.work, "out")
    report = os.path.join(args.work, "rss")

    def check():
        if os.path.getsize(out) // FRAME != expected or os.path.getsize(out) % FRAME:
            sys.exit(f"the repair has {os.path.getsize(out)} bytes, "
                     f"{expected} frames of {FRAME} expected")
    repair = Measured([os.path.abspath(args.cli), "--yes", "--library", ROOT, source, out],
                      report, check)
    times = interleaved(args.rounds, {"cp": lambda: timed(["cp", source, out]),
                                      "repair": repair}, source, out)
    os.remove(out)
    os.remove(report)
    ratio = statistics.median(r / c for r, c in zip(times["repair"], times["cp"]))
    rss_mb = repair.peak_kb / 1024
    print(f"{args.rounds} rounds, source {os.path.getsize(source):,} bytes, "
          f"track {expected} frames; median seconds: cp {statistics.median(times['cp']):.3f}, "
          f"repair {statistics.median(times['repair']):.3f}")
    print(f"repair / cp: {ratio:.2f} (median of rounds; target at most {TARGET_RATIO}: "
          f"{'met' if ratio <= TARGET_RATIO else 'MISSED'})")
    print(f"peak resident memory of the repair: {rss_mb:.1f} MB (target below {TARGET_RSS_MB} "
          f"MB: {'met' if rss_mb < TARGET_RSS_MB else 'MISSED'})")
    waiting = os.path.join(args.work, "undated.ts")
    undated(clean, waiting)
    worst = peak_memory([os.path.abspath(args.cli), "--yes", "--library", ROOT, waiting, out],
                        waiting, out, report)
    print(f"peak resident memory with the frames after a loss never dated: {worst:.1f} MB "
          f"(target below {TARGET_RSS_MB} MB: {'met' if worst < TARGET_RSS_MB else 'MISSED'})")
    return 0 if ratio <= TARGET_RATIO and max(rss_mb, worst) < TARGET_RSS_MB else 1


if __name__ == "__main__":
    sys.exit(main())
