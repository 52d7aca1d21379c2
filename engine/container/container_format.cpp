#include "engine/container/container_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "engine/format/ac3_frame.h"
#include "engine/io/byte_file.h"
#include "engine/run/audio_time.h"

namespace tolvane::engine {
namespace {

constexpr int kTsSync = 0x47;
constexpr int kTsPacketsToMatch = 5;

bool startCode(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool looksLikeProgramStream(const std::uint8_t* data, std::size_t size) {
  const std::size_t pack = packHeaderLength(data, size);
  if (pack == 0) {
    // A recording whose first pack was lost may begin with a PES packet of audio, video or
    // private data (an MPEG-1 muxer leaves the pack header out of some packs): taken when
    // its length ends where a pack header or another packet begins.
    if (size < 6 || !startCode(data) || data[3] < 0xBD || data[3] > 0xEF) return false;
    const std::size_t end = 6 + ((std::size_t{data[4]} << 8) | data[5]);
    return end + 4 <= size && startCode(data + end) && data[end + 3] >= 0xBA;
  }
  if (size < pack + 6) return false;
  const std::uint8_t* next = data + pack;
  // A system header, or any PES packet (stream ids 0xBC and up).
  return startCode(next) && next[3] >= 0xBB;
}

// A transport stream whose packets are size bytes, with the sync byte prefix bytes in.
bool looksLikeTransportStream(const std::uint8_t* data, std::size_t size, std::size_t packet,
                              std::size_t prefix) {
  if (size < packet * kTsPacketsToMatch) return false;
  for (int i = 0; i < kTsPacketsToMatch; ++i)
    if (data[static_cast<std::size_t>(i) * packet + prefix] != kTsSync) return false;
  // Five sync bytes could still be chance: a table or a PES packet must start in one of the
  // first packets too.
  for (std::size_t at = 0; at + packet <= size && at < 64 * packet; at += packet) {
    const std::uint8_t* p = data + at + prefix;
    if (p[0] != kTsSync) return false;
    if ((p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;  // no unit starts, no payload
    std::size_t payload = 4;
    if (p[3] & 0x20) payload += 1 + p[4];
    if (payload + 8 > 188) continue;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == 0) {
      // The table of programs, its pointer field first.
      const std::size_t table = payload + 1 + p[payload];
      if (table + 8 > 188 || p[table] != 0x00) continue;
      const std::size_t length =
          static_cast<std::size_t>(((p[table + 1] & 0x0F) << 8) | p[table + 2]);
      if (table + 3 + length <= 188 && mpegCrc32(p + table, 3 + length) == 0) return true;
    } else if (startCode(p + payload) && p[payload + 3] >= 0xBC) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t packHeaderLength(const std::uint8_t* p, std::size_t available) {
  if (available < 12 || !startCode(p) || p[3] != 0xBA) return 0;
  if ((p[4] & 0xC4) == 0x44) {
    // MPEG-2: '01', the clock reference with its three marker bits, the mux rate's two.
    if (available < 14 || (p[6] & 0x04) == 0 || (p[8] & 0x04) == 0 || (p[9] & 0x01) == 0 ||
        (p[12] & 0x03) != 0x03)
      return 0;
    return 14 + (p[13] & 0x07);
  }
  if ((p[4] & 0xF1) == 0x21 && (p[6] & 0x01) && (p[8] & 0x01) && (p[9] & 0x80) && (p[11] & 0x01))
    return 12;
  return 0;
}

SourceProbe probeSource(const std::uint8_t* data, std::size_t size) {
  SourceProbe probe;
  if (size >= 2 && data[0] == kSyncByte0 && data[1] == kSyncByte1) return probe;
  if (looksLikeTransportStream(data, size, 188, 0)) {
    probe.kind = SourceKind::TransportStream;
    probe.packetSize = 188;
  } else if (looksLikeTransportStream(data, size, 192, 4)) {
    probe.kind = SourceKind::TransportStream;
    probe.packetSize = 192;
  } else if (looksLikeTransportStream(data, size, 204, 0)) {
    probe.kind = SourceKind::TransportStream;
    probe.packetSize = 204;
  } else if (looksLikeProgramStream(data, size)) {
    probe.kind = SourceKind::ProgramStream;
  }
  return probe;
}

SourceProbe probeSourceFile(ByteFile& file) {
  std::vector<std::uint8_t> head(kProbeBytes);
  std::int64_t got = 0;
  const auto want = static_cast<std::int64_t>(head.size());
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
  if ((p[0] & 0x01) == 0 || (p[2] & 0x01) == 0 || (p[4] & 0x01) == 0) return std::nullopt;
  return (std::int64_t{p[0] & 0x0E} << 29) | (std::int64_t{p[1]} << 22) |
         (std::int64_t{p[2] & 0xFE} << 14) | (std::int64_t{p[3]} << 7) | (p[4] >> 1);
}

std::int64_t ptsDistance(std::int64_t a, std::int64_t b) {
  std::int64_t d = (b - a) % kPtsWrap;
  if (d < 0) d += kPtsWrap;
  return d >= kPtsWrap / 2 ? d - kPtsWrap : d;
}

std::string ptsClockText(std::int64_t ticks) {
  return clockText((std::max<std::int64_t>(ticks, 0) + 45) / 90);
}

std::string videoOffsetText(std::int64_t trackPts, std::int64_t videoPts) {
  const std::int64_t d = ptsDistance(videoPts, trackPts);
  return ptsClockText(d < 0 ? -d : d) + (d < 0 ? " before the video" : " after the video");
}

std::uint32_t mpegCrc32(const std::uint8_t* data, std::size_t size) {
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
  char text[48];
  if (track.container == SourceKind::TransportStream) {
    std::snprintf(text, sizeof text, "PID 0x%04X", static_cast<unsigned>(track.pid));
  } else if (track.substream >= 0) {
    std::snprintf(text, sizeof text, "stream 0x%02X/0x%02X", static_cast<unsigned>(track.streamId),
                  static_cast<unsigned>(track.substream));
  } else {
    std::snprintf(text, sizeof text, "stream 0x%02X", static_cast<unsigned>(track.streamId));
  }
  return text;
}

std::string trackListLine(const TrackInfo& track) {
  std::string line = std::to_string(track.number) + ": " + trackPlace(track);
  if (track.container == SourceKind::TransportStream)
    line += ", program " + std::to_string(track.program);
  line += ", ";
  line += codecName(track.codec);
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
