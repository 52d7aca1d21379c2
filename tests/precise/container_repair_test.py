#!/usr/bin/env python3
"""End-to-end proof of the repair of a recording's AC-3 track on real containers: ffmpeg
encodes AC-3 and muxes it into DVD VOBs (audio alone and beside an MPEG-2 video track), into
MPEG-1 program streams and into MPEG transport streams (audio alone, and beside MPEG-2 video in
188-byte packets and in 192-byte M2TS packets); whole 2,048-byte sectors are lost or zero-filled
(the first audio sector among them), an audio PES packet's length field is damaged, bursts of
the audio PID's packets are lost (among them the packets that hold a PES header, and 16 or 32
packets, which bring the continuity counter round to where it was), and bursts of packets of any
PID; tolvane-cli repairs each. The test demultiplexes every original container itself, so it knows which
frames of the track every sector or packet carried and so which frames survive each damage.
A repair must have exactly the original's number of frames, every surviving frame byte for
byte at its original index and the library's silence at every other, one layout throughout,
and decode under ffmpeg with CRC checks on without an error.

Usage: container_repair_test.py TOLVANE_CLI REPO_ROOT [--only TEXT] [--jobs N] [--keep DIR]

Exits 77 (CTest's skip) when ffmpeg is missing, unless CI=true.
"""

import concurrent.futures
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_streams import command_line, log_lines, missing, verdict, workspace  # noqa: E402

SECTOR = 2048
TS_PACKET = 188
RATES = {0: 48000, 1: 44100, 2: 32000}
BITRATES = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512,
            576, 640]


def frame_bytes(fscod, frmsizecod):
    kbps = BITRATES[frmsizecod >> 1]
    if fscod == 0:
        return kbps * 4
    if fscod == 2:
        return kbps * 6
    return (kbps * 1536 * 1000 // 44100 // 16 + (frmsizecod & 1)) * 2


class Frame:
    def __init__(self, data, offset):
        if data[offset:offset + 2] != b"\x0b\x77" or offset + 7 > len(data):
            raise ValueError(f"no AC-3 frame at byte {offset}")
        fscod, frmsizecod = data[offset + 4] >> 6, data[offset + 4] & 0x3F
        if fscod == 3 or frmsizecod >= 38:
            raise ValueError(f"no AC-3 header at byte {offset}")
        bits = int.from_bytes(data[offset + 6:offset + 8], "big")
        acmod = bits >> 13
        at = 3 + (2 if acmod & 1 and acmod != 1 else 0) + (2 if acmod & 4 else 0) + \
            (2 if acmod == 2 else 0)
        lfeon = (bits >> (15 - at)) & 1
        self.offset = offset
        self.size = frame_bytes(fscod, frmsizecod)
        self.end = offset + self.size
        # The format a repair keeps throughout; the 44.1 kHz padding bit aside.
        self.layout = (fscod, frmsizecod >> 1, acmod, lfeon)
        if self.end > len(data):
            raise ValueError(f"AC-3 frame at byte {offset} cut short")


def split_frames(data):
    frames = []
    while not frames or frames[-1].end < len(data):
        frames.append(Frame(data, frames[-1].end if frames else 0))
    return frames


# ---- what the original containers carry ---------------------------------------------------

class Piece:
    """A sector or packet of a container: its bytes [start, end) in the file, and the
    track bytes [es_start, es_end) it carries (es_start == es_end: none)."""

    def __init__(self, start, end):
        self.start, self.end = start, end
        self.es_start = self.es_end = None
        self.pes_start = False  # a transport stream packet that holds a PES header
        self.length_at = None  # a program stream sector: where its audio PES length lies
        self.pts = None  # the timestamp of its audio PES packet


def pes_header(data, q):
    """The payload's start and the timestamp of the PES packet at q: MPEG-2's header, or
    MPEG-1's (stuffing, the decoder buffer's size, then the timestamps)."""
    def pts_at(i):
        b = data[i:i + 5]
        return ((b[0] & 0x0E) << 29) | (b[1] << 22) | ((b[2] & 0xFE) << 14) | (b[3] << 7) | \
            (b[4] >> 1)
    if data[q + 6] & 0xC0 == 0x80:
        return q + 9 + data[q + 8], pts_at(q + 9) if data[q + 7] & 0x80 else None
    i = q + 6
    while data[i] == 0xFF:
        i += 1
    if data[i] & 0xC0 == 0x40:
        i += 2
    if data[i] & 0xE0 == 0x20:
        return i + (10 if data[i] & 0x10 else 5), pts_at(i)
    return i + 1, None


def demux_program_stream(data):
    """The 2,048-byte sectors of a program stream (a DVD's, or an MPEG-1 one whose packs
    ffmpeg cuts the same way, some without a pack header of their own) with the bytes of the
    AC-3 substream 0x80 each holds."""
    pieces, es = [], 0
    for p in range(0, len(data), SECTOR):
        piece = Piece(p, min(p + SECTOR, len(data)))
        q = p
        if data[q:q + 4] == b"\x00\x00\x01\xba":
            q += 12 if data[q + 4] & 0xF0 == 0x20 else 14 + (data[q + 13] & 7)
        while q + 6 <= piece.end and data[q:q + 3] == b"\x00\x00\x01":
            length = 6 + int.from_bytes(data[q + 4:q + 6], "big")
            if data[q + 3] == 0xBD:
                payload, pts = pes_header(data, q)
                if data[payload] == 0x80:
                    n = q + length - (payload + 4)
                    piece.length_at, piece.pts = q + 4, pts
                    if piece.es_start is None:
                        piece.es_start = es
                    es += n
                    piece.es_end = es
            q += length
        if q != piece.end:
            raise ValueError(f"the packets of the sector at byte {p} end at {q}")
        pieces.append(piece)
    return pieces


def demux_transport_stream(data, size=TS_PACKET):
    """The audio PID's packets (the PES of stream 0xBD or 0xFD) with the track bytes each holds; the
    other packets as pieces without track bytes. M2TS packets are 192 bytes, a 4-byte
    timestamp before each."""
    pieces, es = [], 0
    audio = None
    for p in range(0, len(data), size):
        pkt = data[p + size - TS_PACKET:p + size]
        if pkt[0] != 0x47:
            raise ValueError(f"no sync byte at {p}")
        pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
        unit_start = bool(pkt[1] & 0x40)
        control = (pkt[3] >> 4) & 3
        at = 4 + (1 + pkt[4] if control & 2 else 0)
        piece = Piece(p, p + size)
        # Private stream 1, or in M2TS the extended stream id.
        if control & 1 and unit_start and pkt[at:at + 3] == b"\x00\x00\x01" and \
                pkt[at + 3] in (0xBD, 0xFD):
            audio = pid
        if pid == audio and control & 1:
            if unit_start:
                piece.pes_start = True
                at += 9 + pkt[at + 8]
            piece.es_start = es
            es += TS_PACKET - at
            piece.es_end = es
        pieces.append(piece)
    return pieces


# ---- the streams and the damage ------------------------------------------------------------

class Stream:
    def __init__(self, name, rate, layout, bitrate, seconds, muxes):
        self.name, self.rate, self.layout = name, rate, layout
        self.bitrate, self.seconds, self.muxes = bitrate, seconds, muxes


MUXES = ["VOB", "VOB with video", "MPEG-1", "TS"]
# Transport streams beside video, in 188- and 192-byte packets, for the two formats whose
# real recordings slipped: at 32 kHz and 96 kbit/s five frames fill 16 packets exactly.
VIDEO_TS = ["TS with video", "M2TS with video"]

STREAMS = [
    Stream("48k 5.1 448", 48000, "5.1", 448, 6, MUXES),
    Stream("48k 5.1 384", 48000, "5.1", 384, 5, MUXES),
    Stream("48k 2.0 192", 48000, "stereo", 192, 6, MUXES),
    Stream("44.1k 2.0 192", 44100, "stereo", 192, 6, MUXES + VIDEO_TS),
    Stream("32k 2.0 96", 32000, "stereo", 96, 10, MUXES + VIDEO_TS),
]


def encode(stream, work):
    channels = {"stereo": "stereo|FL=c0|FR=0.7*c0",
                "5.1": "5.1|FL=c0|FR=0.9*c0|FC=0.8*c0|LFE=0.5*c0|BL=0.6*c0|BR=0.7*c0"}
    base = os.path.join(work, stream.name.replace(" ", "_"))
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    subprocess.run(
        ff + ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={stream.rate}:"
                                   f"duration={stream.seconds}",
              "-f", "lavfi",
              "-i", f"anoisesrc=color=pink:seed=7:amplitude=0.2:sample_rate={stream.rate}:"
                    f"duration={stream.seconds}",
              "-filter_complex", f"[0][1]amix=inputs=2,pan={channels[stream.layout]}",
              "-c:a", "ac3", "-b:a", f"{stream.bitrate}k", "-f", "ac3", base + ".ac3"],
        check=True, stdin=subprocess.DEVNULL)
    paths = {"VOB": base + ".vob", "VOB with video": base + "_video.vob",
             "MPEG-1": base + ".mpg", "TS": base + ".ts",
             "TS with video": base + "_video.ts", "M2TS with video": base + "_video.m2ts"}
    subprocess.run(ff + ["-i", base + ".ac3", "-c:a", "copy", "-f", "dvd", paths["VOB"]],
                   check=True, stdin=subprocess.DEVNULL)
    subprocess.run(ff + ["-i", base + ".ac3", "-c:a", "copy", "-f", "mpeg", paths["MPEG-1"]],
                   check=True, stdin=subprocess.DEVNULL)
    subprocess.run(ff + ["-f", "lavfi", "-i", f"testsrc=size=352x288:rate=25:"
                                              f"duration={stream.seconds}",
                         "-i", base + ".ac3", "-c:v", "mpeg2video", "-b:v", "2M",
                         "-c:a", "copy", "-f", "dvd", paths["VOB with video"]],
                   check=True, stdin=subprocess.DEVNULL)
    subprocess.run(ff + ["-i", base + ".ac3", "-c:a", "copy", "-f", "mpegts", paths["TS"]],
                   check=True, stdin=subprocess.DEVNULL)
    for mux, m2ts in (("TS with video", "0"), ("M2TS with video", "1")):
        if mux not in stream.muxes:
            continue
        subprocess.run(ff + ["-f", "lavfi", "-i", f"testsrc=size=352x288:rate=25:"
                                                  f"duration={stream.seconds}",
                             "-i", base + ".ac3", "-c:v", "mpeg2video", "-b:v", "2M",
                             "-c:a", "copy", "-f", "mpegts", "-mpegts_m2ts_mode", m2ts,
                             paths[mux]],
                       check=True, stdin=subprocess.DEVNULL)
    return base + ".ac3", paths


# A damage picks pieces: ("lose" or "zero", [piece indices]). A burst of sectors starts at
# the first sector from its place on that carries audio, so that it hits the track beside
# video too; packets are counted among the audio PID's.
def sectors(kind, count, fraction):
    def pick(pieces):
        first = int(len(pieces) * fraction)
        while pieces[first].es_start is None:
            first += 1
        return [(kind, list(range(first, min(first + count, len(pieces) - 1))))]
    return pick


def packets(count, fraction, at_pes_start):
    def pick(pieces):
        audio = [i for i, p in enumerate(pieces) if p.es_start is not None]
        k = int(len(audio) * fraction)
        if at_pes_start:
            while not pieces[audio[k]].pes_start:
                k += 1
        else:
            while pieces[audio[k]].pes_start or pieces[audio[k + 1]].pes_start:
                k += 1
        return [("lose", audio[k:k + count])]
    return pick


def any_pid(audio_count, fraction):
    """A burst of packets of every PID from an audio PES header on, up to the packet before
    the audio PID's audio_count + 1st: exactly audio_count of the audio packets go, with the
    video and table packets between them."""
    def pick(pieces):
        k = int(len(pieces) * fraction)
        while not pieces[k].pes_start:
            k += 1
        taken, end = 0, k
        while taken < audio_count or pieces[end].es_start is None:
            taken += pieces[end].es_start is not None
            end += 1
        return [("lose", list(range(k, end)))]
    return pick


def over_header(count, before, fraction):
    """count audio packets from before packets ahead of a PES header: the end of one PES
    and the start of the next go, and the frames after the header are whole."""
    def pick(pieces):
        audio = [i for i, p in enumerate(pieces) if p.es_start is not None]
        k = int(len(audio) * fraction)
        while not pieces[audio[k]].pes_start:
            k += 1
        return [("lose", audio[k - before:k - before + count])]
    return pick


def file_packets(count, fraction):
    """count packets in a row from a place in the file, whatever they carry."""
    def pick(pieces):
        first = int(len(pieces) * fraction)
        return [("lose", list(range(first, first + count)))]
    return pick


def pes_length(value, fraction):
    """An audio sector's PES length field set to value: damage to that packet's header alone,
    which costs no frame."""
    def pick(pieces):
        k = int(len(pieces) * fraction)
        while pieces[k].length_at is None:
            k += 1
        return [("length", [(k, value)])]
    return pick


def several(*picks):
    def pick(pieces):
        return [burst for p in picks for burst in p(pieces)]
    return pick


SECTOR_DAMAGE = [
    ("1 lost sector", sectors("lose", 1, 0.3)),
    ("7 lost sectors", sectors("lose", 7, 0.5)),
    ("40 lost sectors", sectors("lose", 40, 0.2)),
    ("1 zeroed sector", sectors("zero", 1, 0.6)),
    ("13 zeroed sectors", sectors("zero", 13, 0.4)),
    ("lost and zeroed bursts", several(sectors("lose", 3, 0.15), sectors("zero", 5, 0.45),
                                       sectors("lose", 11, 0.7))),
    # Each with a loss further on, so that a target is written and the frames after the
    # damaged length are seen at their index.
    ("PES length 0xFFFF", several(pes_length(0xFFFF, 0.4), sectors("lose", 2, 0.6))),
    ("PES length 0xC000", several(pes_length(0xC000, 0.3), sectors("lose", 1, 0.8))),
    # The target starts at the first frame the first surviving timestamp dates.
    ("the first audio sector lost", several(sectors("lose", 1, 0.0), sectors("lose", 5, 0.5))),
]

# MPEG-1 program streams: sector damage as a VOB's, fewer kinds.
MPEG1_DAMAGE = [d for d in SECTOR_DAMAGE if d[0] in (
    "7 lost sectors", "lost and zeroed bursts", "PES length 0xFFFF",
    "the first audio sector lost")]

PACKET_DAMAGE = [
    ("the packet with a PES header", packets(1, 0.3, True)),
    ("1 packet inside a PES", packets(1, 0.5, False)),
    ("30 packets from a PES header", packets(30, 0.2, True)),
    ("12 packets from inside a PES", packets(12, 0.6, False)),
    ("three bursts", several(packets(2, 0.15, True), packets(5, 0.45, False),
                             packets(17, 0.75, True))),
]

# 16 or 32 packets lost bring the counter round to the value it had: only the clock shows
# that whole PES packets went. After 15 the counter is the one before them.
COUNTER_DAMAGE = [
    ("16 packets from a PES header", packets(16, 0.35, True)),
    ("32 packets from a PES header", packets(32, 0.55, True)),
    ("16 packets from inside a PES", packets(16, 0.65, False)),
    ("15 packets from inside a PES", packets(15, 0.45, False)),
    ("5 packets over a PES header", over_header(5, 3, 0.25)),
]

# Beside video the audio PID's packets are a few among many: bursts of packets of any PID.
VIDEO_PACKET_DAMAGE = PACKET_DAMAGE + COUNTER_DAMAGE + [
    ("packets of any PID lost", several(file_packets(40, 0.1), any_pid(16, 0.3),
                                        file_packets(7, 0.5), file_packets(120, 0.8))),
]


def damage_container(data, pieces, bursts):
    """The damaged container and the track bytes that survive it, as a set of ranges."""
    lost, zeroed, lengths = set(), set(), {}
    for kind, indices in bursts:
        if kind == "length":
            lengths.update(dict(indices))
        else:
            (lost if kind == "lose" else zeroed).update(indices)
    out = bytearray()
    gone = []
    for i, p in enumerate(pieces):
        if i in lost:
            pass
        elif i in zeroed:
            out += bytes(p.end - p.start)
        else:
            piece = bytearray(data[p.start:p.end])
            if i in lengths:
                at = p.length_at - p.start
                piece[at:at + 2] = lengths[i].to_bytes(2, "big")
            out += piece
            continue
        if p.es_start is not None and p.es_end > p.es_start:
            gone.append((p.es_start, p.es_end))
    return bytes(out), gone


# ---- one case ------------------------------------------------------------------------------

def run(cmd, timeout=120):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                              stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(cmd, -1, "", f"did not finish in {timeout} s")


def decoder_errors(path):
    done = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect", "crccheck",
                "-xerror", "-f", "ac3", "-i", path, "-f", "null", "-"])
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    if done.returncode != 0 and not lines:
        lines = [f"ffmpeg exited with status {done.returncode}"]
    return lines


def silence_frame(root, frame):
    fscod, pair, acmod, lfeon = frame.layout
    folder = {1: "1.0", 2: "2.0", 3: "3.0", 4: "2.1", 5: "3.1", 6: "2.2", 7: "3.2"}[acmod]
    path = os.path.join(root, "silence", str(RATES[fscod]), folder + ("-lfe" if lfeon else ""),
                        f"sil{BITRATES[pair]}.dat")
    with open(path, "rb") as f:
        return f.read()[:frame_bytes(fscod, pair * 2)]


def run_case(case, work, cli, root):
    stream, mux, name, pick, elementary, container = case
    with open(elementary, "rb") as f:
        original = f.read()
    frames = split_frames(original)
    with open(container, "rb") as f:
        data = f.read()
    if mux == "TS" or mux.endswith("TS with video"):
        pieces = demux_transport_stream(data, 192 if mux.startswith("M2TS") else TS_PACKET)
    else:
        pieces = demux_program_stream(data)
    carried = max((p.es_end for p in pieces if p.es_end is not None), default=0)
    if carried != len(original):
        return [f"the test's demultiplexer finds {carried} track bytes, the muxed stream "
                f"has {len(original)}"], None
    bursts = pick(pieces)
    damaged, gone = damage_container(data, pieces, bursts)
    survived = [not any(s < f.end and e > f.offset for s, e in gone) for f in frames]
    # Frames before the first frame that a surviving timestamp dates have no place on the
    # clock: the target starts with that frame.
    lost_pieces = {i for kind, indices in bursts if kind != "length" for i in indices}
    first_piece = next(p for i, p in enumerate(pieces)
                       if p.es_start is not None and i not in lost_pieces)
    first = next(i for i, f in enumerate(frames) if f.offset >= first_piece.es_start) \
        if first_piece.es_start > 0 else 0
    slug = f"{stream.name}-{mux}-{name}".replace(" ", "_")
    damaged_path = os.path.join(work, slug + os.path.splitext(container)[1])
    repaired_path = os.path.join(work, slug + "_fix.ac3")
    with open(damaged_path, "wb") as f:
        f.write(damaged)
    done = run([cli, "--yes", "--library", root, damaged_path, repaired_path])
    if done.returncode != 0 or not os.path.exists(repaired_path):
        return [f"exit status {done.returncode}, no repair: {done.stderr.strip()}"], done
    with open(repaired_path, "rb") as f:
        repaired = f.read()
    try:
        got = split_frames(repaired)
    except ValueError as e:
        return [f"the repaired stream is not whole frames: {e}"], done
    failures = []
    if all(survived):
        failures.append("the damage hit no frame: the case proves nothing")
    if len(got) != len(frames) - first:
        failures.append(f"frame count {len(got)}, expected {len(frames) - first} "
                        f"({survived.count(False)} frames damaged, {first} before the first "
                        f"surviving timestamp)")
    if first > 0:
        ms = (first_piece.pts + 45) // 90
        starts = f"starts at {ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02}." \
                 f"{ms % 1000:03}"
        track = next((line for line in done.stdout.splitlines() if line.startswith("Track:")), "")
        # A recording with video goes on to say where the track starts against it.
        if not (track.endswith(starts) or starts + ", " in track):
            failures.append(f"the track line does not say it {starts}: {track}")
        if not any(line.startswith("Bad frame #1 at 00:00:00.000, ") and
                   line.endswith(", before the first frame: dropped")
                   for line in done.stdout.splitlines()):
            failures.append("no stretch dropped before the first frame")
        if any(line.startswith("Added frames: -") for line in done.stdout.splitlines()):
            failures.append("a negative count of added frames")
    silence = silence_frame(root, frames[0])
    misplaced = []
    for i, f in enumerate(frames[first:], first):
        expected = original[f.offset:f.end] if survived[i] else silence
        if i - first >= len(got) or repaired[got[i - first].offset:got[i - first].end] != expected:
            misplaced.append(i)
    if misplaced:
        where = []
        for i in misplaced[:4]:
            found = next((j for j, g in enumerate(got) if repaired[g.offset:g.end] ==
                          original[frames[i].offset:frames[i].end]), None)
            where.append(f"frame {i} ({'survived' if survived[i] else 'damaged'}) "
                         f"found at {found}")
        failures.append(f"{len(misplaced)} frames not where they belong: " + ", ".join(where))
    layouts = {g.layout for g in got}
    if layouts != {frames[0].layout}:
        failures.append(f"one layout throughout: {sorted(layouts)}")
    errors = decoder_errors(repaired_path)
    if errors:
        failures.append("decodes with CRC checks: " + " | ".join(errors[:3]))
    return failures, done


def main():
    def options(ap):
        ap.add_argument("--only", default="")
        ap.add_argument("--jobs", type=int, default=2)
    args = command_line(options)
    cli, root = args.cli, args.root
    if (status := missing("ffmpeg")) is not None:
        return status
    started = time.monotonic()
    with workspace(args.keep, "tolvane-container-") as work:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            made = list(pool.map(lambda s: (s, encode(s, work)), STREAMS))
        cases = []
        for stream, (elementary, paths) in made:
            for mux in stream.muxes:
                damages = SECTOR_DAMAGE if mux.startswith("VOB") else \
                    MPEG1_DAMAGE if mux == "MPEG-1" else \
                    PACKET_DAMAGE + COUNTER_DAMAGE if mux == "TS" else VIDEO_PACKET_DAMAGE
                cases += [(stream, mux, name, pick, elementary, paths[mux])
                          for name, pick in damages
                          if args.only in f"{stream.name} / {mux} / {name}"]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda c: (c, run_case(c, work, cli, root)), cases))
        failed = 0
        for case, (failures, done) in results:
            failed += verdict(f"{case[0].name} / {case[1]} / {case[2]}",
                              [f"assertion failed: {f}" for f in failures],
                              log_lines(done) if done is not None else ())
        print(f"{len(results)} cases in {time.monotonic() - started:.1f} s")
        print(f"{len(results) - failed} passed, {failed} failed")
        return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
