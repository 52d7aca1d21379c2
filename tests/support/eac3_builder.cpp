// E-AC-3 frames built for tests: header bits, random bodies and the CRC word solved.
#include "tests/support/eac3_builder.h"

#include <random>

#include "tests/support/ac3_builder.h"

namespace tolvane::test {

Eac3Fields eac3Fields(int fscod, int numblkscod, int acmod, int lfeon) {
  Eac3Fields h;
  h.fscod = fscod;
  h.numblkscod = numblkscod;
  h.acmod = acmod;
  h.lfeon = lfeon;
  return h;
}

Eac3Fields dependentOf(const Eac3Fields& independent, int acmod, int lfeon, int chanmap) {
  Eac3Fields h = independent;
  h.strmtyp = 1;
  h.acmod = acmod;
  h.lfeon = lfeon;
  h.chanmap = chanmap;
  return h;
}

Bytes makeEac3Frame(const Eac3Fields& h, int frameBytes, std::uint32_t seed) {
  Bytes f(static_cast<std::size_t>(frameBytes), 0);
  std::mt19937 random(seed);
  for (auto& b : f) b = static_cast<std::uint8_t>(random());
  std::size_t bit = 0;
  // Writes value's low width bits most significant first at bit, overwriting only those bits, so
  // the random body stays everywhere else.
  const auto put = [&](int value, int width) {
    for (int i = width - 1; i >= 0; --i, ++bit) {
      const auto mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
      if (((value >> i) & 1) != 0) {
        f[bit / 8] |= mask;
      } else {
        f[bit / 8] &= static_cast<std::uint8_t>(~mask);
      }
    }
  };
  put(0x0B77, 16);
  put(h.strmtyp, 2);
  put(h.substreamid, 3);
  // The frame size in 16-bit words minus one: 768 bytes give 383.
  put(frameBytes / 2 - 1, 11);
  put(h.fscod, 2);
  // fscod 3 puts fscod2 in the 2 bits that numblkscod takes otherwise.
  put(h.fscod == 3 ? h.fscod2 : h.numblkscod, 2);
  put(h.acmod, 3);
  put(h.lfeon, 1);
  put(h.bsid, 5);
  put(27, 5);  // dialnorm
  put(0, 1);   // compre
  // acmod 0 carries a second dialnorm and compre.
  if (h.acmod == 0) {
    put(27, 5);
    put(0, 1);
  }
  if (h.strmtyp == 1) {
    put(h.chanmap >= 0 ? 1 : 0, 1);
    if (h.chanmap >= 0) put(h.chanmap, 16);
  }
  // Sync words in the body would be frames to the default rules' detection.
  for (std::size_t i = bit / 8 + 1; i + 3 < f.size(); ++i) {
    // i + 3 < size keeps the scrub off the last two bytes, which the CRC word fills next.
    if (f[i] == 0x0B && f[i + 1] == 0x77) f[i + 1] = 0x78;
  }
  // The word covers every byte after the sync word and before the last two bytes, where it is
  // stored most significant byte first.
  const std::uint16_t word = bitwiseCrc(f.data() + 2, f.size() - 4);
  f[f.size() - 2] = static_cast<std::uint8_t>(word >> 8);
  f[f.size() - 1] = static_cast<std::uint8_t>(word & 0xFF);
  return f;
}

Bytes makeEac3Slot(const std::vector<Eac3Fields>& frames, const std::vector<int>& sizes,
                   std::uint32_t seed) {
  Bytes out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The seeds seed·16 + i differ between frames and between slots while a slot has at most 16
    // frames; sizes needs an entry for each frame.
    const Bytes f = makeEac3Frame(frames[i], sizes[i], seed * 16 + static_cast<std::uint32_t>(i));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace tolvane::test
