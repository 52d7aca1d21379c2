#!/usr/bin/env python3
"""End-to-end proof of the repaired recording written as a transport stream: ffmpeg makes
recordings of MPEG-2 video with AC-3 (48 kHz 5.1 at 448 kbit/s and 2.0 at 192, 44.1 kHz 2.0)
or E-AC-3, muxed as MPEG-TS and as M2TS; packets of the audio PID are lost in bursts (one from
a packet that opens a PES packet) and so are packets of any PID; tolvane-cli repairs each to a
target of the source's own kind. Each repair is judged against the undamaged recording:

- ffprobe's audio packets: the undamaged recording's number, each with its timestamp;
- the audio ffmpeg copies out of the repair: the track tolvane-cli writes when asked for the
  track alone, byte for byte; each frame the undamaged recording's at its index, or the
  silence put in place of a lost one, as many of those as the log says were put in;
- every packet of another PID as it was in the damaged source, in the same order;
- ffmpeg decodes the audio with CRC checks on without an error.

Usage: ts_recording_test.py TOLVANE_CLI REPO_ROOT [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import json
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_streams import command_line, missing, run, verdict, workspace  # noqa: E402

SECONDS = 6


class Stream:
    def __init__(self, name, codec, rate, layout, kbps):
        self.name, self.codec, self.rate, self.layout, self.kbps = name, codec, rate, layout, kbps


STREAMS = [
    Stream("AC-3 48k 5.1 448", "ac3", 48000, "5.1", 448),
    Stream("AC-3 48k 2.0 192", "ac3", 48000, "stereo", 192),
    Stream("AC-3 44.1k 2.0 192", "ac3", 44100, "stereo", 192),
    Stream("E-AC-3 48k 2.0 192", "eac3", 48000, "stereo", 192),
]
# (container, packet size, ffmpeg's options for it)
CONTAINERS = [("ts", 188, []), ("m2ts", 192, ["-mpegts_m2ts_mode", "1"])]


def encode(stream, container, options, path):
    d = f"duration={SECONDS}"
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-y",
             "-f", "lavfi", "-i", f"testsrc2=size=320x240:rate=25:{d}",
             "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={stream.rate}:{d}",
             "-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate={stream.rate}:"
                                   f"amplitude=0.2:{d}",
             "-filter_complex", f"[1][2]amix=inputs=2,aformat=channel_layouts={stream.layout}[a]",
             "-map", "0:v", "-map", "[a]", "-c:v", "mpeg2video", "-b:v", "2M",
             "-c:a", stream.codec, "-b:a", f"{stream.kbps}k", "-f", "mpegts", *options, path])
    if r.returncode != 0:
        raise RuntimeError(f"ffmpeg could not make {path}: {r.stderr}")


def packets(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def pid_of(packet, prefix):
    return ((packet[prefix + 1] & 0x1F) << 8) | packet[prefix + 2]


def audio_pid(pkts, prefix):
    """The PID whose PES packets are private stream 1 (AC-3 and E-AC-3 in ffmpeg's muxing) or
    its M2TS form, extended stream 0xFD."""
    for p in pkts:
        if not p[prefix + 1] & 0x40:
            continue
        at = prefix + 4 + (1 + p[prefix + 4] if p[prefix + 3] & 0x20 else 0)
        if p[at:at + 3] == b"\x00\x00\x01" and p[at + 3] in (0xBD, 0xFD):
            return pid_of(p, prefix)
    raise ValueError("no audio PID")


def damage(data, size):
    """Bursts of the audio PID's packets lost (the second from a packet that opens a PES
    packet), then bursts of packets of any PID."""
    prefix = size - 188
    pkts = packets(data, size)
    pid = audio_pid(pkts, prefix)
    audio = [i for i, p in enumerate(pkts) if pid_of(p, prefix) == pid]
    lost = set(audio[len(audio) // 5:len(audio) // 5 + 3])
    k = len(audio) // 2
    while not pkts[audio[k]][prefix + 1] & 0x40:
        k += 1
    lost.update(audio[k:k + 12])
    lost.update(range(len(pkts) * 3 // 10, len(pkts) * 3 // 10 + 25))
    lost.update(range(len(pkts) * 7 // 10, len(pkts) * 7 // 10 + 8))
    return b"".join(p for i, p in enumerate(pkts) if i not in lost), pid


def probe_audio(path):
    r = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
             "packet=pts", "-of", "json", "-show_packets", path])
    if r.returncode != 0:
        raise RuntimeError(f"ffprobe cannot read {path}: {r.stderr}")
    return [p.get("pts") for p in json.loads(r.stdout)["packets"]]


def copy_audio(path, codec, out):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a:0", "-c", "copy",
             "-f", codec, out])
    if r.returncode != 0:
        raise RuntimeError(f"ffmpeg cannot copy the audio of {path}: {r.stderr}")
    with open(out, "rb") as f:
        return f.read()


def units(data, codec):
    """The track cut into frames (AC-3) or into time slots (E-AC-3: a substream 0 frame of
    type 0 or 2 and the frames after it), by their headers."""
    out, at = [], 0
    while at + 6 <= len(data):
        if data[at:at + 2] != b"\x0b\x77":
            raise ValueError(f"no sync word at byte {at}")
        if codec == "ac3":
            fscod, code = data[at + 4] >> 6, data[at + 4] & 0x3F
            kbps = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448,
                    512, 576, 640][code >> 1]
            size = {0: kbps * 4, 2: kbps * 6}.get(
                fscod, (kbps * 1536 * 1000 // 44100 // 16 + (code & 1)) * 2)
            opens = True
        else:
            size = ((((data[at + 2] & 0x07) << 8) | data[at + 3]) + 1) * 2
            opens = (data[at + 2] >> 6) != 1 and (data[at + 2] >> 3) & 0x07 == 0
        if opens or not out:
            out.append(data[at:at + size])
        else:
            out[-1] += data[at:at + size]
        at += size
    return out


def decoder_errors(path):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-err_detect", "crccheck", "-i", path,
             "-map", "0:a:0", "-f", "null", "-"])
    return r.returncode != 0 or r.stderr.strip() != "", r.stderr.strip()[:300]


def run_case(stream, container, size, options, work, cli, root):
    problems = []
    clean = os.path.join(work, f"clean.{container}")
    source = os.path.join(work, f"damaged.{container}")
    target = os.path.join(work, f"repaired.{container}")
    track = os.path.join(work, f"repaired.{stream.codec}")
    encode(stream, container, options, clean)
    with open(clean, "rb") as f:
        damaged, pid = damage(f.read(), size)
    with open(source, "wb") as f:
        f.write(damaged)
    for out in (target, track):
        r = run([cli, "--yes", "--library", root, source, out])
        if r.returncode != 0:
            return [f"tolvane-cli {out} exited {r.returncode}: {r.stdout[-400:]} {r.stderr}"]
    log = r.stdout
    filled = sum(int(n) for n in re.findall(r"replaced by (\d+) frames", log))
    if filled == 0:
        problems.append("the damage left nothing to fill")

    expected_pts = probe_audio(clean)
    got_pts = probe_audio(target)
    if len(got_pts) != len(expected_pts):
        problems.append(f"{len(got_pts)} audio packets, {len(expected_pts)} expected")
    moved = [i for i, (a, b) in enumerate(zip(expected_pts, got_pts)) if a != b]
    if moved:
        problems.append(f"audio timestamps differ at {len(moved)} indices, first {moved[:5]}")

    original = units(copy_audio(clean, stream.codec, os.path.join(work, "o." + stream.codec)),
                     stream.codec)
    copied = copy_audio(target, stream.codec, os.path.join(work, "c." + stream.codec))
    with open(track, "rb") as f:
        alone = f.read()
    if copied != alone:
        problems.append("the audio in the recording is not the track the repair writes alone")
    got = units(copied, stream.codec)
    if len(got) != len(original):
        problems.append(f"{len(got)} frames, {len(original)} expected")
    others = [i for i, (a, b) in enumerate(zip(original, got)) if a != b]
    kinds = {bytes(got[i]) for i in others}
    if len(others) != filled or len(kinds) > 1:
        problems.append(f"{len(others)} frames differ from the original's at their index, "
                        f"{filled} were filled, in {len(kinds)} kinds of frame")

    prefix = size - 188
    with open(target, "rb") as f:
        written = f.read()
    if len(written) % size:
        problems.append(f"{len(written)} bytes are no whole number of {size}-byte packets")
    mine = [p for p in packets(written, size) if pid_of(p, prefix) != pid]
    theirs = [p for p in packets(damaged, size) if pid_of(p, prefix) != pid]
    if mine != theirs:
        problems.append("the packets of the other PIDs are not the source's")
    failed, message = decoder_errors(target)
    if failed:
        problems.append(f"the decoder reports: {message}")
    return problems


def main():
    args = command_line()
    if (status := missing("ffmpeg", "ffprobe")) is not None:
        return status
    failures = 0
    for stream in STREAMS:
        for container, size, options in CONTAINERS:
            label = f"{stream.name}, {container}"
            with workspace(args.keep, "tolvane-tsrec-", label.replace(" ", "_")) as work:
                problems = run_case(stream, container, size, options, work, args.cli, args.root)
            failures += verdict(label, problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
