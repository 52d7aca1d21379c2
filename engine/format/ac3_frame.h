// AC-3 frame unit: the stream's constants, the frame header, the two CRC words and the
// rules the precise repair is built on (one frame, one bad stretch, the stream's format).
// Everything here reads only the bytes it is handed, so the scan, the writer and the tests
// can call it on a mapped window, a buffer or a frame built in memory alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// bsid 0 to 8 are AC-3 (8 is the current syntax, 6 its alternate one with the extended
// mix levels, both with the same frame layout and CRCs). 9 and 10 are reduced-rate
// variants whose frames last two or four times longer, and 11 to 16 are E-AC-3, whose
// frame size is coded differently: a frame claiming any of those is not one of ours.
inline constexpr std::uint8_t kMaxAc3Bsid = 8;

// The frame size of a sample rate (Hz) and bitrate (kbit/s), without the padding word;
// 0 when either is not AC-3's.
std::uint16_t frameBytesOf(std::uint32_t sampleRate, std::uint32_t bitrate);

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

// The CRC-16 of A/52 (generator x^16 + x^15 + x^2 + 1, most significant bit first), run
// over size bytes from the register value state. A frame region whose CRC word is right
// leaves the register at 0.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t state = 0);
// The ways crc16 can run: sliced tables anywhere, carry-less multiplication where the
// processor has it, 128 or 256 bits at a time. crc16 takes the fastest available; the tests
// and the benchmark hold each against the others.
enum class CrcPath { Sliced, Clmul, WideClmul };
bool crcPathAvailable(CrcPath path);
// crc16 through one path; an unavailable path runs the sliced tables instead.
std::uint16_t crc16On(CrcPath path, const std::uint8_t* data, std::size_t size,
                      std::uint16_t state = 0);

// True when both CRC words of the frame check: crc1 over the first five eighths of the
// frame and crc2 over the rest, neither covering the sync word. frameBytes is the frame's
// size from its own code byte; frames too short to hold both words fail.
bool crcsCheck(const std::uint8_t* frame, std::size_t frameBytes);

// What the precise scan expects of every good frame after detection.
struct StreamFormat {
  std::uint32_t sampleRate = 0;  // Hz
  std::uint16_t bitrate = 0;     // kbit/s
};

enum class FrameFault {
  None,
  Sync,       // no sync word at the position
  Header,     // impossible header, another rate or bitrate, or not AC-3
  Truncated,  // the bytes available end before the frame the header describes
  Crc,        // a CRC word does not check
};

struct FrameCheck {
  std::size_t frameBytes = 0;  // the good frame's size; 0 unless fault is None
  FrameFault fault = FrameFault::Sync;
};

// Whether a good frame of the stream starts at at, with available bytes readable from
// there. At 44.1 kHz either code of the bitrate is accepted, so padded and unpadded frames
// both pass; the length always comes from the frame's own code byte.
FrameCheck checkFrame(const std::uint8_t* at, std::size_t available, const StreamFormat& expected);

// How many frames take the place of one bad stretch between two good frames.
struct PreciseCount {
  bool fitting = false;          // false: accidental, the caller applies the classic carry
  std::int64_t count = 0;        // frames; 0 when accidental
  std::int64_t lostSectors = 0;  // 2,016-byte sectors taken to be missing from the stretch
};

// The stretch plus the fewest lost sectors s >= 0 that make whole frames gives the count.
// At 48 and 32 kHz whole frames means an exact multiple of the one frame size. At 44.1 kHz
// frames are U or U + 2 bytes and an encoder pads so that every run of n frames stays
// within one padding word of n mean frames (bitrate * 1000 / 8 * 1536 / 44100 bytes); so a
// byte count is n whole frames when it is even and less than 2 bytes from n mean frames.
// Since that test lets almost any even count through for some s, s at 44.1 kHz also stays
// below the first sector count that is itself within 4 bytes of whole mean frames (17 at
// 192 kbit/s, 387 at 448): from there on one stretch has two readings, as at the other
// rates it has from the exact period on. s never passes the sectors one minute of audio
// fills at the bitrate; when none fits, or the format is not AC-3's, it is accidental.
PreciseCount countPreciseReplacement(std::int64_t stretchBytes, const StreamFormat& format);

// The stream's format as its good frames show it.
struct PreciseDetection {
  std::int64_t validFrames = 0;   // frames that pass every check, whatever their format
  std::int64_t formatFrames = 0;  // of those, the ones with the format decided below
  bool firstFrameValid = false;   // a good frame starts at offset 0
  // The rest stays 0 when no good frame was found.
  StreamFormat format;
  std::uint16_t frameLength = 0;  // bytes; at 44.1 kHz the unpadded size
  std::uint8_t acmod = 0;
  bool lfeon = false;
};

// Finds the good frames in the first size bytes of a source and decides its format from
// them: the most frequent rate and bitrate, then the most frequent layout among frames of
// that format, ties going to whichever was seen first. A sync word inside audio data passes
// neither CRC and so decides nothing; a frame running past the end of the bytes counts as
// not seen.
PreciseDetection detectPreciseFormat(const std::uint8_t* data, std::size_t size);

}  // namespace tolvane::engine
