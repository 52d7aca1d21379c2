#!/usr/bin/env python3
"""End-to-end proof of the repair of a broadcast's E-AC-3 track that switches from 2.0 to 5.1
between programmes (and back): ffmpeg's eac3 encoder makes each programme, the encodes are put
one after another and ffmpeg's MPEG-TS muxer makes the recording, packets of the audio track
are lost around each change and inside each programme, and tolvane-cli repairs the recording.
Each repair must hold the original's number of slots exactly, every slot whose bytes all
survived byte for byte at its own index, every stand-in in the layout of the section it falls
in (that of the last surviving slot before it, as in a raw stream), a "Format change" line at
the first surviving slot of each new section, and decode under ffmpeg with CRC checks on
without an error.

Usage: eac3_ts_format_change_test.py TOLVANE_CLI REPO_ROOT [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eac3_repair_test import Stream, decoder_errors, encode  # noqa: E402
from eac3_ts_repair_test import PACKET, audio_packets, slots_of  # noqa: E402
from real_streams import (command_line, missing, repair, verdict,  # noqa: E402
                          without_packets, workspace)


# (channels, kbit/s, seconds) of each programme, at 48 kHz.
SERIES = {
    "2.0 then 5.1": [("stereo", 192, 4), ("5.1", 448, 4)],
    "5.1, 2.0 and back": [("5.1", 640, 3), ("stereo", 192, 3), ("5.1", 640, 3)],
}
LAYOUT_TEXT = {2: "2/0", 7: "3/2+LFE"}

# Bursts of lost audio packets: (where, how many). where is ("change", k, packets): the burst
# starts that many packets before the packet that holds the first byte of change k; or
# ("inside", k, fraction): that far into programme k.
DAMAGES = [
    ("packets lost around the change", [(("change", 1, 3), 7)]),
    ("a burst inside each programme and one around each change",
     [(("inside", 0, 0.3), 4), (("change", 1, 2), 12), (("inside", 1, 0.6), 20),
      (("change", 2, 1), 5), (("inside", 2, 0.5), 2)]),
    ("the packet that holds the first byte of the change", [(("change", 1, 0), 1)]),
]


def run_case(name, programmes, bursts, raw, ts, work, cli, root):
    slots = slots_of(raw)
    # The slot at which each programme starts.
    starts, at = [], 0
    for data in programmes:
        starts.append(next(i for i, s in enumerate(slots) if s[0] == at))
        at += len(data)
    _, packets = audio_packets(ts)
    es = b"".join(ts[i * PACKET + a:(i + 1) * PACKET] for i, a, _ in packets)
    if es != raw:
        return [f"the muxed track is not the encoded stream ({len(es)} of {len(raw)} bytes)"]
    # Each packet's track bytes [from, to).
    spans, pos = [], 0
    for i, a, _ in packets:
        spans.append((pos, pos + PACKET - a))
        pos += PACKET - a
    lost = set()
    for (kind, k, where), count in bursts:
        if k >= len(starts):
            continue  # a series with fewer programmes
        if kind == "change":
            byte = slots[starts[k]][0]
            first = next(j for j, (a, b) in enumerate(spans) if a <= byte < b) - where
        else:
            begin = slots[starts[k]][0]
            end = slots[starts[k + 1]][0] if k + 1 < len(starts) else len(raw)
            byte = begin + int((end - begin) * where)
            first = next(j for j, (a, b) in enumerate(spans) if a <= byte < b)
        lost.update(range(first, first + count))
    gone = bytearray(len(raw))
    for j in lost:
        a, b = spans[j]
        gone[a:b] = b"\x01" * (b - a)
    damaged = without_packets(ts, {packets[j][0] for j in lost})
    slug = name.replace(" / ", "-").replace(" ", "_").replace(",", "")
    repaired_path = os.path.join(work, slug + "_fix.eac3")
    done, repaired = repair(cli, root, damaged, os.path.join(work, slug + ".ts"), repaired_path)
    if isinstance(repaired, list):
        return repaired
    failures = []
    try:
        got = slots_of(repaired)
    except (ValueError, IndexError) as e:
        return [f"the repaired stream is not whole slots: {e}"]
    if len(got) != len(slots):
        failures.append(f"slot count {len(got)}, expected {len(slots)}")
    whole = [not any(gone[a:b]) for a, b, _ in slots]
    if all(whole):
        failures.append("the damage touched no slot")
    moved = [i for i, w in enumerate(whole) if w and (
        i >= len(got) or repaired[got[i][0]:got[i][1]] != raw[slots[i][0]:slots[i][1]])]
    if moved:
        failures.append(f"surviving slots at their index: {len(moved)} are not, first {moved[0]}")
    # A stand-in takes the layout of the last surviving slot before it.
    wrong = []
    for i in range(min(len(got), len(slots))):
        if whole[i]:
            continue
        before = next((j for j in range(i, -1, -1) if whole[j]), None)
        if before is None:
            before = whole.index(True)
        if got[i][2] != slots[before][2]:
            wrong.append(i)
    if wrong:
        failures.append(f"stand-ins in their section's layout: {len(wrong)} are not, "
                        f"first {wrong[0]}")
    expected = []
    for k in range(1, len(starts)):
        n = next(i for i in range(starts[k], len(slots)) if whole[i])
        ms = n * 32
        expected.append(f"Format change at frame #{n + 1} (00:00:{ms // 1000:02d}."
                        f"{ms % 1000:03d}): {programme_kbps(programmes[k])} kbps, "
                        f"{LAYOUT_TEXT[slots[n][2][4]]}")
    logged = [line for line in done.stdout.splitlines() if line.startswith("Format change")]
    if logged != expected:
        failures.append(f"format changes logged {logged}, expected {expected}")
    errors = decoder_errors(repaired_path)
    if errors:
        failures.append("decodes with CRC checks: " + " | ".join(errors[:3]))
    if failures:
        failures += ["log| " + line for line in done.stdout.splitlines()[:30]]
    return failures


def programme_kbps(data):
    """The bitrate the log gives a section: its most common slot size over 32 ms."""
    sizes = {}
    for a, b, _ in slots_of(data):
        sizes[b - a] = sizes.get(b - a, 0) + 1
    typical = max(sizes, key=lambda s: (sizes[s], -list(sizes).index(s)))
    return round(typical * 8 * 48000 / 1536 / 1000)


def main():
    args = command_line()
    cli, root = args.cli, args.root
    if (status := missing("ffmpeg")) is not None:
        return status
    with workspace(args.keep, "tolvane-eac3-ts-change-") as work:
        failed = total = 0
        for series, sections in SERIES.items():
            base = os.path.join(work, series.replace(" ", "_").replace(",", ""))
            programmes = []
            for k, (channels, kbps, seconds) in enumerate(sections):
                path = f"{base}-{k}.eac3"
                encode(Stream("", 48000, channels, kbps, seconds), path)
                with open(path, "rb") as f:
                    programmes.append(f.read())
            raw = b"".join(programmes)
            with open(base + ".eac3", "wb") as f:
                f.write(raw)
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "eac3", "-i",
                            base + ".eac3", "-c", "copy", "-f", "mpegts", base + ".ts"],
                           check=True, stdin=subprocess.DEVNULL)
            with open(base + ".ts", "rb") as f:
                ts = f.read()
            for name, bursts in DAMAGES:
                total += 1
                label = f"{series} / {name}"
                failed += verdict(label, run_case(label, programmes, bursts, raw, ts, work,
                                                  cli, root))
        print(f"{total - failed} passed, {failed} failed")
        return 1 if failed or not total else 0


if __name__ == "__main__":
    sys.exit(main())
