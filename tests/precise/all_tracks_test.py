#!/usr/bin/env python3
"""End-to-end proof of the repair of every track of a recording at once: ffmpeg makes a
transport stream with MPEG-2 video and three audio tracks (AC-3 5.1 448, E-AC-3 2.0 192,
AC-3 2.0 192), packets of each audio track are lost at places of its own and some of the
video's too, and `tolvane-cli --track all` repairs it in one run. Each track's file must be
byte for byte the file a `--track N` run of that track writes, its log block that run's log;
and against the undamaged track it must hold exactly the original's number of frames, every
kept frame at its own index, and decode under ffmpeg's CRC checks without an error.

Then every track into one recording, a .ts and a .mkv: ffprobe's timestamps of every audio
stream's packets must be the undamaged recording's at every index, each audio stream's bytes
the track the raw run wrote, the recording must decode under the CRC checks without an error,
the .ts must carry every packet of the video and the tables as the damaged source has them,
and the .mkv as many video packets as ffprobe counts in the damaged source.

Usage: all_tracks_test.py TOLVANE_CLI REPO_ROOT [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

EXIT_SKIP = 77
PACKET = 188
SECONDS = 8

# (codec, ffmpeg encoder arguments, extension, the muxer's raw format)
TRACKS = [
    ("AC-3 5.1 448", ["-c:a:0", "ac3", "-b:a:0", "448k", "-ac:a:0", "6"], "ac3"),
    ("E-AC-3 2.0 192", ["-c:a:1", "eac3", "-b:a:1", "192k", "-ac:a:1", "2"], "eac3"),
    ("AC-3 2.0 192", ["-c:a:2", "ac3", "-b:a:2", "192k", "-ac:a:2", "2"], "ac3"),
]

# Packets lost, as (fraction of the PID's packets in, how many), for each PID by its place
# among the recording's PIDs: the video's, then each audio track's.
LOSSES = {
    0: [(0.3, 5)],
    1: [(0.2, 1), (0.55, 14)],
    2: [(0.4, 3), (0.8, 9)],
    3: [(0.1, 30)],
}

AC3_KBPS = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576,
            640]


def run(cmd, timeout=300):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                              stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(cmd, -1, "", f"did not finish in {timeout} s")


def split_frames(data):
    """The frames of a 48 kHz AC-3 or E-AC-3 stream, by their own size fields."""
    frames = []
    at = 0
    while at + 6 <= len(data):
        if data[at] != 0x0B or data[at + 1] != 0x77:
            raise ValueError(f"no sync word at {at}")
        if data[at + 5] >> 3 > 10:
            size = (((data[at + 2] & 0x07) << 8) | data[at + 3]) * 2 + 2
        else:
            size = AC3_KBPS[(data[at + 4] & 0x3F) // 2] * 4
        frames.append(data[at:at + size])
        at += size
    return frames


def decoder_errors(path, kind):
    done = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "crccheck",
                "-xerror", "-f", kind, "-i", path, "-f", "null", "-"])
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    if done.returncode != 0 and not lines:
        lines = [f"ffmpeg exited with status {done.returncode}"]
    return lines


def probe_packets(path, stream):
    """The pts of each packet of the stream (None where it has none), in its time base."""
    done = run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "packet=pts", "-of", "json", path])
    if done.returncode != 0:
        return None
    return [p.get("pts") for p in json.loads(done.stdout).get("packets", [])]


def recording_failures(recording, rec, source, work, tracks_of_run):
    """What is wrong with the one recording of every track: its audio packets' timestamps
    against the undamaged recording's, each audio stream's bytes against the track the raw run
    wrote, its decoding, and what it kept of the rest."""
    failures = []
    matroska = recording.endswith(".mkv")
    for k, (name, _, ext) in enumerate(TRACKS):
        want = probe_packets(rec, f"a:{k}")
        got = probe_packets(recording, f"a:{k}")
        if not want or got is None:
            failures.append(f"{name}: ffprobe reads no audio packets")
            continue
        if len(got) != len(want):
            failures.append(f"{name}: {len(got)} audio packets, the undamaged recording has "
                            f"{len(want)}")
        # Matroska's clock is the millisecond, to which the 90 kHz timestamps round.
        wrong = [i for i, (w, g) in enumerate(zip(want, got))
                 if g is None or (((w + 45) // 90) if matroska else w) != g]
        if wrong:
            failures.append(f"{name}: {len(wrong)} audio timestamps differ, first at packet "
                            f"{wrong[0]}")
        copied = os.path.join(work, f"copied.{k + 1}.{ext}")
        done = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", recording, "-map",
                    f"0:a:{k}", "-c", "copy", "-f", ext, copied])
        if done.returncode != 0:
            failures.append(f"{name}: ffmpeg cannot copy it out: {done.stderr[:200]}")
            continue
        with open(copied, "rb") as f:
            if f.read() != tracks_of_run[k]:
                failures.append(f"{name}: not the track the raw run wrote")
    decode = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect",
                  "crccheck", "-xerror", "-i", recording, "-map", "0:a", "-f", "null", "-"])
    errors = [line for line in decode.stderr.splitlines() if line.strip()]
    if decode.returncode != 0 or errors:
        failures.append(f"ffmpeg decodes with errors: {errors[:2]}")
    if matroska:
        video_in = len(probe_packets(source, "v") or [])
        video_out = len(probe_packets(recording, "v") or [])
        if video_out != video_in or video_in == 0:
            failures.append(f"{video_out} video packets, the damaged source has {video_in}")
    else:
        with open(recording, "rb") as f:
            written = f.read()
        with open(source, "rb") as f:
            damaged = f.read()
        audio = set(pids_in_order(damaged)[1:])

        def others(ts):
            return [ts[i:i + PACKET] for i in range(0, len(ts), PACKET)
                    if (((ts[i + 1] & 0x1F) << 8) | ts[i + 2]) not in audio]
        if len(written) % PACKET or others(written) != others(damaged):
            failures.append("the packets of the video and the tables are not the source's")
    return failures


def pids_in_order(ts):
    order = []
    for i in range(len(ts) // PACKET):
        p = ts[i * PACKET:(i + 1) * PACKET]
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if pid >= 0x100 and pid != 0x1FFF and pid not in order and pid < 0x1000:
            order.append(pid)
    return sorted(order)


def damage(ts):
    pids = pids_in_order(ts)
    packets = [ts[i * PACKET:(i + 1) * PACKET] for i in range(len(ts) // PACKET)]
    of_pid = {pid: [i for i, p in enumerate(packets) if ((p[1] & 0x1F) << 8) | p[2] == pid]
              for pid in pids}
    lost = set()
    for place, bursts in LOSSES.items():
        mine = of_pid[pids[place]]
        for fraction, count in bursts:
            start = int(len(mine) * fraction)
            lost.update(mine[start:start + count])
    return b"".join(p for i, p in enumerate(packets) if i not in lost)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("root")
    parser.add_argument("--keep")
    args = parser.parse_args()
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("ffmpeg or ffprobe is missing")
        return 1 if os.environ.get("CI") == "true" else EXIT_SKIP

    work = args.keep or tempfile.mkdtemp(prefix="tolvane-all-tracks-")
    os.makedirs(work, exist_ok=True)
    failures = []
    try:
        rec = os.path.join(work, "rec.ts")
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y",
               "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=f=440:sample_rate=48000:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=f=660:sample_rate=48000:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=f=880:sample_rate=48000:duration={SECONDS}",
               "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "mpeg2video"]
        for _, encoder, _ in TRACKS:
            cmd += encoder
        done = run(cmd + [rec])
        if done.returncode != 0:
            print(done.stderr)
            return 1
        originals = []
        for k, (_, _, ext) in enumerate(TRACKS):
            path = os.path.join(work, f"original.{k + 1}.{ext}")
            done = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", rec, "-map", f"0:a:{k}",
                        "-c", "copy", "-f", ext, path])
            if done.returncode != 0:
                print(done.stderr)
                return 1
            with open(path, "rb") as f:
                originals.append(split_frames(f.read()))

        with open(rec, "rb") as f:
            damaged = damage(f.read())
        source = os.path.join(work, "dam.ts")
        with open(source, "wb") as f:
            f.write(damaged)

        every = run([args.cli, "--library", args.root, "--yes", "--track", "all", source])
        if every.returncode != 0:
            failures.append(f"--track all: status {every.returncode}: {every.stderr}")
        log = every.stdout.splitlines()
        blocks = []
        for k, (name, _, ext) in enumerate(TRACKS):
            number = k + 1
            target = os.path.join(work, f"dam_fix.{number}.{ext}")
            alone_target = os.path.join(work, f"alone.{number}.{ext}")
            alone = run([args.cli, "--library", args.root, "--yes", "--track", str(number),
                         source, alone_target])
            blocks += alone.stdout.splitlines()
            if not os.path.exists(target) or not os.path.exists(alone_target):
                failures.append(f"{name}: no target")
                continue
            with open(target, "rb") as f:
                repaired = f.read()
            with open(alone_target, "rb") as f:
                single = f.read()
            if repaired != single:
                failures.append(f"{name}: differs from its --track {number} run")
            frames = split_frames(repaired)
            original = originals[k]
            if len(frames) != len(original):
                failures.append(f"{name}: {len(frames)} frames, the original has "
                                f"{len(original)}")
            replaced = [i for i, (a, b) in enumerate(zip(frames, original)) if a != b]
            shifted = [i for i in replaced if frames[i] in original]
            if not replaced:
                failures.append(f"{name}: nothing was replaced, the damage missed it")
            if shifted:
                failures.append(f"{name}: frames kept at another index: {shifted[:5]}")
            if len(replaced) > len(original) // 5:
                failures.append(f"{name}: {len(replaced)} frames replaced")
            errors = decoder_errors(target, ext)
            if errors:
                failures.append(f"{name}: decoder: {errors[:3]}")
        if log != blocks:
            failures.append("the log is not the single runs' logs one after the other")

        tracks_of_run = []
        for k, (_, _, ext) in enumerate(TRACKS):
            path = os.path.join(work, f"dam_fix.{k + 1}.{ext}")
            with open(path, "rb") as f:
                tracks_of_run.append(f.read())
        for ext in ("ts", "mkv"):
            recording = os.path.join(work, f"every.{ext}")
            done = run([args.cli, "--library", args.root, "--yes", "--track", "all", source,
                        recording])
            if ext == "mkv" and "Matroska" in done.stderr and done.returncode == 64:
                print("SKIP .mkv: this build writes no Matroska")
                continue
            if done.returncode != 0 or not os.path.exists(recording):
                failures.append(f"--track all into .{ext}: status {done.returncode}: "
                                f"{done.stderr[:300]}")
                continue
            if done.stdout.count("Finished.") != len(TRACKS):
                failures.append(f".{ext}: not every track's block ends Finished.")
            failures += [f".{ext}: {f}" for f in
                         recording_failures(recording, rec, source, work, tracks_of_run)]
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"every track of {len(TRACKS)} repaired as its own run repairs it")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
