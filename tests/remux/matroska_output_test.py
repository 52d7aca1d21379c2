#!/usr/bin/env python3
"""The repaired recording in Matroska, judged on real streams: ffmpeg makes transport streams
(188-byte and M2TS 192-byte packets) and DVD VOBs with MPEG-2 video and AC-3; packets of the
audio PID (and, in a transport stream, a few of the video's) or whole sectors are lost;
tolvane-cli repairs each into a .mkv. Each output must have, read back by ffprobe:
  - the undamaged recording's audio packet timestamps at every frame index,
  - the undamaged recording's offset between the audio and the video,
  - every frame that survived the damage byte for byte at its index, silence elsewhere,
  - audio that ffmpeg decodes with CRC checks on without an error,
  - as many video packets as ffprobe counts in the damaged source.

Usage: matroska_output_test.py TOLVANE_CLI REPO_ROOT [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "precise"))
from container_repair_test import (  # noqa: E402
    Piece, damage_container, demux_program_stream, silence_frame, split_frames)
from real_streams import command_line, missing, run, verdict, workspace  # noqa: E402

SECTOR = 2048


def demux_ts(data, size):
    """Packets of a transport stream of size-byte packets, the AC-3 PID's (PES of stream 0xBD)
    with the track bytes each holds; video packets marked."""
    pieces, es, audio, video = [], 0, None, None
    prefix = size - 188
    for p in range(0, len(data), size):
        pkt = data[p + prefix:p + size]
        if pkt[0] != 0x47:
            raise ValueError(f"no sync byte at {p}")
        pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
        unit_start = bool(pkt[1] & 0x40)
        control = (pkt[3] >> 4) & 3
        at = 4 + (1 + pkt[4] if control & 2 else 0)
        piece = Piece(p, p + size)
        piece.video = False
        # Private stream 1, or in M2TS the extended stream id.
        if control & 1 and unit_start and pkt[at:at + 4] in (b"\x00\x00\x01\xbd",
                                                              b"\x00\x00\x01\xfd"):
            audio = pid
        if control & 1 and unit_start and pkt[at:at + 4] == b"\x00\x00\x01\xe0":
            video = pid
        piece.video = pid == video
        if pid == audio and control & 1:
            if unit_start:
                piece.pes_start = True
                at += 9 + pkt[at + 8]
            piece.es_start = es
            es += 188 - at
            piece.es_end = es
        pieces.append(piece)
    return pieces


def eac3_frames(data):
    """(offset, end) of each frame of an E-AC-3 stream of one independent substream."""
    frames, at = [], 0
    while at + 4 <= len(data):
        if data[at:at + 2] != b"\x0b\x77":
            raise ValueError(f"no E-AC-3 frame at byte {at}")
        end = at + ((((data[at + 2] & 7) << 8) | data[at + 3]) + 1) * 2
        frames.append((at, end))
        at = end
    return frames


def frames_of(data, enhanced):
    if enhanced:
        return eac3_frames(data)
    return [(f.offset, f.end) for f in split_frames(data)]


def lose_audio(bursts):
    """Bursts of the track's packets or sectors: (where among them, how many)."""
    def pick(pieces):
        audio = [i for i, p in enumerate(pieces) if p.es_start is not None]
        return [("lose", audio[int(len(audio) * f):int(len(audio) * f) + n]) for f, n in bursts]
    return pick


def lose_video_too(bursts, video_fraction, count):
    def pick(pieces):
        video = [i for i, p in enumerate(pieces) if getattr(p, "video", False)]
        k = int(len(video) * video_fraction)
        return lose_audio(bursts)(pieces) + [("lose", video[k:k + count])]
    return pick


# (name, container, ffmpeg audio options, damage)
CASES = [
    ("TS 48k 5.1 448", "ts", ["-ac", "6", "-b:a", "448k"],
     lose_audio([(0.2, 3), (0.5, 1), (0.8, 12)])),
    ("TS 48k 2.0 192, video packets lost too", "ts", ["-ac", "2", "-b:a", "192k"],
     lose_video_too([(0.3, 5), (0.7, 2)], 0.4, 3)),
    ("M2TS 48k 5.1 448", "m2ts", ["-ac", "6", "-b:a", "448k"],
     lose_audio([(0.25, 4), (0.6, 9)])),
    ("VOB 48k 5.1 448", "vob", ["-ac", "6", "-b:a", "448k"],
     lose_audio([(0.3, 2), (0.65, 5)])),
    ("VOB 48k 2.0 192", "vob", ["-ac", "2", "-b:a", "192k"],
     lose_audio([(0.4, 1), (0.75, 3)])),
    ("TS E-AC-3 48k 2.0 192", "ts", ["-c:a", "eac3", "-ac", "2", "-b:a", "192k"],
     lose_audio([(0.3, 3), (0.6, 1)])),
]


def make(case, work):
    name, kind, audio, _ = case
    slug = name.split(",")[0].replace(" ", "_")
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    source = ["-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=6",
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6",
              "-c:v", "mpeg2video", "-b:v", "1500k", "-c:a", "ac3"] + audio
    muxer = {"ts": ["-f", "mpegts"], "m2ts": ["-f", "mpegts", "-mpegts_m2ts_mode", "1"],
             "vob": ["-f", "dvd"]}[kind]
    path = os.path.join(work, f"{slug}.{kind}")
    subprocess.run(ff + source + muxer + [path], check=True, stdin=subprocess.DEVNULL)
    enhanced = "eac3" in audio
    track = os.path.join(work, f"{slug}.ac3")
    subprocess.run(ff + ["-i", path, "-map", "0:a", "-c", "copy", "-f",
                         "eac3" if enhanced else "ac3", track],
                   check=True, stdin=subprocess.DEVNULL)
    return path, track, enhanced


def probe_packets(path, stream):
    """The pts of each packet of the stream (None where it has none), in its time base."""
    done = run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "packet=pts", "-of", "json", path])
    return [p.get("pts") for p in json.loads(done.stdout).get("packets", [])]


def probe_start(path, stream):
    done = run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "stream=start_time", "-of", "json", path])
    return float(json.loads(done.stdout)["streams"][0]["start_time"])


def run_case(case, work, cli, root):
    name, kind, _, pick = case
    container, track, enhanced = make(case, work)
    with open(container, "rb") as f:
        data = f.read()
    with open(track, "rb") as f:
        original = f.read()
    frames = frames_of(original, enhanced)
    pieces = demux_program_stream(data) if kind == "vob" else \
        demux_ts(data, 192 if kind == "m2ts" else 188)
    damaged, gone = damage_container(data, pieces, pick(pieces))
    survived = [not any(s < end and e > start for s, e in gone) for start, end in frames]
    damaged_path = os.path.join(work, "damaged." + kind)
    with open(damaged_path, "wb") as f:
        f.write(damaged)
    out = os.path.join(work, "repaired.mkv")
    done = run([cli, "--yes", "--library", root, damaged_path, out])
    if done.returncode != 0 or not os.path.exists(out):
        return [f"exit status {done.returncode}, no recording: {done.stderr.strip()}"]
    failures = []
    if all(survived):
        failures.append("the damage hit no frame: the case proves nothing")

    # Timestamps: the undamaged recording's (90 kHz) at every index, in Matroska's ms.
    want = probe_packets(container, "a")
    got = probe_packets(out, "a")
    if len(want) != len(frames):
        failures.append(f"ffprobe reads {len(want)} audio packets of the original's "
                        f"{len(frames)} frames")
    if len(got) != len(want):
        failures.append(f"{len(got)} audio packets, the undamaged recording has {len(want)}")
    wrong = [i for i, (w, g) in enumerate(zip(want, got)) if g is None or (w + 45) // 90 != g]
    if wrong:
        i = wrong[0]
        failures.append(f"{len(wrong)} audio timestamps differ, first at frame {i}: "
                        f"{got[i]} ms, the undamaged recording's {want[i] / 90:.3f} ms")
    # The offset between audio and video: to the millisecond both are rounded to.
    offset = probe_start(out, "a") - probe_start(out, "v")
    offset_want = probe_start(container, "a") - probe_start(container, "v")
    if abs(offset - offset_want) > 0.0011:
        failures.append(f"audio starts {offset:.4f} s after the video, the undamaged "
                        f"recording {offset_want:.4f} s")

    # The track's bytes, frame by frame.
    repaired_track = os.path.join(work, "repaired.ac3")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", out, "-map", "0:a",
                    "-c", "copy", "-f", "eac3" if enhanced else "ac3", repaired_track],
                   check=True, stdin=subprocess.DEVNULL)
    with open(repaired_track, "rb") as f:
        repaired = f.read()
    out_frames = frames_of(repaired, enhanced)
    # AC-3 fills with the library's silence; E-AC-3's silence is padded to the track's
    # typical size, which the E-AC-3 tests judge: here only that a frame is there.
    first = frames[0]
    silence = None if enhanced else silence_frame(root, split_frames(original[:first[1]])[0])
    misplaced = [i for i, (start, end) in enumerate(frames)
                 if i >= len(out_frames) or
                 (survived[i] and repaired[out_frames[i][0]:out_frames[i][1]] !=
                  original[start:end]) or
                 (not survived[i] and silence is not None and
                  repaired[out_frames[i][0]:out_frames[i][1]] != silence)]
    if len(out_frames) != len(frames):
        failures.append(f"{len(out_frames)} frames, the original has {len(frames)}")
    if misplaced:
        failures.append(f"{len(misplaced)} frames not the original's or silence at their "
                        f"index, first {misplaced[0]}")

    decode = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect",
                  "crccheck", "-xerror", "-i", out, "-map", "0:a", "-f", "null", "-"])
    errors = [line for line in decode.stderr.splitlines() if line.strip()]
    if decode.returncode != 0 or errors:
        failures.append(f"ffmpeg decodes with errors: {errors[:2]}")

    video_in = len(probe_packets(damaged_path, "v"))
    video_out = len(probe_packets(out, "v"))
    if video_out != video_in or video_in == 0:
        failures.append(f"{video_out} video packets, the damaged source has {video_in}")
    return failures


def main():
    args = command_line()
    if (status := missing("ffmpeg", "ffprobe")) is not None:
        return status
    failed = 0
    for case in CASES:
        with workspace(args.keep, "tolvane-mkv-", case[0].replace(" ", "_")) as work:
            failures = run_case(case, work, args.cli, args.root)
        failed += verdict(case[0], failures)
    print(f"{len(CASES) - failed} of {len(CASES)} recordings right")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
