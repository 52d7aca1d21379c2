#!/usr/bin/env python3
"""End-to-end proof of the precise repair on real streams: ffmpeg encodes them, the damage
tool breaks each one in every way of the table in precise_cases.py, tolvane-cli --precise
repairs it, and each repair is judged by ffmpeg's decoder with CRC checks on and by
comparing it frame by frame with the original.

Usage: precise_repair_test.py TOLVANE_CLI REPO_ROOT [--classic] [--only TEXT] [--jobs N]
                              [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true: there it fails. A
tolvane-cli without --precise fails every case rather than skipping, so that a renamed
option cannot turn this proof into a skip. --classic runs the same judgement on the default
repair, which does not follow these rules: it shows what the checks catch.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import precise_cases as pc  # noqa: E402
from precise_cases import ac3_frames  # noqa: E402

EXIT_SKIP = 77


def run(cmd, timeout=120):
    """A hung repair is one failed case, not a test that stops without a verdict."""
    try:
        return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                              stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        def text(out):
            return out.decode(errors="replace") if isinstance(out, bytes) else out or ""
        return subprocess.CompletedProcess(
            cmd, f"killed after {timeout} s", text(e.stdout),
            (text(e.stderr) + f"\n{os.path.basename(cmd[0])} did not finish in {timeout} s")
            .strip())


def decoder_errors(path):
    """ffmpeg's complaints while decoding every frame with CRC checks on; none for a
    stream every frame of which is whole and correct."""
    done = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "crccheck",
                "-xerror", "-i", path, "-f", "null", "-"])
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    if done.returncode != 0 and not lines:
        lines = [f"ffmpeg exited with status {done.returncode}"]
    return lines


class Judge:
    """Collects every failed assertion of one case, so one run shows all that is wrong."""

    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok


def judge_repair(case, original, frames, judge):
    expectation = case.expectation
    with open(case.repaired_path, "rb") as f:
        repaired = f.read()
    try:
        got = ac3_frames.split_frames(repaired)
    except ac3_frames.SplitError as e:
        judge.check(False, f"the repaired stream is not whole frames: {e}")
        return

    key = frames[0].header.stream_key()
    stray = [i for i, f in enumerate(got) if f.header.stream_key() != key]
    judge.check(not stray,
                f"one layout throughout: {len(stray)} frames differ, frame {stray[0]} is "
                f"{got[stray[0]].header.describe()}, the stream is "
                f"{frames[0].header.describe()}" if stray else "")

    judge.check(len(got) == expectation.total,
                f"frame count: {len(got)}, expected {expectation.total} (original "
                f"{len(frames)}, frames {expectation.first} to "
                f"{expectation.first + expectation.consumed - 1} damaged, "
                f"{expectation.made} to write in their place, {expectation.hidden} lost "
                f"where the bytes cannot show it)")

    # Frames are aligned by index: the replaced stretch restores timing, so every frame
    # after it sits at its original index less the frames whose loss cannot be seen.
    first, made, consumed = expectation.first, expectation.made, expectation.consumed
    pairs = [(i, i) for i in range(first)]
    pairs += [(first + made + i, first + consumed + i)
              for i in range(len(frames) - first - consumed)]
    differing = [(r, o) for r, o in pairs
                 if r >= len(got) or got[r].bytes_of(repaired) != frames[o].bytes_of(original)]
    judge.check(not differing,
                f"kept frames byte for byte: {len(differing)} of {len(pairs)} differ, first "
                f"repaired frame {differing[0][0]} against original frame {differing[0][1]}"
                if differing else "")

    # ffmpeg checks a frame's CRC over the whole frame, which a wrong first CRC word can
    # pass when the second was computed over it; the precise rules want both to hold.
    made_frames = got[first:first + made] if len(got) == expectation.total else []
    failing = [first + i for i, f in enumerate(made_frames)
               if not ac3_frames.crcs_check(f.bytes_of(repaired))]
    judge.check(not failing, f"both CRC words of replacement frames: frames {failing[:5]} "
                             f"fail ({len(failing)} of {made})")

    errors = decoder_errors(case.repaired_path)
    judge.check(not errors, "decodes with CRC checks and no error: " + " | ".join(errors[:5]))


def run_case(case, cli, root, classic):
    original, frames = case.original, case.frames
    cmd = [cli] + ([] if classic else ["--precise"]) + [
        "--yes", "--library", root, case.damaged_path, case.repaired_path]
    judge = Judge()
    done = run(cmd)
    if judge.check(done.returncode == 0, f"exit status {done.returncode}, expected 0"):
        if judge.check(os.path.exists(case.repaired_path), "no repaired stream was written"):
            judge_repair(case, original, frames, judge)
    return case, done, cmd, judge.failures


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(EXIT_SKIP)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("root", help="repository root, which holds silence/")
    ap.add_argument("--classic", action="store_true", help="judge the default repair instead")
    ap.add_argument("--only", default="", help="run only cases whose name contains TEXT")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep", help="keep the streams in this folder")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    root = os.path.abspath(args.root)

    if shutil.which("ffmpeg") is None:
        if os.environ.get("CI") == "true":
            print("FAIL: ffmpeg is not installed, and CI must run this test")
            return 1
        skip("ffmpeg is not installed")

    started = time.monotonic()
    work = args.keep or tempfile.mkdtemp(prefix="tolvane-precise-")
    os.makedirs(work, exist_ok=True)
    try:
        return run_all(args, cli, root, work, started)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def prepare_stream(stream, work):
    """Encodes one stream and damages it in every way that fits; the test's own checks on
    the fixture come first, so a changed ffmpeg cannot pass for a broken repair."""
    path = os.path.join(work, stream.name.replace(" ", "_") + ".ac3")
    pc.encode(stream, path)
    original, frames = pc.split_file(path)
    header = frames[0].header
    expected = (stream.rate, stream.bitrate) + stream.acmod_lfeon
    actual = (header.rate, header.bitrate, header.acmod, header.lfeon)
    if actual != expected or any(f.header.stream_key() != header.stream_key() for f in frames):
        raise RuntimeError(f"ffmpeg made {header.describe()} for {stream.name}")
    bad = [i for i, f in enumerate(frames) if not ac3_frames.crcs_check(f.bytes_of(original))]
    if bad:
        raise RuntimeError(f"ffmpeg's {stream.name} has frames failing their CRCs: {bad[:5]}")
    cases = []
    for damage in pc.DAMAGES:
        case = pc.make_case(stream, damage, path, frames, original, work)
        if case is not None:
            case.original, case.frames = original, frames
            cases.append(case)
    return cases


def run_all(args, cli, root, work, started):
    streams = [s for s in pc.STREAMS
               if not args.only or any(args.only in f"{s.name} / {d.name}" for d in pc.DAMAGES)]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        cases = [c for batch in pool.map(lambda s: prepare_stream(s, work), streams)
                 for c in batch if args.only in c.name]
        results = list(pool.map(lambda c: run_case(c, cli, root, args.classic), cases))

    failed = 0
    for case, done, cmd, failures in results:
        e = case.expectation
        note = f" ({e.hidden} frames lost unseen)" if e.hidden else ""
        if not failures:
            print(f"ok    {case.name}{note}")
            continue
        failed += 1
        print(f"FAIL  {case.name}{note}")
        print(f"      damage: {case.report}")
        print(f"      command: {' '.join(cmd)}")
        for failure in failures:
            print(f"      assertion failed: {failure}")
        for label, text in (("log", done.stdout), ("stderr", done.stderr)):
            lines = text.splitlines()
            shown = lines if len(lines) <= 30 else lines[:15] + ["..."] + lines[-15:]
            for line in shown:
                print(f"      {label}| {line}")
    print(f"{len(results)} cases in {time.monotonic() - started:.1f} s")
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
