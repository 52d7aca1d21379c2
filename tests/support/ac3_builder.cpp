// Frames built for tests: header bits, random bodies and both CRC words solved.
#include "tests/support/ac3_builder.h"

#include <algorithm>
#include <random>

#include "engine/format/ac3_frame.h"

namespace tolvane::test {
namespace {

void putWord(Bytes& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

std::uint16_t bitwiseCrc(const std::uint8_t* p, std::size_t n, std::uint16_t state) {
  std::uint32_t r = state;
  for (std::size_t i = 0; i < n; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const std::uint32_t in = (static_cast<std::uint32_t>(p[i]) >> bit) & 1U;
      const std::uint32_t top = (r >> 15) & 1U;
      r = (r << 1) & 0xFFFFU;
      if ((top ^ in) != 0) r ^= 0x8005U;
    }
  }
  return static_cast<std::uint16_t>(r);
}

std::size_t fiveEighths(std::size_t frameBytes) {
  const std::size_t words = frameBytes / 2;
  return 2 * (words / 2 + words / 8);
}

// crc2, the last word, is the plain CRC of what precedes it; crc1 leads its region, so it is
// solved for: the region's CRC is linear in the word, and a walk over all 65,536 values by
// single-bit steps finds the one.
void sealFrame(Bytes& f) {
  const std::size_t split = fiveEighths(f.size());
  putWord(f, 2, 0);
  const std::uint16_t target = bitwiseCrc(f.data() + 2, split - 2);
  std::uint16_t basis[16];
  Bytes unit(split - 2, 0);
  for (int b = 0; b < 16; ++b) {
    putWord(unit, 0, static_cast<std::uint16_t>(1U << b));
    basis[b] = bitwiseCrc(unit.data(), unit.size());
  }
  std::uint16_t word = 0, value = 0;
  for (std::uint32_t step = 1; value != target && step < 65536; ++step) {
    const int bit = __builtin_ctz(step);  // Gray code: one bit changes per step
    word = static_cast<std::uint16_t>(word ^ (1U << bit));
    value = static_cast<std::uint16_t>(value ^ basis[bit]);
  }
  putWord(f, 2, word);
  putWord(f, f.size() - 2, bitwiseCrc(f.data() + split, f.size() - split - 2));
}

HeaderFields fields(int fscod, int frmsizecod, int acmod, int lfeon) {
  HeaderFields h;
  h.fscod = fscod;
  h.frmsizecod = frmsizecod;
  h.acmod = acmod;
  h.lfeon = lfeon;
  return h;
}

Bytes headerBytes(const HeaderFields& h) {
  Bytes out(engine::kHeaderBytes, 0);
  std::size_t bit = 0;
  const auto put = [&](int value, int width) {
    for (int i = width - 1; i >= 0; --i, ++bit) {
      if (((value >> i) & 1) != 0) out[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    }
  };
  put(0x0B77, 16);
  put(0, 16);
  put(h.fscod, 2);
  put(h.frmsizecod, 6);
  put(h.bsid, 5);
  put(h.bsmod, 3);
  put(h.acmod, 3);
  if ((h.acmod & 1) != 0 && h.acmod != 1) put(h.cmixlev, 2);
  if ((h.acmod & 4) != 0) put(h.surmixlev, 2);
  if (h.acmod == 2) put(h.dsurmod, 2);
  put(h.lfeon, 1);
  return out;
}

Bytes makeFrame(const HeaderFields& h, std::uint32_t seed) {
  Bytes f(engine::kFrameSizeTable[static_cast<std::size_t>(h.frmsizecod)]
                                 [static_cast<std::size_t>(h.fscod)]);
  std::mt19937 random(seed);
  for (auto& b : f) b = static_cast<std::uint8_t>(random());
  const Bytes head = headerBytes(h);
  std::copy(head.begin(), head.end() - 1, f.begin());
  // The last header byte holds lfeon and then the first bits of what follows.
  const int usedBits =
      3 + 2 * (((h.acmod & 1) != 0 && h.acmod != 1) + ((h.acmod & 4) != 0) + (h.acmod == 2)) + 1;
  const auto keep = static_cast<std::uint8_t>(0xFFU << (8 - usedBits));
  f[6] = static_cast<std::uint8_t>((head[6] & keep) | (f[6] & ~keep));
  sealFrame(f);
  return f;
}

}  // namespace tolvane::test
