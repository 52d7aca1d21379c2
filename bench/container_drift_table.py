#!/usr/bin/env python3
"""Prints a Markdown table of how far each way of rescuing a damaged recording's AC-3 track
moves the audio after the damage (its drift against the picture): ffmpeg's stream copy of the
track out of the damaged container, tolvane-cli --precise on that copy, and tolvane-cli's
repair of the container itself.

The recordings and damages are those of the real-stream container test
(tests/precise/container_repair_test.py): five ffmpeg-made AC-3 streams muxed into DVD VOBs
(alone and beside MPEG-2 video) and MPEG transport streams, with lost and zero-filled sector
bursts and lost bursts of the audio PID's packets. The test's own demultiplexer says which
frames every damage destroyed ("frames lost").

Drift is where the last intact frame after the damage sits in an output, against its index in
the original, in frames and in milliseconds (negative: the audio comes early, as after frames
that went missing). Frames are counted as ffprobe's packets, and an intact frame is found by
its bytes. "stopped (N)": the run ended with exit status N and no target; a precise run that
found nothing to repair leaves the copy as it is.

    bench/container_drift_table.py --cli build/cli/tolvane-cli [--jobs 2] [--only TEXT]
        [--keep DIR]

Runs on demand, never from the tests; it needs ffmpeg.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "precise"))
import container_repair_test as crt  # noqa: E402


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                          stdin=subprocess.DEVNULL, timeout=300)


def packets(path):
    """The output's frames as ffprobe's parser splits it: (offset, size) each."""
    done = run(["ffprobe", "-v", "error", "-f", "ac3", "-i", path,
                "-show_entries", "packet=pos,size", "-of", "json"])
    return [(int(p["pos"]), int(p["size"])) for p in json.loads(done.stdout)["packets"]]


def drift(path, original, frames, survived):
    """Index of the last intact frame found in the output minus its index in the original,
    or None when the output keeps no intact frame after the damage."""
    with open(path, "rb") as f:
        data = f.read()
    index_of = {data[pos:pos + size]: j for j, (pos, size) in enumerate(packets(path))}
    for i in reversed(range(len(frames))):
        if survived[i]:
            j = index_of.get(original[frames[i].offset:frames[i].end])
            if j is not None:
                return j - i
    return None


def shown(frames, rate):
    if frames is None:
        return "no intact frame"
    if isinstance(frames, str):
        return frames
    ms = round(frames * 1536 * 1000 / rate)
    return f"{frames:+d} ({ms:+,d} ms)" if frames else "0"


def one_case(case, work, cli):
    stream, mux, name, pick, elementary, container = case
    with open(elementary, "rb") as f:
        original = f.read()
    frames = crt.split_frames(original)
    with open(container, "rb") as f:
        data = f.read()
    pieces = crt.demux_program_stream(data) if mux.startswith("VOB") else \
        crt.demux_transport_stream(data)
    damaged, gone = crt.damage_container(data, pieces, pick(pieces))
    survived = [not any(s < f.end and e > f.offset for s, e in gone) for f in frames]
    slug = f"{stream.name}-{mux}-{name}".replace(" ", "_")
    source = os.path.join(work, slug + os.path.splitext(container)[1])
    with open(source, "wb") as f:
        f.write(damaged)

    copy = os.path.join(work, slug + "_copy.ac3")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-map", "0:a:0",
         "-c", "copy", "-f", "ac3", copy])
    columns = [drift(copy, original, frames, survived) if os.path.exists(copy) else "no copy"]

    for cmd, target in (
            ([cli, "--precise", "--yes", "--library", ROOT, copy], slug + "_copy_fix.ac3"),
            ([cli, "--yes", "--library", ROOT, source], slug + "_fix.ac3")):
        target = os.path.join(work, target)
        done = run(cmd + [target])
        if done.returncode != 0:
            columns.append(f"stopped ({done.returncode})")
        else:
            columns.append(drift(target if os.path.exists(target) else copy,
                                 original, frames, survived))
    return survived.count(False), columns


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--only", default="")
    ap.add_argument("--keep", help="a folder to make the streams in and leave them")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    work = args.keep or tempfile.mkdtemp(prefix="tolvane-drift-")
    os.makedirs(work, exist_ok=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            made = list(pool.map(lambda s: (s, crt.encode(s, work)), crt.STREAMS))
        cases = []
        for stream, (elementary, paths) in made:
            for mux in crt.MUXES:
                damages = crt.PACKET_DAMAGE if mux == "TS" else crt.SECTOR_DAMAGE
                cases += [(stream, mux, name, pick, elementary, paths[mux])
                          for name, pick in damages
                          if args.only in f"{stream.name} / {mux} / {name}"]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda c: one_case(c, work, cli), cases))
        print("| stream | container | damage | frames lost | ffmpeg copy | `--precise` on the copy "
              "| container repair |")
        print("|---|---|---|--:|--:|--:|--:|")
        for case, (lost, columns) in zip(cases, results):
            stream, mux, name = case[:3]
            cells = " | ".join(shown(c, stream.rate) for c in columns)
            print(f"| {stream.name} | {mux} | {name} | {lost} | {cells} |")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
