// AC-3's constants: where the header's fields sit and what their codes mean, the frame sizes
// and the largest frame. The other format units, the scans and the run state derive what
// they need from these tables rather than keeping copies.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvane::engine {

// The sync word that begins every frame.
inline constexpr std::uint8_t kSyncByte0 = 0x0B;
inline constexpr std::uint8_t kSyncByte1 = 0x77;
// The code byte: fscod in the top two bits, frmsizecod in the low six.
inline constexpr int kCodeByteOffset = 4;  // bytes, from the first byte of the sync word
// Bytes a header parse needs: sync word, crc1, code byte, bsid/bsmod, and the byte that
// holds acmod, the optional mix levels and lfeon (8 bits at most, whatever acmod is).
inline constexpr std::size_t kHeaderBytes = 7;

inline constexpr int kSamplesPerFrame = 1536;  // per channel, six blocks of 256
inline constexpr int kFrameSizeCodes = 38;
inline constexpr int kSampleRateCodes = 3;  // fscod 3 is reserved

// Frame sizes in bytes, sync word included, by frmsizecod and then fscod (48, 44.1, 32 kHz).
// Codes come in pairs with one bitrate; at 44.1 kHz the odd code of a pair carries one
// padding word so that the stream keeps its mean rate, elsewhere the pair is the same size.
inline constexpr std::array<std::array<std::uint16_t, kSampleRateCodes>, kFrameSizeCodes>
    kFrameSizeTable = {{
        {128, 138, 192},    {128, 140, 192},    {160, 174, 240},    {160, 176, 240},
        {192, 208, 288},    {192, 210, 288},    {224, 242, 336},    {224, 244, 336},
        {256, 278, 384},    {256, 280, 384},    {320, 348, 480},    {320, 350, 480},
        {384, 416, 576},    {384, 418, 576},    {448, 486, 672},    {448, 488, 672},
        {512, 556, 768},    {512, 558, 768},    {640, 696, 960},    {640, 698, 960},
        {768, 834, 1152},   {768, 836, 1152},   {896, 974, 1344},   {896, 976, 1344},
        {1024, 1114, 1536}, {1024, 1116, 1536}, {1280, 1392, 1920}, {1280, 1394, 1920},
        {1536, 1670, 2304}, {1536, 1672, 2304}, {1792, 1950, 2688}, {1792, 1952, 2688},
        {2048, 2228, 3072}, {2048, 2230, 3072}, {2304, 2506, 3456}, {2304, 2508, 3456},
        {2560, 2786, 3840}, {2560, 2788, 3840},
    }};

// kbit/s by frmsizecod / 2.
inline constexpr std::array<std::uint16_t, kFrameSizeCodes / 2> kBitrateByCodePair = {
    32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// Hz by fscod.
inline constexpr std::array<std::uint32_t, kSampleRateCodes> kSampleRateByFscod = {48000, 44100,
                                                                                   32000};

// The largest frame of any rate and bitrate (640 kbit/s at 32 kHz): every buffer that holds
// one frame is this size.
inline constexpr std::size_t kLargestFrameBytes = [] {
  std::uint16_t largest = 0;
  for (const auto& sizes : kFrameSizeTable) {
    largest = std::max({largest, sizes[0], sizes[1], sizes[2]});
  }
  return largest;
}();

// bsid 0 to 8 are AC-3 (8 is the current syntax, 6 its alternate one with the extended
// mix levels, both with the same frame layout and CRCs). 9 and 10 are reduced-rate
// variants whose frames last two or four times longer, and 11 to 16 are E-AC-3, whose
// frame size is coded differently: a frame claiming any of those is not one of ours.
inline constexpr std::uint8_t kMaxAc3Bsid = 8;

// The frame size of a sample rate (Hz) and bitrate (kbit/s), without the padding word;
// 0 when either is not AC-3's.
constexpr std::uint16_t frameBytesOf(std::uint32_t sampleRate, std::uint32_t bitrate) {
  for (std::size_t f = 0; f < kSampleRateByFscod.size(); ++f) {
    if (kSampleRateByFscod[f] != sampleRate) continue;
    for (std::size_t pair = 0; pair < kBitrateByCodePair.size(); ++pair) {
      if (kBitrateByCodePair[pair] == bitrate) return kFrameSizeTable[2 * pair][f];
    }
  }
  return 0;
}

}  // namespace tolvane::engine
