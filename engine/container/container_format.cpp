/*
 * Tells a source's kind from its first bytes by trying the registered container readers in turn,
 * and holds the helpers every container shares: pack header checks, PES timestamp decoding,
 * wrap-aware timestamp distances, clock text, the table CRC-32, and how a track is named in a log
 * line or a track list line. The functions keep no state of their own apart from the CRC table,
 * which is built on the first call and reused after.
 */
#include "engine/container/container_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "engine/container/container_reader.h"
#include "engine/container/mpeg_tables.h"
#include "engine/format/ac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/run/audio_time.h"

namespace tolvane::engine {

std::size_t packHeaderLength(const std::uint8_t* p, std::size_t available) {
  if (available < mpeg::kMpeg1PackHeader || !mpeg::isStartCode(p) || p[3] != mpeg::kPackStart)
    return 0;
  // MPEG-2 packs begin byte 4 with '01' and a marker bit at 0x04; MPEG-1 packs begin with '0010'
  // and are checked below.
  if ((p[4] & 0xC4) == 0x44) {
    // MPEG-2: '01', the clock reference with its three marker bits, the mux rate's two.
    if (available < mpeg::kMpeg2PackHeader || (p[6] & 0x04) == 0 || (p[8] & 0x04) == 0 ||
        (p[9] & 0x01) == 0 || (p[12] & 0x03) != 0x03)
      return 0;
    // The length also covers whatever stuffing the header declares, so it can exceed
    // kMpeg2PackHeader.
    return static_cast<std::size_t>(mpeg::mpeg2PackLength(p));
  }
  if ((p[4] & 0xF1) == 0x21 && (p[6] & 0x01) && (p[8] & 0x01) && (p[9] & 0x80) && (p[11] & 0x01))
    return mpeg::kMpeg1PackHeader;
  return 0;
}

SourceProbe probeSource(const std::uint8_t* data, std::size_t size) {
  // A leading AC-3 sync word settles it before any reader is asked, even when container bytes
  // follow.
  if (size >= 2 && data[0] == kSyncByte0 && data[1] == kSyncByte1) return {};
  for (const ContainerReader* reader : containerReaders()) {
    SourceProbe probe;
    probe.kind = reader->kind;
    // Each reader gets a fresh probe, and the first to accept wins, in the order containerReaders
    // gives.
    if (reader->recognises(data, size, probe)) return probe;
  }
  return {};
}

SourceProbe probeSourceFile(ByteFile& file) {
  std::vector<std::uint8_t> head(kProbeBytes);
  std::int64_t got = 0;
  const auto want = static_cast<std::int64_t>(head.size());
  // readAt may return less than asked; a 0 means the end of the file, and a short file is probed
  // on what was read.
  while (got < want) {
    const std::int64_t n = file.readAt(head.data() + got, want - got, got);
    if (n == 0) break;
    got += n;
  }
  return probeSource(head.data(), static_cast<std::size_t>(got));
}

SourceProbe probeSourceFile(const std::string& path) {
  try {
    ByteFile file = ByteFile::openForReading(path);
    return probeSourceFile(file);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::int64_t> readPts(const std::uint8_t* p) {
  // The lowest bit of bytes 0, 2 and 4 is a marker; the 33 bits are 3, 15 and 15 around them.
  if ((p[0] & 0x01) == 0 || (p[2] & 0x01) == 0 || (p[4] & 0x01) == 0) return std::nullopt;
  return (std::int64_t{p[0] & 0x0E} << 29) | (std::int64_t{p[1]} << 22) |
         (std::int64_t{p[2] & 0xFE} << 14) | (std::int64_t{p[3]} << 7) | (p[4] >> 1);
}

std::int64_t ptsDistance(std::int64_t a, std::int64_t b) {
  // The result is taken modulo the wrap, then folded into a signed half range. Example: a = 2^33 -
  // 100, b = 50 gives 150, not a huge negative.
  std::int64_t d = (b - a) % kPtsWrap;
  if (d < 0) d += kPtsWrap;
  return d >= kPtsWrap / 2 ? d - kPtsWrap : d;
}

std::string ptsClockText(std::int64_t ticks) {
  // Negative times clamp to 0; adding 45 rounds to the nearest millisecond, so 135 ticks gives 2
  // ms.
  return clockText((std::max<std::int64_t>(ticks, 0) + 45) / 90);
}

std::string videoOffsetText(std::int64_t trackPts, std::int64_t videoPts) {
  const std::int64_t d = ptsDistance(videoPts, trackPts);
  // A negative distance means the track starts before the video.
  return ptsClockText(d < 0 ? -d : d) + (d < 0 ? " before the video" : " after the video");
}

std::uint32_t mpegCrc32(const std::uint8_t* data, std::size_t size) {
  // Each entry shifts one byte through the generator, most significant bit first.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  // There is no final inversion, which is why a section followed by its own CRC comes out 0.
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ data[i]];
  return crc;
}

const char* codecName(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::Ac3:
      return "AC-3";
    case AudioCodec::EAc3:
      return "E-AC-3";
    case AudioCodec::Dts:
      return "DTS";
    case AudioCodec::Lpcm:
      return "LPCM";
    case AudioCodec::MpegAudio:
      return "MPEG audio";
    case AudioCodec::Aac:
      return "AAC";
    case AudioCodec::Unknown:
      break;
  }
  return "unknown";
}

std::string trackPlace(const TrackInfo& track) {
  const ContainerReader* reader = containerReader(track.container);
  // A kind with no reader, a raw stream, gets an empty place.
  return reader != nullptr ? reader->place(track) : std::string();
}

std::string trackListLine(const TrackInfo& track) {
  std::string line = std::to_string(track.number) + ": " + trackPlace(track);
  const ContainerReader* reader = containerReader(track.container);
  if (reader != nullptr && reader->namesPrograms)
    line += ", program " + std::to_string(track.program);
  line += ", ";
  line += codecName(track.codec);
  // Rate, layout and bitrate appear only once the survey has found a frame that passes its checks.
  if (track.formatKnown) {
    line += ", " + std::to_string(track.sampleRate) + " Hz, " +
            layoutText(track.acmod, track.lfeon) + ", " + std::to_string(track.bitrate) + " kbps";
  }
  if (track.scrambled) line += ", scrambled";
  line +=
      ", starts at " + (track.firstPts ? ptsClockText(*track.firstPts) : std::string("unknown"));
  return line;
}

}  // namespace tolvane::engine
