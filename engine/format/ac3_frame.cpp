// AC-3 frame unit: header parse, the CRC words at memory speed, and the frame, stretch and
// detection rules of the precise repair.
#include "engine/format/ac3_frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/classic/replacement_count_rule.h"

namespace tolvane::engine {
namespace {

// ---- CRC-16, generator x^16 + x^15 + x^2 + 1 ------------------------------------------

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

// ---- stretch counts --------------------------------------------------------------------

// One minute of audio at the bitrate, in bytes: a longer loss than that is not a few lost
// sectors but a different stream, so the search stops there.
std::int64_t minuteBytes(std::uint32_t bitrate) {
  return static_cast<std::int64_t>(bitrate) * 1000 / 8 * 60;
}

constexpr std::int64_t kPaddingWord = 2;  // bytes

// The mean 44.1 kHz frame, bitrate * 1000 / 8 * 1536 / 44100 = bitrate * 640 / 147 bytes,
// kept as a fraction so that no rounding decides whether a stretch fits.
class MeanFrame {
 public:
  explicit MeanFrame(std::uint32_t bitrate) : numerator_(std::int64_t{bitrate} * 640) {}
  std::int64_t nearestCount(std::int64_t bytes) const {
    return (bytes * kDenominator + numerator_ / 2) / numerator_;
  }
  // Whether bytes lies less than tolerance bytes from a whole number of mean frames.
  bool near(std::int64_t bytes, std::int64_t tolerance) const {
    const std::int64_t off = bytes * kDenominator - nearestCount(bytes) * numerator_;
    return off < tolerance * kDenominator && -off < tolerance * kDenominator;
  }

 private:
  static constexpr std::int64_t kDenominator = 147;
  std::int64_t numerator_;  // bytes * kDenominator
};

}  // namespace

std::uint16_t frameBytesOf(std::uint32_t sampleRate, std::uint32_t bitrate) {
  for (std::size_t f = 0; f < kSampleRateByFscod.size(); ++f) {
    if (kSampleRateByFscod[f] != sampleRate) continue;
    for (std::size_t pair = 0; pair < kBitrateByCodePair.size(); ++pair) {
      if (kBitrateByCodePair[pair] == bitrate) return kFrameSizeTable[2 * pair][f];
    }
  }
  return 0;
}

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
  h.bitrate = kBitrateByCodePair[h.frmsizecod / 2U];
  h.frameBytes = kFrameSizeTable[h.frmsizecod][h.fscod];

  // acmod, then fields that exist only for some layouts, then lfeon: its position moves.
  const std::uint8_t b = bytes[6];
  h.acmod = static_cast<std::uint8_t>(b >> 5);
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

PreciseCount countPreciseReplacement(std::int64_t stretchBytes, const StreamFormat& format) {
  const std::int64_t unpadded = frameBytesOf(format.sampleRate, format.bitrate);
  if (stretchBytes < 0 || unpadded == 0) return {};
  const std::int64_t maxSectors = minuteBytes(format.bitrate) / kCountRuleStep;

  if (format.sampleRate != 44100) {
    for (std::int64_t s = 0; s <= maxSectors; ++s) {
      const std::int64_t total = stretchBytes + kCountRuleStep * s;
      if (total % unpadded == 0) return {true, total / unpadded, s};
    }
    return {};
  }

  if (stretchBytes % 2 != 0) return {};  // sectors and frames are all whole words
  const MeanFrame mean(format.bitrate);
  // Past the first sector count that is itself nearly whole frames, a second reading of the
  // same stretch could fit as well as the first, so the search ends before it; the one
  // minute bound still holds if it comes first.
  std::int64_t ambiguous = 1;
  while (ambiguous <= maxSectors && !mean.near(kCountRuleStep * ambiguous, 2 * kPaddingWord)) {
    ++ambiguous;
  }
  for (std::int64_t s = 0; s < ambiguous && s <= maxSectors; ++s) {
    const std::int64_t total = stretchBytes + kCountRuleStep * s;
    if (mean.near(total, kPaddingWord)) return {true, mean.nearestCount(total), s};
  }
  return {};
}

PreciseDetection detectPreciseFormat(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPairs = kFrameSizeCodes / 2;
  constexpr std::size_t kLayouts = 16;  // acmod * 2 + lfeon
  constexpr std::size_t kCells = kSampleRateCodes * kPairs * kLayouts;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::array<std::int64_t, kCells> count{};
  std::array<std::int64_t, kCells> firstSeen{};
  firstSeen.fill(kNever);

  PreciseDetection result;
  std::size_t at = 0;
  while (at + kHeaderBytes <= size) {
    const void* found = std::memchr(data + at, kSyncByte0, size - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    const std::optional<Ac3Header> h = at + kHeaderBytes <= size && data[at + 1] == kSyncByte1
                                           ? parseAc3Header(data + at, size - at)
                                           : std::nullopt;
    if (!h || h->frameBytes > size - at || !crcsCheck(data + at, h->frameBytes)) {
      ++at;
      continue;
    }
    const std::size_t cell =
        (h->fscod * kPairs + h->frmsizecod / 2U) * kLayouts + h->acmod * 2U + (h->lfeon ? 1U : 0U);
    if (count[cell]++ == 0) firstSeen[cell] = result.validFrames;
    if (at == 0) result.firstFrameValid = true;
    ++result.validFrames;
    // A sync word inside a good frame is audio data, never the start of another frame.
    at += h->frameBytes;
  }
  if (result.validFrames == 0) return result;

  // The format first, over all its layouts, then the layout within that format.
  std::size_t bestFormat = 0;
  std::int64_t bestCount = 0, bestFirst = kNever;
  for (std::size_t format = 0; format < kSampleRateCodes * kPairs; ++format) {
    std::int64_t n = 0, first = kNever;
    for (std::size_t layout = 0; layout < kLayouts; ++layout) {
      n += count[format * kLayouts + layout];
      first = std::min(first, firstSeen[format * kLayouts + layout]);
    }
    if (n > bestCount || (n == bestCount && n > 0 && first < bestFirst)) {
      bestFormat = format;
      bestCount = n;
      bestFirst = first;
    }
  }
  std::size_t bestLayout = 0;
  std::int64_t layoutCount = 0, layoutFirst = kNever;
  for (std::size_t layout = 0; layout < kLayouts; ++layout) {
    const std::size_t cell = bestFormat * kLayouts + layout;
    if (count[cell] > layoutCount ||
        (count[cell] == layoutCount && count[cell] > 0 && firstSeen[cell] < layoutFirst)) {
      bestLayout = layout;
      layoutCount = count[cell];
      layoutFirst = firstSeen[cell];
    }
  }

  const std::size_t fscod = bestFormat / kPairs;
  const std::size_t pair = bestFormat % kPairs;
  result.formatFrames = bestCount;
  result.format = {kSampleRateByFscod[fscod], kBitrateByCodePair[pair]};
  result.frameLength = kFrameSizeTable[2 * pair][fscod];
  result.acmod = static_cast<std::uint8_t>(bestLayout / 2);
  result.lfeon = bestLayout % 2 != 0;
  return result;
}

}  // namespace tolvane::engine
