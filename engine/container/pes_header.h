// The header of a PES packet, read the one way for the probe, the program stream walk and the
// transport stream walk.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::engine {

struct PesHeader {
  int streamId = 0;
  // What the packet length field counts (the bytes after it); 0 in a transport stream's
  // video packets, whose length is unbounded.
  std::int64_t declaredLength = 0;
  std::int64_t payload = 0;  // bytes of the packet before its payload
  std::optional<std::int64_t> pts;
  bool scrambled = false;
};

enum class PesSyntax {
  Mpeg2,        // the only one a transport stream carries
  Mpeg2OrMpeg1  // a program stream may be MPEG-1's: stuffing, buffer size, timestamps
};

// Whether a PES packet begins at p (four bytes there): a start code and a stream id of one.
bool pesStartAt(const std::uint8_t* p);

// The header of the PES packet at p, of which available bytes are there; empty when no start
// code is there or its syntax does not parse (the stream id is the caller's to judge). The payload
// may lie beyond available bytes: whether it must fit is the caller's to say. A timestamp whose
// marker bits are wrong, or that the bytes there do not hold, is left empty.
std::optional<PesHeader> readPesHeader(const std::uint8_t* p, std::int64_t available,
                                       PesSyntax syntax);

}  // namespace tolvane::engine
