#!/usr/bin/env python3
"""End-to-end proof of the precise repair of a raw stream that switches format, as a broadcast
recording does at programme boundaries: ffmpeg encodes sections of AC-3 2.0 at 384 kbit/s, 5.1
at 448 and 2.0 at 192 (also 2.0 and 5.1 at 44.1 kHz, and E-AC-3 2.0, 5.1 and 2.0) one after
another in one file; each section is damaged (a frame with a CRC error, a lost 2,016-byte
sector inside it), and tolvane-cli --precise repairs the file. The repair must keep every good
frame of every section at its own index, fill each damaged frame with silence of its own
section's format (AC-3: the library's frame; E-AC-3: a slot of the section's layout), name
each change in the log, and decode under ffmpeg with CRC checks on without an error.

Usage: format_change_test.py TOLVANE_CLI REPO_ROOT [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from ac3_frames import split_frames  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eac3_repair_test as eac3  # noqa: E402

EXIT_SKIP = 77
SECTOR = 2016
LAYOUT_TEXT = {"2.0": "2/0", "3.2-lfe": "3/2+LFE"}

# (rate, channels, kbit/s, seconds) of each section, in order.
SERIES = {
    "48 kHz": [(48000, "stereo", 384, 4), (48000, "5.1", 448, 4), (48000, "stereo", 192, 3)],
    "44.1 kHz": [(44100, "stereo", 192, 4), (44100, "5.1", 448, 3)],
}


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                          stdin=subprocess.DEVNULL, timeout=120)


def encode(path, rate, channels, kbps, seconds):
    pan = {"stereo": "stereo|FL=c0|FR=0.7*c0",
           "5.1": "5.1|FL=c0|FR=0.9*c0|FC=0.8*c0|LFE=0.5*c0|BL=0.6*c0|BR=0.7*c0"}[channels]
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}",
         "-f", "lavfi", "-i", f"anoisesrc=color=pink:seed=3:amplitude=0.2:sample_rate={rate}:"
                              f"duration={seconds}",
         "-filter_complex", f"[0][1]amix=inputs=2,pan={pan}",
         "-c:a", "ac3", "-b:a", f"{kbps}k", "-f", "ac3", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def silence(root, header):
    path = os.path.join(root, "silence", str(header.rate), header.layout,
                        f"sil{header.bitrate}.dat")
    with open(path, "rb") as f:
        return f.read()[:header.size if not header.padded else header.size - 2]


def damage_section(data, units, replaced):
    """Damages one section (its frames or slots, units): a CRC error a third of the way in, and
    a sector lost two thirds of the way in, from the middle of a unit, which takes that unit and
    the ones it reaches into with it. Gives the damaged bytes, what the repair must hold for
    each unit (its own bytes, or replaced) and the units written beyond one for the loss."""
    crc = units[len(units) // 3]
    start = units[2 * len(units) // 3].offset + units[0].size // 2
    section = bytearray(data)
    section[crc.offset + crc.size // 2] ^= 0x20
    del section[start:start + SECTOR]
    lost = [f for f in units if f.offset < start + SECTOR and f.end > start]
    expected = [replaced if f is crc or f in lost else data[f.offset:f.end] for f in units]
    return section, expected, len(lost) - 1


def check_series(name, sections, work, cli, root):
    """The failures of one series: its source damaged and repaired."""
    source = bytearray()
    expected = []  # each frame of the repair: the original frame's bytes, or silence
    changes = []   # the log's format change lines
    added = 0      # frames written beyond one for each stretch, which the log counts as one
    for k, (rate, channels, kbps, seconds) in enumerate(sections):
        data = encode(os.path.join(work, f"{name}-{k}.ac3"), rate, channels, kbps, seconds)
        frames = split_frames(data)
        if k > 0:
            h = frames[0].header
            # Numbered as the log numbers its entries (a stretch is one), placed in time by the
            # frames written before it.
            number = len(expected) + 1 - added
            ms = round(len(expected) * 1536 * 1000 / sections[0][0])
            changes.append(f"Format change at frame #{number} "
                           f"(00:00:{ms // 1000:02d}.{ms % 1000:03d}): {h.bitrate} kbps, "
                           f"{LAYOUT_TEXT[h.layout]}")
        section, wanted, more = damage_section(data, frames, silence(root, frames[0].header))
        source += section
        expected += wanted
        added += more
    return repair_and_judge(bytes(source), name, "ac3", split_frames,
                            lambda data, g, e: g.bytes_of(data) == e, "frames", expected,
                            changes, work, cli, root)


def repair_and_judge(source, name, codec, split, matches, unit, expected, changes, work, cli,
                     root):
    """Repairs the damaged source with --precise and judges the repair: as many units (frames,
    slots) as expected, each as matches(repaired, unit, expectation) says, the format change
    lines, and a clean decode with CRC checks."""
    damaged_path = os.path.join(work, f"{name}.{codec}")
    with open(damaged_path, "wb") as f:
        f.write(source)
    repaired_path = os.path.join(work, f"{name}_fix.{codec}")
    done = run([cli, "--precise", "--yes", "--library", root, damaged_path, repaired_path])
    if done.returncode != 0 or not os.path.exists(repaired_path):
        return [f"exit status {done.returncode}, no repair: {done.stderr.strip()}"], done
    with open(repaired_path, "rb") as f:
        repaired = f.read()
    got = split(repaired)
    failures = []
    if len(got) != len(expected):
        failures.append(f"{len(got)} {unit}, expected {len(expected)}")
    wrong = [i for i, (g, e) in enumerate(zip(got, expected)) if not matches(repaired, g, e)]
    if wrong:
        failures.append(f"{len(wrong)} {unit} not the expected ones, first at {wrong[:5]}")
    logged = [line for line in done.stdout.splitlines() if line.startswith("Format change")]
    if logged != changes:
        failures.append(f"format changes logged {logged}, expected {changes}")
    errors = run(["ffmpeg", "-nostdin", "-v", "error", "-err_detect", "crccheck", "-xerror",
                  "-f", codec, "-i", repaired_path, "-f", "null", "-"])
    if errors.returncode != 0 or errors.stderr.strip():
        failures.append("decodes with CRC checks: " + errors.stderr.strip()[:300])
    return failures, done


# E-AC-3 sections, from ffmpeg's eac3 encoder: (channels, kbit/s, seconds) at 48 kHz.
EAC3_SERIES = [("stereo", 192, 4), ("5.1", 640, 4), ("stereo", 192, 3)]


def check_eac3_series(work, cli, root):
    """The same for E-AC-3, slot by slot: every good slot at its index; each damaged one a
    slot of its own section's layout (the padded silence is judged by the decoder)."""
    source = bytearray()
    expected = []  # each slot of the repair: the original slot's bytes, or its section's layout
    changes = []
    added = 0
    for k, (channels, kbps, seconds) in enumerate(EAC3_SERIES):
        path = os.path.join(work, f"eac3-{k}.eac3")
        eac3.encode(eac3.Stream("", 48000, channels, kbps, seconds), path)
        with open(path, "rb") as f:
            data = f.read()
        slots = eac3.split_frames(data)
        layout = slots[0].key[4:]
        if k > 0:
            number = len(expected) + 1 - added
            ms = round(len(expected) * 1536 * 1000 / 48000)
            changes.append(f"Format change at frame #{number} "
                           f"(00:00:{ms // 1000:02d}.{ms % 1000:03d}): {kbps} kbps, "
                           f"{'3/2+LFE' if channels == '5.1' else '2/0'}")
        section, wanted, more = damage_section(data, slots, layout)
        source += section
        expected += wanted
        added += more
    # A replaced slot is judged by its layout; the decoder judges its padded silence.
    return repair_and_judge(
        bytes(source), "eac3", "eac3", eac3.split_frames,
        lambda data, g, e: (g.key[4:] if isinstance(e, tuple) else data[g.offset:g.end]) == e,
        "slots", expected, changes, work, cli, root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("root")
    ap.add_argument("--keep")
    args = ap.parse_args()
    if shutil.which("ffmpeg") is None:
        if os.environ.get("CI") == "true":
            print("FAIL: ffmpeg is not installed, and CI must run this test")
            return 1
        print("SKIP: ffmpeg is not installed")
        return EXIT_SKIP
    cli, root = os.path.abspath(args.cli), os.path.abspath(args.root)
    work = args.keep or tempfile.mkdtemp(prefix="tolvane-format-change-")
    os.makedirs(work, exist_ok=True)
    failed = 0
    try:
        series = [(name, lambda n=name, s=sections: check_series(n.replace(" ", "_"), s, work,
                                                                   cli, root))
                  for name, sections in SERIES.items()]
        series.append(("E-AC-3 48 kHz", lambda: check_eac3_series(work, cli, root)))
        for name, check in series:
            failures, done = check()
            print(("FAIL  " if failures else "ok    ") + name)
            for failure in failures:
                print(f"      assertion failed: {failure}")
            if failures:
                failed += 1
                for line in done.stdout.splitlines()[:20]:
                    print(f"      log| {line}")
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
