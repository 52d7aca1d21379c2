// The CRC words of an AC-3 frame at memory speed.
#include "engine/format/ac3_crc.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvane::engine {
namespace {

constexpr std::uint32_t kGenerator = 0x18005;  // with the x^16 term

// kSliceTables[k][v]: the register after byte v followed by k zero bytes, from 0. Sixteen
// tables let one lookup per input byte stand in for the eight shifts of the bitwise loop,
// and keep sixteen independent lookups in flight instead of a chain of dependent ones.
using SliceTables = std::array<std::array<std::uint16_t, 256>, 16>;

constexpr SliceTables makeSliceTables() {
  SliceTables t{};
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::uint32_t r = v << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000U) != 0 ? (r << 1) ^ kGenerator : r << 1;
    t[0][v] = static_cast<std::uint16_t>(r);
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t v = 0; v < 256; ++v) {
      const std::uint32_t prev = t[k - 1][v];
      t[k][v] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr SliceTables kSliceTables = makeSliceTables();

// For the few bytes after the last whole block.
std::uint16_t crcBytes(const std::uint8_t* p, std::size_t n, std::uint32_t r) {
  for (std::size_t i = 0; i < n; ++i) {
    r = ((r << 8) & 0xFFFFU) ^ kSliceTables[0][((r >> 8) ^ p[i]) & 0xFFU];
  }
  return static_cast<std::uint16_t>(r);
}

std::uint16_t crcSliced(const std::uint8_t* p, std::size_t n, std::uint16_t state) {
  std::uint32_t r = state;
  for (; n >= 16; n -= 16, p += 16) {
    // The register lines up with the first two bytes of the block.
    const std::uint32_t b0 = p[0] ^ (r >> 8);
    const std::uint32_t b1 = p[1] ^ (r & 0xFFU);
    r = static_cast<std::uint32_t>(kSliceTables[15][b0] ^ kSliceTables[14][b1]) ^
        kSliceTables[13][p[2]] ^ kSliceTables[12][p[3]] ^ kSliceTables[11][p[4]] ^
        kSliceTables[10][p[5]] ^ kSliceTables[9][p[6]] ^ kSliceTables[8][p[7]] ^
        kSliceTables[7][p[8]] ^ kSliceTables[6][p[9]] ^ kSliceTables[5][p[10]] ^
        kSliceTables[4][p[11]] ^ kSliceTables[3][p[12]] ^ kSliceTables[2][p[13]] ^
        kSliceTables[1][p[14]] ^ kSliceTables[0][p[15]];
  }
  return crcBytes(p, n, r & 0xFFFFU);
}

using CrcFunction = std::uint16_t (*)(const std::uint8_t*, std::size_t, std::uint16_t);

#if defined(__x86_64__)

// x^k mod the generator, for the folding constants.
constexpr std::uint64_t xPowMod(int k) {
  std::uint32_t r = 1;
  for (int i = 0; i < k; ++i) {
    r <<= 1;
    if ((r & 0x10000U) != 0) r ^= kGenerator;
  }
  return r;
}

// Carry-less folding: the data, read as one polynomial with its first bit highest, keeps
// its remainder when a 128-bit block B standing n bits before the end is replaced by
// B * (x^n mod G). Four accumulators 512 bits apart keep four multiplier chains busy; the
// 128-bit residue left at the end has the same CRC as everything folded into it, so the
// sliced tables finish from there and no reduction step is needed.
#define TOLVANE_CLMUL __attribute__((target("pclmul,ssse3")))
// Helpers go inline into each path, so the wide path encodes them as its own instructions
// rather than calling code for the older instruction encoding.
#define TOLVANE_CLMUL_HELPER inline __attribute__((always_inline, target("pclmul,ssse3")))

// Byte 0 of a block becomes the top byte of its 128-bit value.
TOLVANE_CLMUL_HELPER __m128i loadBlock(const std::uint8_t* at) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// acc * x^n + next, with k holding x^n mod G for the low half and x^(n+64) mod G for the
// high half; both products stay below 80 bits.
TOLVANE_CLMUL_HELPER __m128i foldBlock(__m128i acc, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), next);
}

// The first head bytes (1 to 15) of p as a block with zero bytes at its top: zero bytes in
// front of the data leave a CRC from 0 as it is, so an odd length costs no slow loop.
TOLVANE_CLMUL_HELPER __m128i loadHeadBlock(const std::uint8_t* p, std::size_t head) {
  alignas(16) static constexpr std::uint8_t kShift[32] = {
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
      0x80, 0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,
      6,    7,    8,    9,    10,   11,   12,   13,   14,   15};
  const __m128i shift = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShift + head));
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_shuffle_epi8(_mm_shuffle_epi8(block, shift), reverse);
}

// The first block of a run of at least 64 bytes, leaving p and n on whole blocks after it.
TOLVANE_CLMUL_HELPER __m128i firstBlock(const std::uint8_t*& p, std::size_t& n,
                                        std::uint16_t state) {
  const std::size_t head = n % 16;
  if (state == 0 && head != 0) {
    const __m128i first = loadHeadBlock(p, head);
    p += head;
    n -= head;
    return first;
  }
  // A register carried in from earlier bytes acts on the first 16 bits that follow.
  state = crcBytes(p, head, state);
  p += head;
  const __m128i carried = _mm_set_epi64x(static_cast<long long>(std::uint64_t{state} << 48), 0);
  const __m128i first = _mm_xor_si128(loadBlock(p), carried);
  p += 16;
  n -= head + 16;
  return first;
}

inline constexpr std::uint64_t kFold128Low = xPowMod(128);
inline constexpr std::uint64_t kFold128High = xPowMod(192);
inline constexpr std::uint64_t kFold512Low = xPowMod(512);
inline constexpr std::uint64_t kFold512High = xPowMod(576);

// Folds four accumulators, consecutive blocks in that order, and the whole blocks left at
// p into one, and reads its CRC.
TOLVANE_CLMUL_HELPER std::uint16_t finishFold(__m128i a0, __m128i a1, __m128i a2, __m128i a3,
                                              const std::uint8_t* p, std::size_t n) {
  const __m128i fold128 =
      _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
  __m128i acc = foldBlock(foldBlock(foldBlock(a0, fold128, a1), fold128, a2), fold128, a3);
  for (; n >= 16; n -= 16, p += 16) acc = foldBlock(acc, fold128, loadBlock(p));
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  alignas(16) std::uint8_t residue[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(residue), _mm_shuffle_epi8(acc, reverse));
  return crcSliced(residue, sizeof residue, 0);
}

TOLVANE_CLMUL std::uint16_t crcFolded(const std::uint8_t* p, std::size_t n, std::uint16_t state) {
  if (n < 64) return crcSliced(p, n, state);
  const __m128i fold512 =
      _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
  __m128i a0 = firstBlock(p, n, state);
  __m128i a1 = loadBlock(p);
  __m128i a2 = loadBlock(p + 16);
  __m128i a3 = loadBlock(p + 32);
  p += 48;
  n -= 48;
  for (; n >= 64; n -= 64, p += 64) {
    a0 = foldBlock(a0, fold512, loadBlock(p));
    a1 = foldBlock(a1, fold512, loadBlock(p + 16));
    a2 = foldBlock(a2, fold512, loadBlock(p + 32));
    a3 = foldBlock(a3, fold512, loadBlock(p + 48));
  }
  return finishFold(a0, a1, a2, a3, p, n);
}

// The same four chains two blocks to a register: half the instructions per byte where the
// processor multiplies 256 bits at a time.
#define TOLVANE_WIDE_CLMUL __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq")))

TOLVANE_WIDE_CLMUL __m256i loadTwoBlocks(const std::uint8_t* at) {
  const __m256i reverse = _mm256_broadcastsi128_si256(
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), reverse);
}

TOLVANE_WIDE_CLMUL __m256i foldTwoBlocks(__m256i acc, __m256i k, __m256i next) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x00),
                                           _mm256_clmulepi64_epi128(acc, k, 0x11)),
                          next);
}

TOLVANE_WIDE_CLMUL std::uint16_t crcFoldedWide(const std::uint8_t* p, std::size_t n,
                                               std::uint16_t state) {
  if (n < 64) return crcSliced(p, n, state);
  const __m256i fold512 =
      _mm256_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low),
                        static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
  const __m128i first = firstBlock(p, n, state);
  __m256i a01 = _mm256_set_m128i(loadBlock(p), first);  // low lane first
  __m256i a23 = loadTwoBlocks(p + 16);
  p += 48;
  n -= 48;
  for (; n >= 64; n -= 64, p += 64) {
    a01 = foldTwoBlocks(a01, fold512, loadTwoBlocks(p));
    a23 = foldTwoBlocks(a23, fold512, loadTwoBlocks(p + 32));
  }
  return finishFold(_mm256_castsi256_si128(a01), _mm256_extracti128_si256(a01, 1),
                    _mm256_castsi256_si128(a23), _mm256_extracti128_si256(a23, 1), p, n);
}

#undef TOLVANE_WIDE_CLMUL
#undef TOLVANE_CLMUL_HELPER
#undef TOLVANE_CLMUL

bool pathAvailable(CrcPath path) {
  static const bool clmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  static const bool wide =
      clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  switch (path) {
    case CrcPath::Sliced:
      return true;
    case CrcPath::Clmul:
      return clmul;
    case CrcPath::WideClmul:
      return wide;
  }
  return false;
}

CrcFunction functionOf(CrcPath path) {
  switch (path) {
    case CrcPath::Clmul:
      return crcFolded;
    case CrcPath::WideClmul:
      return crcFoldedWide;
    case CrcPath::Sliced:
      break;
  }
  return crcSliced;
}

#else

bool pathAvailable(CrcPath path) { return path == CrcPath::Sliced; }
CrcFunction functionOf(CrcPath) { return crcSliced; }

#endif

CrcPath fastestPath() {
  for (CrcPath path : {CrcPath::WideClmul, CrcPath::Clmul}) {
    if (pathAvailable(path)) return path;
  }
  return CrcPath::Sliced;
}

// Chosen on first use rather than at static initialisation, so a caller in another
// unit's static initialiser never meets an unset pointer.
CrcFunction crcFunction() {
  static const CrcFunction chosen = functionOf(fastestPath());
  return chosen;
}

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t state) {
  return crcFunction()(data, size, state);
}

bool crcPathAvailable(CrcPath path) { return pathAvailable(path); }

std::uint16_t crc16On(CrcPath path, const std::uint8_t* data, std::size_t size,
                      std::uint16_t state) {
  return functionOf(pathAvailable(path) ? path : CrcPath::Sliced)(data, size, state);
}

bool crcsCheck(const std::uint8_t* frame, std::size_t frameBytes) {
  // The five-eighths point is defined in 16-bit words: words / 2 + words / 8, each rounded
  // down, so it is not simply 5 * frameBytes / 8 for every size.
  const std::size_t words = frameBytes / 2;
  const std::size_t split = 2 * (words / 2 + words / 8);  // bytes
  // crc1 sits at bytes 2-3 and crc2 in the last word; both must lie inside their regions.
  if (split < 4 || frameBytes < split + 2) return false;
  // crc2 is written over the last three eighths alone, so each region starts from 0.
  return crcFunction()(frame + 2, split - 2, 0) == 0 &&
         crcFunction()(frame + split, frameBytes - split, 0) == 0;
}

}  // namespace tolvane::engine
