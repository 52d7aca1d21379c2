"""The streams and damages that the precise repair is judged on, and what a correct repair
of each must look like. Shared by the stream test beside this file and by
bench/precise_table.py, so the test and the benchmark table speak about the same cases.

Streams are encoded by ffmpeg from generated audio; damages are made by tools/damage_stream.
"""

import json
import math
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import ac3_frames  # noqa: E402
from ac3_frames import SECTOR  # noqa: E402

DAMAGE_TOOL = os.path.join(ROOT, "tools", "damage_stream")


class Stream:
    def __init__(self, name, rate, layout, bitrate, seconds):
        self.name = name
        self.rate = rate
        self.layout = layout  # ffmpeg's channel layout name
        self.bitrate = bitrate  # kbit/s
        self.seconds = seconds

    @property
    def acmod_lfeon(self):
        return {"mono": (1, 0), "stereo": (2, 0), "5.1": (7, 1)}[self.layout]


# A few seconds each, and at least about 100 KB, so that a run of 40 lost sectors leaves
# good frames on both sides; the 640 kbit/s stream holds 600 KB of zeros the same way.
STREAMS = [
    Stream("48k 5.1 448", 48000, "5.1", 448, 5),
    Stream("48k 5.1 640", 48000, "5.1", 640, 10),
    Stream("48k 2.0 192", 48000, "stereo", 192, 5),
    Stream("48k 2.0 96", 48000, "stereo", 96, 10),
    Stream("48k 1.0 32", 48000, "mono", 32, 30),
    Stream("44.1k 2.0 192", 44100, "stereo", 192, 5),
    Stream("44.1k 2.0 160", 44100, "stereo", 160, 6),
    Stream("32k 2.0 128", 32000, "stereo", 128, 8),
]


def encode(stream, path):
    """A tone under pink noise in every channel, so frames carry real audio bits. Seeded
    and bit-exact, so the same ffmpeg gives the same stream each time."""
    seconds = stream.seconds
    channels = {"mono": "mono|c0=c0",
                "stereo": "stereo|FL=c0|FR=0.7*c0",
                "5.1": "5.1|FL=c0|FR=0.9*c0|FC=0.8*c0|LFE=0.5*c0|BL=0.6*c0|BR=0.7*c0"}
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={stream.rate}:duration={seconds}",
         "-f", "lavfi",
         "-i", f"anoisesrc=color=pink:seed=7:amplitude=0.2:sample_rate={stream.rate}:"
               f"duration={seconds}",
         "-filter_complex", f"[0][1]amix=inputs=2,pan={channels[stream.layout]}",
         "-c:a", "ac3", "-b:a", f"{stream.bitrate}k", "-fflags", "+bitexact",
         "-flags:a", "+bitexact", "-f", "ac3", path],
        check=True, stdin=subprocess.DEVNULL)


class Damage:
    """One row of the damage table. args(frames) gives tools/damage_stream's arguments for a
    stream with those frames, or None where the damage does not fit in that stream."""

    def __init__(self, name, args, seed=1):
        self.name = name
        self.args = args
        self.seed = seed


def at(frames, fraction, into, length):
    """FRAME+BYTES for a place the given fraction into the stream, or None where `length`
    bytes from there would not leave a few good frames after them."""
    index = int(len(frames) * fraction)
    into %= frames[0].size
    if frames[index].offset + into + length + 4 * frames[0].size > frames[-1].end:
        return None
    return f"{index}+{into}"


def lose(count, fraction, into):
    def args(frames):
        place = at(frames, fraction, into, count * SECTOR)
        return ["lose-sectors", place, str(count)] if place else None
    return args


def overwrite(kind, length, fraction, into):
    def args(frames):
        place = at(frames, fraction, into, length)
        return [kind, place, str(length)] if place else None
    return args


# Run lengths are picked so that some runs are whole frames for some streams (8 sectors
# are 9 frames at 448 kbit/s and 21 at 192; 4 are 21 frames at 96 and 63 at 32): those
# losses cannot be seen in the bytes and must not be counted.
DAMAGES = [
    Damage("1 lost sector", lose(1, 0.2, 100)),
    Damage("2 lost sectors", lose(2, 0.3, 7)),
    Damage("4 lost sectors", lose(4, 0.35, 500)),
    Damage("8 lost sectors", lose(8, 0.4, 1201)),
    Damage("13 lost sectors", lose(13, 0.45, 64)),
    Damage("40 lost sectors", lose(40, 0.15, 1000)),
    Damage("8 zero bytes", overwrite("zero", 8, 0.5, 300)),
    Damage("3,000 zero bytes", overwrite("zero", 3000, 0.55, -100)),
    Damage("40 KB zero", overwrite("zero", 40_000, 0.1, 1000)),
    Damage("600 KB zero", overwrite("zero", 600_000, 0.1, 777)),
    Damage("5,000 random bytes", overwrite("garbage", 5000, 0.6, 333), seed=3),
    Damage("3 bit flips", lambda fr: ["flip-bits", str(int(len(fr) * 0.7)), "3"], seed=5),
    Damage("first frame zeroed", lambda fr: ["first-frame", "16"]),
    Damage("last frame cut", lambda fr: ["truncate-last", str(fr[-1].size * 2 // 5)]),
    Damage("junk after the end", lambda fr: ["junk", "1000"], seed=9),
]


class Expectation:
    """What a correct precise repair gives: the original's frames [0, first) and
    [first + consumed, end) kept byte for byte, with `made` replacement frames between."""

    def __init__(self, total_original, first, consumed, made):
        self.first = first
        self.consumed = consumed  # original frames the damage touched
        self.made = made  # frames the repair writes in their place
        self.total = total_original - consumed + made

    @property
    def hidden(self):
        """Frames lost in a way the bytes cannot show."""
        return self.consumed - self.made


# At 44.1 kHz a length counts as n frames when it lies less than one padding word from n mean
# frames. Lengths near that edge would make the expected count hang on how a repair
# rounds, so a case that meets one is refused rather than judged. A real run of frames
# never misses by a whole padding word, so the true count always fits.
PADDING_SLACK = 2  # bytes
AMBIGUOUS_SLACK = (2, 4)  # bytes: a looser repair might still take these


class AmbiguousCase(ValueError):
    pass


def frame_count_for(length, rate, bitrate):
    """The number of frames that `length` bytes are, or None where they cannot be whole
    frames of this stream. At 44.1 kHz frames are one of two sizes (the padding word), and
    padding keeps a stream within a word of its mean frame size."""
    if rate != 44100:
        size = ac3_frames.frame_bytes(rate, bitrate)
        return length // size if length % size == 0 else None
    mean = ac3_frames.mean_frame_bytes(rate, bitrate)
    count = round(length / mean)
    miss = abs(length - count * mean)
    if AMBIGUOUS_SLACK[0] <= miss <= AMBIGUOUS_SLACK[1]:
        raise AmbiguousCase(f"{length} bytes miss {count} frames by {miss:.2f} bytes")
    return count if miss < PADDING_SLACK else None


def expect(frames, original, damaged, report):
    """The correct repair of `damaged`, made from `original` (split into `frames`) as the
    damage tool's report says."""
    header = frames[0].header
    total = len(frames)
    if report["kind"] == "junk":
        return Expectation(total, total, 0, 0)
    if report["kind"] == "truncate-last":
        return Expectation(total, total - 1, 1, 1)  # a partial last frame is one frame
    start, end, removed = report["start"], report["end"], report["removed"]
    if removed:
        touched = [i for i, f in enumerate(frames) if f.offset < end and f.end > start]
    else:
        # A frame whose bytes the damage happened to leave as they were is still good.
        touched = [i for i, f in enumerate(frames)
                   if f.offset < end and f.end > start
                   and original[f.offset:f.end] != damaged[f.offset:f.end]]
    if not touched:
        raise ValueError(f"the damage changed no frame: {json.dumps(report)}")
    if touched != list(range(touched[0], touched[-1] + 1)):
        raise ValueError(f"the damage left a good frame among bad ones: {json.dumps(report)}")
    stretch = sum(frames[i].size for i in touched) - removed  # bytes between good frames
    lost_sectors = removed // SECTOR
    # The repair adds the fewest lost sectors that make the stretch whole frames; the true
    # count always does, so the search ends at it.
    for sectors in range(lost_sectors + 1):
        made = frame_count_for(stretch + sectors * SECTOR, header.rate, header.bitrate)
        if made is not None:
            if sectors >= sector_search_end(header.rate, header.bitrate):
                raise AmbiguousCase(f"{sectors} lost sectors lie beyond where a repair may "
                                    f"stop looking: {json.dumps(report)}")
            return Expectation(total, touched[0], len(touched), made)
    raise AssertionError("unreachable: the true sector count always gives whole frames")


def sector_search_end(rate, bitrate):
    """The first sector count that is itself (nearly) whole frames: from there on a stretch
    reads two ways, so a repair need not look further and counts it another way."""
    if rate != 44100:
        size = ac3_frames.frame_bytes(rate, bitrate)
        return size // math.gcd(size, SECTOR)
    mean = ac3_frames.mean_frame_bytes(rate, bitrate)
    sectors = 1
    while abs(sectors * SECTOR - round(sectors * SECTOR / mean) * mean) >= 2 * PADDING_SLACK:
        sectors += 1
    return sectors


class Case:
    def __init__(self, stream, damage, work):
        self.stream = stream
        self.damage = damage
        self.name = f"{stream.name} / {damage.name}"
        slug = f"{stream.name}-{damage.name}".replace(" ", "_").replace(",", "").replace("/", "")
        self.damaged_path = os.path.join(work, slug + ".ac3")
        self.repaired_path = os.path.join(work, slug + "_fix.ac3")
        self.report = None
        self.expectation = None


def make_case(stream, damage, original_path, frames, original, work):
    """Damages the stream for one table row; None where the row does not fit the stream."""
    args = damage.args(frames)
    if args is None:
        return None
    case = Case(stream, damage, work)
    done = subprocess.run(
        [sys.executable, DAMAGE_TOOL, "--seed", str(damage.seed), original_path,
         case.damaged_path] + args,
        capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError(f"{case.name}: damage_stream {' '.join(args)} failed: "
                           f"{done.stderr.strip()}")
    case.report = json.loads(done.stdout)
    with open(case.damaged_path, "rb") as f:
        damaged = f.read()
    case.expectation = expect(frames, original, damaged, case.report)
    return case


def split_file(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, ac3_frames.split_frames(data)
