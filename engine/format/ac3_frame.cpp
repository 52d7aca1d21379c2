/*
 * Decides whether a good AC-3 frame starts at a position: sync word, header bytes, header against
 * the expected rate and bitrate, whole frame, then both CRC words, reporting the first fault.
 */
#include "engine/format/ac3_frame.h"

#include <array>
#include <optional>

namespace tolvane::engine {

FrameCheck checkFrame(const std::uint8_t* at, std::size_t available, const StreamFormat& expected) {
  if (available < 2 || at[0] != kSyncByte0 || at[1] != kSyncByte1) return {0, FrameFault::Sync};
  if (available < kHeaderBytes) return {0, FrameFault::Truncated};
  const std::optional<Ac3Header> h = parseAc3Header(at, available);
  if (!h || h->sampleRate != expected.sampleRate || h->bitrate != expected.bitrate) {
    return {0, FrameFault::Header};
  }
  // The length comes from the frame's own code byte, so a padded 44.1 kHz frame sharing the
  // expected bitrate passes.
  if (available < h->frameBytes) return {0, FrameFault::Truncated};
  if (!crcsCheck(at, h->frameBytes)) return {0, FrameFault::Crc};
  return {h->frameBytes, FrameFault::None};
}

FrameCheck checkAnyFrame(const std::uint8_t* at, std::size_t available, Ac3Header* header) {
  if (available < 2 || at[0] != kSyncByte0 || at[1] != kSyncByte1) return {0, FrameFault::Sync};
  if (available < kHeaderBytes) return {0, FrameFault::Truncated};
  const std::optional<Ac3Header> h = parseAc3Header(at, available);
  if (!h) return {0, FrameFault::Header};
  *header = *h;
  // *header is written before the frame's length and CRCs are checked, so it holds the header even
  // when the result is Truncated or Crc.
  return checkFrame(at, available, {h->sampleRate, h->bitrate});
}

std::string layoutText(std::uint8_t acmod, bool lfeon) {
  static constexpr std::array<const char*, 8> kLayouts = {"1+1", "1/0", "2/0", "3/0",
                                                          "2/1", "3/1", "2/2", "3/2"};
  return std::string(kLayouts[acmod & 7]) + (lfeon ? "+LFE" : "");
}

}  // namespace tolvane::engine
