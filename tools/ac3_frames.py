"""AC-3 frame splitter for the developer tools, the stream tests and the benchmarks.

Reads what a frame's first bytes say about it (rate, bitrate, padding, channel layout) and
walks a stream from frame to frame by those sizes, so a script can compare two streams
frame by frame without a decoder. Standard library only.
"""

SYNC = b"\x0b\x77"
SECTOR = 2016  # bytes in one lost-sector unit of the damage and repair rules

# Bitrate in kbit/s by the upper five bits of the frame-size code.
BITRATES = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448,
            512, 576, 640]
SAMPLE_RATES = {0: 48000, 1: 44100, 2: 32000}

# Full channels per acmod; the LFE channel comes on top when lfeon is set.
CHANNELS = [2, 1, 2, 3, 3, 4, 4, 5]
LAYOUTS = ["1+1", "1.0", "2.0", "3.0", "2.1", "3.1", "2.2", "3.2"]

# A header needs the sync word, CRC word, code byte, bsid/bsmod byte and the acmod byte
# plus up to seven more bits for the mix levels and lfeon.
HEADER_BYTES = 8


def frame_bytes(rate, bitrate, padded=False):
    """Bytes of one frame. At 44.1 kHz the bitrate does not divide into whole words, so
    frames come in two sizes: the padded one carries one extra 16-bit word."""
    if rate == 48000:
        return bitrate * 4
    if rate == 32000:
        return bitrate * 6
    words = bitrate * 1000 * 1536 // (44100 * 16)
    return 2 * (words + (1 if padded else 0))


def mean_frame_bytes(rate, bitrate):
    """Average frame size over a long stream; at 44.1 kHz it lies between the two sizes."""
    return bitrate * 1000 / 8 * 1536 / rate


class Header:
    """What the first bytes of one frame say."""

    __slots__ = ("rate", "bitrate", "padded", "size", "code", "bsid", "acmod", "lfeon")

    def __init__(self, rate, bitrate, padded, code, bsid, acmod, lfeon):
        self.rate = rate
        self.bitrate = bitrate  # kbit/s
        self.padded = padded
        self.size = frame_bytes(rate, bitrate, padded)  # bytes, sync word included
        self.code = code  # the whole code byte: fscod and frame-size code
        self.bsid = bsid
        self.acmod = acmod
        self.lfeon = lfeon

    @property
    def channels(self):
        return CHANNELS[self.acmod] + self.lfeon

    @property
    def layout(self):
        """Named as the silence library's folders are: "2.0", "3.2-lfe", "1.0"."""
        return LAYOUTS[self.acmod] + ("-lfe" if self.lfeon else "")

    def stream_key(self):
        """The fields that must stay the same over a whole stream."""
        return (self.rate, self.bitrate, self.bsid, self.acmod, self.lfeon)

    def describe(self):
        return (f"{self.rate} Hz, {self.bitrate} kbit/s, bsid {self.bsid}, "
                f"layout {self.layout}, {self.size} bytes")


def parse_header(data, pos):
    """The header of a frame starting at pos, or None where no frame can start there."""
    if pos < 0 or pos + HEADER_BYTES > len(data) or data[pos:pos + 2] != SYNC:
        return None
    code = data[pos + 4]
    fscod, frmsizecod = code >> 6, code & 0x3F
    if fscod not in SAMPLE_RATES or frmsizecod >= 2 * len(BITRATES):
        return None
    bsid = data[pos + 5] >> 3
    # acmod and lfeon sit after a variable number of mix-level bits.
    bits = int.from_bytes(data[pos + 6:pos + 8], "big")
    acmod = bits >> 13
    used = 3
    if acmod & 1 and acmod != 1:
        used += 2  # centre mix level
    if acmod & 4:
        used += 2  # surround mix level
    if acmod == 2:
        used += 2  # Dolby Surround mode
    lfeon = (bits >> (15 - used)) & 1
    rate = SAMPLE_RATES[fscod]
    padded = rate == 44100 and frmsizecod & 1 == 1
    return Header(rate, BITRATES[frmsizecod >> 1], padded, code, bsid, acmod, lfeon)


class SplitError(Exception):
    """The bytes do not walk from frame to frame to the end."""

    def __init__(self, offset, reason):
        super().__init__(f"at byte {offset}: {reason}")
        self.offset = offset


class Frame:
    __slots__ = ("offset", "header")

    def __init__(self, offset, header):
        self.offset = offset  # bytes from the start of the stream
        self.header = header

    @property
    def size(self):
        return self.header.size

    @property
    def end(self):
        return self.offset + self.header.size

    def bytes_of(self, data):
        return bytes(data[self.offset:self.end])


def split_frames(data):
    """Every frame of a stream that must be whole frames from its first byte to its last;
    raises SplitError at the first place where it is not."""
    frames = []
    pos = 0
    while pos < len(data):
        header = parse_header(data, pos)
        if header is None:
            raise SplitError(pos, "no frame header where the previous frame ends")
        if pos + header.size > len(data):
            raise SplitError(pos, f"last frame has {len(data) - pos} of its "
                                  f"{header.size} bytes")
        frames.append(Frame(pos, header))
        pos += header.size
    return frames


def crc16(data):
    """CRC-16 with x^16 + x^15 + x^2 + 1, MSB first, from zero: a frame's CRC words are
    chosen so that this comes out zero over the parts they protect."""
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ _CRC_TABLE[(crc >> 8) ^ byte]
    return crc


def _crc_table():
    table = []
    for i in range(256):
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) if crc & 0x8000 else (crc << 1)
        table.append(crc & 0xFFFF)
    return table


_CRC_TABLE = _crc_table()


def crcs_check(frame):
    """Both CRC words of one whole frame check: the first covers the first five eighths
    after the sync word, the second the rest."""
    size = len(frame)
    five_eighths = ((size >> 2) + (size >> 4)) << 1
    return crc16(frame[2:five_eighths]) == 0 and crc16(frame[five_eighths:]) == 0
