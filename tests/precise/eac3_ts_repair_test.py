#!/usr/bin/env python3
"""End-to-end proof of the repair of an E-AC-3 track inside a transport stream: ffmpeg's eac3
encoder makes the stream and its MPEG-TS muxer the recording, packets of the audio track are
lost in bursts (one of them the packet that holds a PES header), tolvane-cli repairs the
recording, and each repair is judged by ffmpeg's decoder with CRC checks on and slot by slot
against the original: the original's number of slots exactly, every slot whose bytes all
survived byte for byte at its own index, one layout throughout.

Usage: eac3_ts_repair_test.py TOLVANE_CLI REPO_ROOT [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eac3_repair_test import Stream, decoder_errors, encode, split_frames  # noqa: E402
from real_streams import (command_line, missing, repair, verdict,  # noqa: E402
                          without_packets, workspace)

PACKET = 188

STREAMS = [
    Stream("48k 5.1 640", 48000, "5.1", 640, 10),
    Stream("48k 2.0 192", 48000, "stereo", 192, 8),
    Stream("44.1k 2.0 192", 44100, "stereo", 192, 8),
]

# Bursts of lost audio packets: (where among them, how many, whether the burst starts at
# the next packet that opens a PES packet).
DAMAGES = [
    ("1 packet", [(0.2, 1, False)]),
    ("the packet that holds a PES header", [(0.35, 1, True)]),
    ("bursts of 12 and 30 packets", [(0.15, 12, False), (0.6, 30, True)]),
    ("7 bursts of 1 to 20 packets", [(0.1 + 0.11 * k, 1 + 3 * k, k % 2 == 1) for k in range(7)]),
]


def audio_packets(ts):
    """(pid, [(packet index, payload start, unit start)]) of the track ffmpeg muxed."""
    pid = None
    found = []
    for i in range(0, len(ts) // PACKET):
        p = ts[i * PACKET:(i + 1) * PACKET]
        if p[0] != 0x47:
            raise ValueError(f"no sync byte at packet {i}")
        this = ((p[1] & 0x1F) << 8) | p[2]
        start = bool(p[1] & 0x40)
        at = 4
        if p[3] & 0x20:
            at += 1 + p[4]
        if not p[3] & 0x10 or at >= PACKET:
            continue
        if pid is None and start and p[at:at + 4] == b"\x00\x00\x01\xbd":
            pid = this
        if this == pid:
            if start:
                at += 9 + p[at + 8]
            found.append((i, at, start))
    return pid, found


def slots_of(data):
    """Each time slot's (offset, end) and its substream 0 frame's layout key."""
    slots = []
    for f in split_frames(data):
        if f.key[0] != 1 and f.key[1] == 0:
            slots.append([f.offset, f.end, f.key])
        else:
            slots[-1][1] = f.end
    return slots


def run_case(stream, name, bursts, raw_path, ts_path, work, cli, root):
    with open(raw_path, "rb") as f:
        original = f.read()
    with open(ts_path, "rb") as f:
        ts = f.read()
    slots = slots_of(original)
    _, packets = audio_packets(ts)
    # The track's bytes as the packets carry them: what the recording says the stream is.
    es = b"".join(ts[i * PACKET + at:(i + 1) * PACKET] for i, at, _ in packets)
    if es != original:
        return [f"the muxed track is not the encoded stream ({len(es)} of {len(original)} bytes)"]
    lost = set()
    for fraction, count, at_header in bursts:
        k = int(len(packets) * fraction)
        while at_header and not packets[k][2]:
            k += 1
        lost.update(range(k, k + count))
    gone = bytearray(len(original))
    pos = 0
    for k, (i, at, _) in enumerate(packets):
        size = PACKET - at
        if k in lost:
            gone[pos:pos + size] = b"\x01" * size
        pos += size
    damaged = without_packets(ts, {packets[k][0] for k in lost})
    slug = f"{stream.name}-{name}".replace(" ", "_").replace(",", "")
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
    stray = [i for i, s in enumerate(got) if s[2] != slots[0][2]]
    if stray:
        failures.append(f"one layout throughout: slot {stray[0]} of {len(stray)} differs")
    whole = [i for i, (a, b, _) in enumerate(slots) if not any(gone[a:b])]
    if len(whole) == len(slots):
        failures.append("the damage touched no slot")
    moved = [i for i in whole if i >= len(got) or
             repaired[got[i][0]:got[i][1]] != original[slots[i][0]:slots[i][1]]]
    if moved:
        failures.append(f"surviving slots at their index: {len(moved)} are not, first {moved[0]}")
    errors = decoder_errors(repaired_path)
    if errors:
        failures.append("decodes with CRC checks: " + " | ".join(errors[:3]))
    if failures:
        failures += ["log| " + line for line in done.stdout.splitlines()[:20]]
    return failures


def main():
    args = command_line()
    cli, root = args.cli, args.root
    if (status := missing("ffmpeg")) is not None:
        return status
    with workspace(args.keep, "tolvane-eac3-ts-") as work:
        failed = total = 0
        for stream in STREAMS:
            base = os.path.join(work, stream.name.replace(" ", "_"))
            encode(stream, base + ".eac3")
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "eac3", "-i",
                            base + ".eac3", "-c", "copy", "-f", "mpegts", base + ".ts"],
                           check=True, stdin=subprocess.DEVNULL)
            for name, bursts in DAMAGES:
                total += 1
                failed += verdict(f"{stream.name} / {name}",
                                  run_case(stream, name, bursts, base + ".eac3", base + ".ts",
                                           work, cli, root))
        print(f"{total - failed} passed, {failed} failed")
        return 1 if failed or not total else 0


if __name__ == "__main__":
    sys.exit(main())
