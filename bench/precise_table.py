#!/usr/bin/env python3
"""Prints a Markdown table of what happens to each damaged stream of the precise repair's
test table (tests/precise/precise_cases.py): frames in the original, the count a correct
precise repair gives, frames in ffmpeg's stream copy of the damaged file, in the classic
repair and in the precise repair, and how many errors ffmpeg's decoder reports with CRC
checks on for each of the three outputs.

Frames are counted as ffprobe's packets; errors are the lines of
`ffmpeg -v error -err_detect crccheck -i X -f null -`. The precise columns say "n/a" while
tolvane-cli has no --precise. Runs on demand, never from the tests:

    bench/precise_table.py --cli build/cli/tolvane-cli [--library .] [--jobs 2]
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "precise"))
import precise_cases as pc  # noqa: E402

REPEATED = re.compile(r"Last message repeated (\d+) times")


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                          stdin=subprocess.DEVNULL, timeout=300)


def frame_count(path):
    done = run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "a:0",
                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path])
    text = done.stdout.strip()
    return int(text) if text.isdigit() else 0


def decoder_errors(path):
    done = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "crccheck",
                "-i", path, "-f", "null", "-"])
    count = 0
    for line in done.stderr.splitlines():
        repeated = REPEATED.search(line)
        count += int(repeated.group(1)) if repeated else 1 if line.strip() else 0
    return count


def repair(cli, library, source, target, precise):
    """(frames, errors) of one repair, or a word for a run that left no stream to count."""
    cmd = [cli] + (["--precise"] if precise else []) + ["--yes", "--library", library,
                                                        source, target]
    done = run(cmd)
    if done.returncode != 0:
        return f"stopped ({done.returncode})", "-"
    if not os.path.exists(target):
        return "found nothing", "-"
    return frame_count(target), decoder_errors(target)


def measure(case, cli, library, has_precise):
    stem = case.damaged_path[:-len(".ac3")]
    copy = stem + "_copy.ac3"
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", case.damaged_path, "-c", "copy",
         "-f", "ac3", copy])
    row = {"copy": (frame_count(copy), decoder_errors(copy)),
           "classic": repair(cli, library, case.damaged_path, stem + "_classic.ac3", False),
           "precise": repair(cli, library, case.damaged_path, stem + "_precise.ac3", True)
           if has_precise else ("n/a", "n/a")}
    return case, row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--library", default=os.getcwd(), help="folder holding silence/")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    library = os.path.abspath(args.library)
    has_precise = "--precise" in run([cli, "--help"]).stdout

    with tempfile.TemporaryDirectory(prefix="tolvane-precise-table-") as work:
        cases = []
        originals = {}
        for stream in pc.STREAMS:
            path = os.path.join(work, stream.name.replace(" ", "_") + ".ac3")
            pc.encode(stream, path)
            original, frames = pc.split_file(path)
            originals[stream.name] = len(frames)
            for damage in pc.DAMAGES:
                case = pc.make_case(stream, damage, path, frames, original, work)
                if case is not None:
                    cases.append(case)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda c: measure(c, cli, library, has_precise), cases))

    print("| stream | damage | original | precise rule | ffmpeg copy | classic | precise "
          "| errors: copy | classic | precise |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for case, row in rows:
        cells = [case.stream.name, case.damage.name, originals[case.stream.name],
                 case.expectation.total, row["copy"][0], row["classic"][0],
                 row["precise"][0], row["copy"][1], row["classic"][1], row["precise"][1]]
        print("| " + " | ".join(str(c) for c in cells) + " |")


if __name__ == "__main__":
    main()
