/*
 * Reads AC-3 header fields from a frame's first seven bytes, rejecting reserved codes and non-AC-3
 * bsids, and looks up rate, bitrate and size in the tables.
 */
#include "engine/format/ac3_header.h"

namespace tolvane::engine {

std::optional<Ac3Header> parseAc3Header(const std::uint8_t* bytes, std::size_t available) {
  if (available < kHeaderBytes) return std::nullopt;
  Ac3Header h;
  const std::uint8_t code = bytes[kCodeByteOffset];
  h.fscod = static_cast<std::uint8_t>(code >> 6);
  h.frmsizecod = static_cast<std::uint8_t>(code & 0x3F);
  if (h.fscod >= kSampleRateCodes || h.frmsizecod >= kFrameSizeCodes) return std::nullopt;
  h.bsid = static_cast<std::uint8_t>(bytes[5] >> 3);
  if (h.bsid > kMaxAc3Bsid) return std::nullopt;
  h.bsmod = static_cast<std::uint8_t>(bytes[5] & 0x07);
  h.sampleRate = kSampleRateByFscod[h.fscod];
  // Codes pair up by bitrate: frmsizecod 29 at fscod 1 gives pair 14, which is 384 kbit/s and 1672
  // bytes.
  h.bitrate = kBitrateByCodePair[h.frmsizecod / 2U];
  h.frameBytes = kFrameSizeTable[h.frmsizecod][h.fscod];

  // acmod, then fields that exist only for some layouts, then lfeon: its position moves.
  const std::uint8_t b = bytes[6];
  h.acmod = static_cast<std::uint8_t>(b >> 5);
  // used counts the bits of byte 6 already read; acmod 7 takes cmixlev and surmixlev, which leaves
  // lfeon in bit 0.
  int used = 3;
  const auto take2 = [&] {
    used += 2;
    return static_cast<std::uint8_t>((b >> (8 - used)) & 0x03);
  };
  if ((h.acmod & 0x01) != 0 && h.acmod != 1) h.cmixlev = take2();
  if ((h.acmod & 0x04) != 0) h.surmixlev = take2();
  if (h.acmod == 2) h.dsurmod = take2();
  h.lfeon = ((b >> (7 - used)) & 0x01) != 0;
  return h;
}

}  // namespace tolvane::engine
