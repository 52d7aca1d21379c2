#include "engine/format/ac3_frame.h"

#include <optional>

namespace tolvane::engine {

FrameCheck checkFrame(const std::uint8_t* at, std::size_t available, const StreamFormat& expected) {
  if (available < 2 || at[0] != kSyncByte0 || at[1] != kSyncByte1) return {0, FrameFault::Sync};
  if (available < kHeaderBytes) return {0, FrameFault::Truncated};
  const std::optional<Ac3Header> h = parseAc3Header(at, available);
  if (!h || h->sampleRate != expected.sampleRate || h->bitrate != expected.bitrate) {
    return {0, FrameFault::Header};
  }
  if (available < h->frameBytes) return {0, FrameFault::Truncated};
  if (!crcsCheck(at, h->frameBytes)) return {0, FrameFault::Crc};
  return {h->frameBytes, FrameFault::None};
}

}  // namespace tolvane::engine
