// The AC-3 frame header: its fields read from the first bytes of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/format/ac3_tables.h"

namespace tolvane::engine {

struct Ac3Header {
  std::uint8_t fscod = 0;
  std::uint8_t frmsizecod = 0;
  std::uint32_t sampleRate = 0;  // Hz
  std::uint16_t bitrate = 0;     // kbit/s
  std::uint16_t frameBytes = 0;  // bytes, sync word and any padding word included
  std::uint8_t bsid = 0;
  std::uint8_t bsmod = 0;
  std::uint8_t acmod = 0;
  // Present only for some layouts; 0 when acmod leaves the field out.
  std::uint8_t cmixlev = 0;    // three front channels (acmod 3, 5, 7)
  std::uint8_t surmixlev = 0;  // a surround channel (acmod 4 to 7)
  std::uint8_t dsurmod = 0;    // two-channel stereo (acmod 2)
  bool lfeon = false;
};

// Reads the header of a frame whose first byte is at bytes, without looking at the sync
// word or the CRCs. Empty when fewer than kHeaderBytes are available or the header is
// impossible: fscod 3, frmsizecod above 37, or a bsid that is not AC-3's.
std::optional<Ac3Header> parseAc3Header(const std::uint8_t* bytes, std::size_t available);

}  // namespace tolvane::engine
