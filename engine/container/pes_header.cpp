/*
 * Reads a PES packet's header: the six fixed bytes, then MPEG-2's flagged header or, when the
 * syntax allows, MPEG-1's stuffing, buffer size and timestamp fields. It returns where the payload
 * begins and the presentation timestamp when the bytes hold one.
 */
#include "engine/container/pes_header.h"

#include "engine/container/container_format.h"
#include "engine/container/mpeg_tables.h"

namespace tolvane::engine {
namespace {

constexpr int kFixedBytes = 6;   // start code, stream id, length
constexpr int kMpeg2Header = 9;  // and the two flag bytes and the header's length
constexpr int kPtsBytes = 5;
constexpr int kPtsAndDtsBytes = 10;
constexpr int kMaxMpeg1Stuffing = 16;
constexpr std::uint8_t kMpeg2Marker = 0x80;  // '10' in the first flag byte's top bits
constexpr std::uint8_t kPtsFlag = 0x80;
constexpr std::uint8_t kScramblingBits = 0x30;

}  // namespace

bool pesStartAt(const std::uint8_t* p) {
  return mpeg::isStartCode(p) && p[3] >= mpeg::kFirstPesStream;
}

std::optional<PesHeader> readPesHeader(const std::uint8_t* p, std::int64_t available,
                                       PesSyntax syntax) {
  if (available < kFixedBytes + 1 || !mpeg::isStartCode(p)) return std::nullopt;
  PesHeader h;
  h.streamId = p[3];
  h.declaredLength = (p[4] << 8) | p[5];
  if ((p[6] & 0xC0) == kMpeg2Marker) {
    if (available < kMpeg2Header) return std::nullopt;
    // The payload follows the nine fixed bytes plus the header-length byte: for example, p[8] = 5
    // puts it at byte 14.
    h.payload = kMpeg2Header + p[8];
    h.scrambled = (p[6] & kScramblingBits) != 0;
    // Reads the PTS only when its flag is set, the declared header length holds five bytes and
    // those bytes are available.
    if ((p[7] & kPtsFlag) && p[8] >= kPtsBytes && available >= kMpeg2Header + kPtsBytes)
      h.pts = readPts(p + kMpeg2Header);
    return h;
  }
  if (syntax == PesSyntax::Mpeg2) return std::nullopt;
  std::int64_t i = kFixedBytes;
  while (i < available && i < kFixedBytes + kMaxMpeg1Stuffing && p[i] == 0xFF) ++i;
  if (i + 2 <= available && (p[i] & 0xC0) == 0x40) i += 2;  // the decoder buffer's size
  if (i >= available) return std::nullopt;
  // A '001' prefix marks a timestamp, and bit 0x10 adds a DTS, making 10 bytes instead of 5; only
  // the PTS is read.
  if ((p[i] & 0xE0) == 0x20) {
    const std::int64_t n = (p[i] & 0x10) ? kPtsAndDtsBytes : kPtsBytes;
    if (i + n > available) return std::nullopt;
    h.pts = readPts(p + i);
    i += n;
  } else if (p[i] == 0x0F) {  // no timestamps
    ++i;
  } else {
    return std::nullopt;
  }
  h.payload = i;
  return h;
}

}  // namespace tolvane::engine
