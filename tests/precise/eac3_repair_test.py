#!/usr/bin/env python3
"""End-to-end proof of the precise repair on real E-AC-3 streams: ffmpeg's eac3 encoder makes
them, each is damaged in every way of the table below, tolvane-cli --precise repairs it, and
each repair is judged by ffmpeg's decoder with CRC checks on and frame by frame against the
original.

Usage: eac3_repair_test.py TOLVANE_CLI REPO_ROOT [--only TEXT] [--jobs N] [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

EXIT_SKIP = 77
SECTOR = 2016


class Frame:
    def __init__(self, offset, size, strmtyp, substream, fscod, blocks, acmod, lfeon):
        self.offset, self.size = offset, size
        self.end = offset + size
        self.key = (strmtyp, substream, fscod, blocks, acmod, lfeon)


def split_frames(data):
    """E-AC-3 frames by the size each header gives; raises ValueError where one is missing."""
    frames = []
    pos = 0
    while pos < len(data):
        if data[pos:pos + 2] != b"\x0b\x77" or pos + 6 > len(data):
            raise ValueError(f"no frame at byte {pos}")
        bits = int.from_bytes(data[pos + 2:pos + 6], "big")
        size = ((bits >> 16) & 0x7FF) * 2 + 2
        bsid = (bits >> 3) & 0x1F
        if not 11 <= bsid <= 16 or pos + size > len(data):
            raise ValueError(f"no whole E-AC-3 frame at byte {pos}")
        frames.append(Frame(pos, size, bits >> 30, (bits >> 27) & 7, (bits >> 14) & 3,
                            [1, 2, 3, 6][(bits >> 12) & 3], (bits >> 9) & 7, (bits >> 8) & 1))
        pos += size
    return frames


class Stream:
    def __init__(self, name, rate, layout, bitrate, seconds):
        self.name, self.rate, self.layout = name, rate, layout
        self.bitrate, self.seconds = bitrate, seconds


STREAMS = [
    Stream("48k 5.1 640", 48000, "5.1", 640, 10),
    Stream("48k 5.1 384", 48000, "5.1", 384, 8),
    Stream("48k 2.0 192", 48000, "stereo", 192, 8),
    Stream("44.1k 2.0 192", 44100, "stereo", 192, 8),
    Stream("32k 2.0 128", 32000, "stereo", 128, 8),
]


def encode(stream, path):
    channels = {"stereo": "stereo|FL=c0|FR=0.7*c0",
                "5.1": "5.1|FL=c0|FR=0.9*c0|FC=0.8*c0|LFE=0.5*c0|BL=0.6*c0|BR=0.7*c0"}
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={stream.rate}:"
                              f"duration={stream.seconds}",
         "-f", "lavfi",
         "-i", f"anoisesrc=color=pink:seed=7:amplitude=0.2:sample_rate={stream.rate}:"
               f"duration={stream.seconds}",
         "-filter_complex", f"[0][1]amix=inputs=2,pan={channels[stream.layout]}",
         "-c:a", "eac3", "-b:a", f"{stream.bitrate}k", "-fflags", "+bitexact",
         "-flags:a", "+bitexact", "-f", "eac3", path],
        check=True, stdin=subprocess.DEVNULL)


# Each damage: (name, function(data, frames, rng) -> (damaged bytes, start, end, removed)),
# start and end bounding the original bytes it changed or removed.
def lose(count, fraction, into):
    def damage(data, frames, rng):
        start = frames[int(len(frames) * fraction)].offset + into
        end = start + count * SECTOR
        return data[:start] + data[end:], start, end, count * SECTOR
    return damage


def overwrite(length, fraction, into, random_bytes=False):
    def damage(data, frames, rng):
        start = frames[int(len(frames) * fraction)].offset + into
        fill = bytes(rng.randrange(256) for _ in range(length)) if random_bytes else bytes(length)
        return data[:start] + fill + data[start + length:], start, start + length, 0
    return damage


def flip_bits(fraction, count):
    def damage(data, frames, rng):
        frame = frames[int(len(frames) * fraction)]
        out = bytearray(data)
        for _ in range(count):
            at = rng.randrange(frame.offset + 2, frame.end)
            out[at] ^= 1 << rng.randrange(8)
        return bytes(out), frame.offset + 2, frame.end, 0
    return damage


def first_zeroed(data, frames, rng):
    return bytes(16) + data[16:], 0, 16, 0


def last_cut(data, frames, rng):
    keep = frames[-1].offset + frames[-1].size * 2 // 5
    return data[:keep], keep, len(data), len(data) - keep


def junk(data, frames, rng):
    return data + bytes(rng.randrange(256) for _ in range(1000)), len(data), len(data), 0


DAMAGES = [
    ("1 lost sector", lose(1, 0.2, 100)),
    ("3 lost sectors", lose(3, 0.3, 7)),
    ("13 lost sectors", lose(13, 0.45, 64)),
    ("40 lost sectors", lose(40, 0.15, 1000)),
    ("3,000 zero bytes", overwrite(3000, 0.55, 11)),
    ("40 KB zero", overwrite(40_000, 0.1, 1000)),
    ("5,000 random bytes", overwrite(5000, 0.6, 333, random_bytes=True)),
    ("3 bit flips", flip_bits(0.7, 3)),
    ("first frame zeroed", first_zeroed),
    ("last frame cut", last_cut),
    ("junk after the end", junk),
]


def expected_repair(frames, original, damaged, start, end, removed, kind):
    """(first, consumed, made): the original's frames [0, first) and [first + consumed, end)
    kept, `made` frames written between, as the rules count them. Where all frames have one
    size, the fewest lost sectors that make whole frames; where sizes vary, the frames the
    bytes hold at the most common size."""
    total = len(frames)
    if kind == "junk":
        return total, 0, 0
    sizes = [f.size for f in frames]
    typical = max(set(sizes), key=lambda s: (sizes.count(s), -sizes.index(s)))
    if kind == "cut":
        return total - 1, 1, max(1, (frames[-1].size * 2 // 5) // typical)
    if removed:
        touched = [i for i, f in enumerate(frames) if f.offset < end and f.end > start]
    else:
        touched = [i for i, f in enumerate(frames) if f.offset < end and f.end > start
                   and original[f.offset:f.end] != damaged[f.offset:f.end]]
    stretch = sum(frames[i].size for i in touched) - removed
    if len(set(sizes)) > 1:
        return touched[0], len(touched), max(1, (stretch + typical // 2) // typical)
    for sectors in range(typical):
        if (stretch + sectors * SECTOR) % typical == 0:
            return touched[0], len(touched), (stretch + sectors * SECTOR) // typical
    raise AssertionError("no sector count fits")


def run(cmd, timeout=120):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                              stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(cmd, -1, "", f"did not finish in {timeout} s")


def decoder_errors(path):
    done = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "crccheck",
                "-xerror", "-f", "eac3", "-i", path, "-f", "null", "-"])
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    if done.returncode != 0 and not lines:
        lines = [f"ffmpeg exited with status {done.returncode}"]
    return lines


def run_case(stream, name, damage, path, work, cli, root):
    with open(path, "rb") as f:
        original = f.read()
    frames = split_frames(original)
    rng = random.Random(zlib.crc32(name.encode()))
    damaged, start, end, removed = damage(original, frames, rng)
    kind = "junk" if damage is junk else "cut" if damage is last_cut else "damage"
    first, consumed, made = expected_repair(frames, original, damaged, start, end, removed, kind)
    slug = f"{stream.name}-{name}".replace(" ", "_").replace(",", "")
    damaged_path = os.path.join(work, slug + ".eac3")
    repaired_path = os.path.join(work, slug + "_fix.eac3")
    with open(damaged_path, "wb") as f:
        f.write(damaged)
    done = run([cli, "--precise", "--yes", "--library", root, damaged_path, repaired_path])
    failures = []
    if done.returncode != 0 or not os.path.exists(repaired_path):
        return [f"exit status {done.returncode}, no repair"], done, ""
    with open(repaired_path, "rb") as f:
        repaired = f.read()
    try:
        got = split_frames(repaired)
    except ValueError as e:
        return [f"the repaired stream is not whole frames: {e}"], done, ""
    stray = [i for i, f in enumerate(got) if f.key != frames[0].key]
    if stray:
        failures.append(f"one layout throughout: frame {stray[0]} of {len(stray)} differs")
    total = len(frames) - consumed + made
    if len(got) != total:
        failures.append(f"frame count {len(got)}, expected {total} (original {len(frames)}, "
                        f"{consumed} from {first} damaged, {made} made)")
    pairs = [(i, i) for i in range(first)]
    pairs += [(first + made + i, first + consumed + i)
              for i in range(len(frames) - first - consumed)]
    differing = [(r, o) for r, o in pairs if r >= len(got) or
                 repaired[got[r].offset:got[r].end] != original[frames[o].offset:frames[o].end]]
    if differing:
        failures.append(f"kept frames byte for byte: {len(differing)} differ, first "
                        f"{differing[0]}")
    errors = decoder_errors(repaired_path)
    if errors:
        failures.append("decodes with CRC checks: " + " | ".join(errors[:3]))
    if made != consumed:
        note = f" ({consumed - made} frames lost unseen)"
        return failures, done, note
    return failures, done, ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("root")
    ap.add_argument("--only", default="")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep")
    args = ap.parse_args()
    cli, root = os.path.abspath(args.cli), os.path.abspath(args.root)
    if shutil.which("ffmpeg") is None:
        if os.environ.get("CI") == "true":
            print("FAIL: ffmpeg is not installed, and CI must run this test")
            return 1
        print("SKIP: ffmpeg is not installed")
        return EXIT_SKIP
    started = time.monotonic()
    work = args.keep or tempfile.mkdtemp(prefix="tolvane-eac3-")
    os.makedirs(work, exist_ok=True)
    try:
        cases = []
        for stream in STREAMS:
            path = os.path.join(work, stream.name.replace(" ", "_") + ".eac3")
            encode(stream, path)
            with open(path, "rb") as f:
                frames = split_frames(f.read())
            if len({f.key for f in frames}) != 1:
                raise RuntimeError(f"ffmpeg made more than one layout for {stream.name}")
            cases += [(stream, name, damage, path) for name, damage in DAMAGES
                      if args.only in f"{stream.name} / {name}"]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(
                lambda c: (c, run_case(*c, work, cli, root)), cases))
        failed = 0
        for (stream, name, _, _), (failures, done, note) in results:
            label = f"{stream.name} / {name}{note}"
            if not failures:
                print(f"ok    {label}")
                continue
            failed += 1
            print(f"FAIL  {label}")
            for failure in failures:
                print(f"      assertion failed: {failure}")
            for line in done.stdout.splitlines()[:20]:
                print(f"      log| {line}")
        print(f"{len(results)} cases in {time.monotonic() - started:.1f} s")
        print(f"{len(results) - failed} passed, {failed} failed")
        return 1 if failed or not results else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
