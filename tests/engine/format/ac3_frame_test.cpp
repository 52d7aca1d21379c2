// AC-3 frames: the frame-size table, header parse, both CRC words and the frame check, and
// the precise rules' two rules that read frames alone (the stretch count and format
// detection), on frames built in the test and on real encoded streams where only an
// encoder's output can show the rule is right.
#include "engine/format/ac3_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/precise/precise_count_rule.h"
#include "engine/precise/precise_detection.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/prerequisite.h"

namespace tolvane::engine {
namespace {

using test::bitwiseCrc;
using test::Bytes;
using test::fields;
using test::headerBytes;
using test::HeaderFields;
using test::makeFrame;

// Concatenates one byte vector onto another; the detection tests build their streams from frames
// this way.
void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// ---- real streams from the encoder ---------------------------------------------------

struct Encoded {
  // Empty when encoding failed. That empty result is cached too, so later calls with the same
  // settings do not run the encoder again.
  Bytes bytes;
  // Keys are the field names ffprobe prints and values are its text. The map is empty when
  // encoding failed.
  std::map<std::string, std::string> probe;  // ffprobe's stream fields
};

// Runs the shell's `command -v` with all output discarded. True only when the exit status is 0,
// meaning the shell found the program.
bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects everything the command writes to standard output, 4,096 bytes at a time. Returns an
// empty string if the pipe cannot be opened, and ignores the command's exit status.
std::string readCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// Encodes a tone; each stream is made once per test program.
const Encoded& encode(int sampleRate, int bitrate, const std::string& layout, double seconds) {
  // References handed out stay valid across later inserts, because std::map never moves its nodes.
  // The tests that share a setting therefore share a single encode.
  static std::map<std::string, Encoded> cache;
  // std::to_string prints a double with six decimals, so 2.0 gives "2.000000" and the 2- and
  // 8-second streams get different keys. The key also names the temporary file.
  const std::string key = std::to_string(sampleRate) + "_" + std::to_string(bitrate) + "_" +
                          layout + "_" + std::to_string(seconds);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;

  // The file goes under gtest's temporary directory so that parallel settings never collide.
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("ac3_frame_" + key + ".ac3");
  // Uses a 997 Hz lavfi sine source. aformat forces the requested channel layout, the bitrate is
  // passed in kbit/s, and the output is a raw AC-3 stream with no container.
  const std::string encodeCommand =
      "ffmpeg -y -hide_banner -loglevel error -f lavfi -i 'sine=frequency=997:sample_rate=" +
      std::to_string(sampleRate) + ":duration=" + std::to_string(seconds) +
      "' -af 'aformat=channel_layouts=" + layout + "' -c:a ac3 -b:a " + std::to_string(bitrate) +
      "k -f ac3 '" + file.string() + "'";
  Encoded e;
  // Bytes and probe fields are read only after a successful encode; otherwise both stay empty.
  if (std::system(encodeCommand.c_str()) == 0) {
    std::ifstream in(file, std::ios::binary);
    e.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Prints key=value lines for the first audio stream only, without section wrappers, which is
    // the shape the loop below splits.
    const std::string probe = readCommand(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=sample_rate,bit_rate,channels,channel_layout -of default=noprint_wrappers=1 '" +
        file.string() + "'");
    std::size_t start = 0;
    // Splits the output on newlines and keeps lines that contain '='. When no newline follows, end
    // is npos and substr takes the rest of the string, so a last line without '\n' is still read.
    while (start < probe.size()) {
      const std::size_t end = probe.find('\n', start);
      const std::string line = probe.substr(start, end - start);
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) e.probe[line.substr(0, eq)] = line.substr(eq + 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Called whether or not the encode succeeded; for a path that does not exist it returns false
  // instead of throwing.
  std::filesystem::remove(file);
  return cache.emplace(key, std::move(e)).first->second;
}

// Frame offsets of a well-formed stream, each length taken from the frame's own code byte.
std::vector<std::size_t> frameOffsets(const Bytes& s) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at + kHeaderBytes <= s.size();) {
    const std::uint8_t code = s[at + kCodeByteOffset];
    // The code byte holds fscod in its top two bits and frmsizecod in its low six, which index the
    // table's column and row. For example, 0x1E is 48 kHz with code 30, giving 1,792 bytes.
    const std::size_t length = kFrameSizeTable[code & 0x3FU][code >> 6];
    if (at + length > s.size()) break;
    offsets.push_back(at);
    at += length;
  }
  return offsets;
}

// Skips the test, instead of failing it, when either ffmpeg or ffprobe is not on the shell's path.
#define SKIP_WITHOUT_ENCODER() \
  REQUIRE_PREREQUISITE(haveTool("ffmpeg") && haveTool("ffprobe"), "ffmpeg or ffprobe")

// ---- constants -----------------------------------------------------------------------

TEST(Ac3FrameTableTest, EveryEntryIsTheBitrateTimesTheFrameDuration) {
  // There are two codes per bitrate, so code / 2 picks the bitrate. Row columns are 48, 44.1 and
  // 32 kHz, in that order.
  for (int code = 0; code < kFrameSizeCodes; ++code) {
    const std::uint32_t kbps = kBitrateByCodePair[static_cast<std::size_t>(code / 2)];
    const auto& row = kFrameSizeTable[static_cast<std::size_t>(code)];
    // 1,536 samples at the rate, in bytes; 44.1 kHz rounds down to whole words and pads.
    EXPECT_EQ(row[0], kbps * 1000 / 8 * 1536 / 48000) << "code " << code;
    EXPECT_EQ(row[2], kbps * 1000 / 8 * 1536 / 32000) << "code " << code;
    // Worked case, code 30 at 448 kbit/s: 56,000 × 1,536 / 44,100 = 1,950 (integer division). That
    // is 975 words, so 1,950 bytes; the odd code 31 adds one padding word, giving 1,952.
    EXPECT_EQ(row[1],
              2 * (kbps * 1000 / 8 * 1536 / 44100 / 2) + 2 * static_cast<std::uint32_t>(code % 2))
        << "code " << code;
  }
  EXPECT_EQ(frameBytesOf(48000, 448), 1792);
  EXPECT_EQ(frameBytesOf(44100, 448), 1950);
  EXPECT_EQ(frameBytesOf(32000, 640), 3840);
  // Returns 0 when the sample rate or the bitrate is not one of AC-3's.
  EXPECT_EQ(frameBytesOf(22050, 448), 0);
  EXPECT_EQ(frameBytesOf(48000, 450), 0);
}

// ---- header parse --------------------------------------------------------------------

struct ParseCase {
  const char* name;
  HeaderFields fields;
  std::uint32_t sampleRate;
  std::uint16_t bitrate;
  std::uint16_t frameBytes;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Every acmod, with distinct values in each optional field so a field read from the wrong
// bits, or read when it is absent, shows up in lfeon or in the field itself.
const ParseCase kParseCases[] = {
    {"DualMono", {0, 30, 8, 1, 0, 0, 0, 0, 1}, 48000, 448, 1792},
    {"MonoLfe", {0, 4, 8, 2, 1, 0, 0, 0, 1}, 48000, 48, 192},
    {"StereoDolbySurround", {1, 31, 8, 0, 2, 0, 0, 2, 1}, 44100, 448, 1952},
    {"ThreeFront", {2, 37, 8, 0, 3, 1, 0, 0, 1}, 32000, 640, 3840},
    {"TwoOne", {1, 0, 6, 0, 4, 0, 2, 0, 0}, 44100, 32, 138},
    {"ThreeOne", {0, 20, 8, 7, 5, 2, 1, 0, 1}, 48000, 192, 768},
    {"TwoTwo", {0, 21, 0, 0, 6, 0, 3, 0, 0}, 48000, 192, 768},
    {"ThreeTwoLfe", {0, 30, 8, 0, 7, 2, 1, 0, 1}, 48000, 448, 1792},
    {"ThreeTwoNoLfe", {2, 1, 8, 0, 7, 1, 2, 0, 0}, 32000, 32, 192},
};

class Ac3HeaderParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Ac3HeaderParseTest, ReadsEveryField) {
  const ParseCase& c = GetParam();
  const Bytes bytes = headerBytes(c.fields);
  // Only the header is parsed here; the frame's CRCs are not involved.
  const std::optional<Ac3Header> h = parseAc3Header(bytes.data(), bytes.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->fscod, c.fields.fscod);
  EXPECT_EQ(h->frmsizecod, c.fields.frmsizecod);
  EXPECT_EQ(h->sampleRate, c.sampleRate);
  EXPECT_EQ(h->bitrate, c.bitrate);
  EXPECT_EQ(h->frameBytes, c.frameBytes);
  EXPECT_EQ(h->bsid, c.fields.bsid);
  EXPECT_EQ(h->bsmod, c.fields.bsmod);
  EXPECT_EQ(h->acmod, c.fields.acmod);
  EXPECT_EQ(h->cmixlev, c.fields.cmixlev);
  EXPECT_EQ(h->surmixlev, c.fields.surmixlev);
  EXPECT_EQ(h->dsurmod, c.fields.dsurmod);
  // The builder's lfeon is a number, but the parser reports it as a bool.
  EXPECT_EQ(h->lfeon, c.fields.lfeon != 0);
}

// Each instance takes its case's name, which must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Layouts, Ac3HeaderParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ac3HeaderParseTest, RefusesImpossibleHeadersAndShortInput) {
  struct Bad {
    const char* what;
    HeaderFields fields;
  };
  // Every entry is refused: fscod 3, frame size codes past the table's 38 rows, and every bsid
  // above 8.
  const Bad bad[] = {
      {"reserved fscod", {3, 30, 8, 0, 2, 0, 0, 0, 0}},
      {"frmsizecod 38", {0, 38, 8, 0, 2, 0, 0, 0, 0}},
      {"frmsizecod 63", {0, 63, 8, 0, 2, 0, 0, 0, 0}},
      {"bsid 9, half rate", {0, 30, 9, 0, 2, 0, 0, 0, 0}},
      {"bsid 10, quarter rate", {0, 30, 10, 0, 2, 0, 0, 0, 0}},
      {"bsid 16, E-AC-3", {0, 30, 16, 0, 2, 0, 0, 0, 0}},
      {"bsid 31", {0, 30, 31, 0, 2, 0, 0, 0, 0}},
  };
  for (const Bad& b : bad) {
    const Bytes bytes = headerBytes(b.fields);
    EXPECT_FALSE(parseAc3Header(bytes.data(), bytes.size()).has_value()) << b.what;
  }
  // Default HeaderFields must form a valid header. Parsing needs exactly kHeaderBytes: one byte
  // fewer is refused, and no frame bytes beyond the header are needed.
  const Bytes good = headerBytes(HeaderFields{});
  EXPECT_FALSE(parseAc3Header(good.data(), kHeaderBytes - 1).has_value());
  EXPECT_TRUE(parseAc3Header(good.data(), kHeaderBytes).has_value());
}

// ---- CRC -----------------------------------------------------------------------------

TEST(Ac3CrcTest, EveryPathMatchesTheBitwiseDefinition) {
  // A fixed seed makes any failing length, start or state repeat from run to run.
  std::mt19937 random(7);
  Bytes data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // Only the paths this CPU supports are checked. crc16 without a path is tested on every machine.
  std::vector<CrcPath> paths;
  for (CrcPath path : {CrcPath::Sliced, CrcPath::Clmul, CrcPath::WideClmul}) {
    if (crcPathAvailable(path)) paths.push_back(path);
  }
  // Every length around the block sizes of all paths, from odd starting points, carrying in
  // a register value, and one long run that takes the folding loops many times.
  for (std::size_t length = 0; length <= 300; ++length) {
    // Starts of 1, 2 and 15 put the data off any alignment a vector path may rely on.
    for (std::size_t start : {0U, 1U, 2U, 15U}) {
      // A nonzero starting register checks that a CRC carried in from an earlier call is
      // continued, not restarted.
      for (std::uint16_t state : {std::uint16_t{0}, std::uint16_t{0xA5C3}}) {
        const std::uint16_t expected = bitwiseCrc(data.data() + start, length, state);
        ASSERT_EQ(crc16(data.data() + start, length, state), expected)
            << "length " << length << " start " << start << " state " << state;
        for (CrcPath path : paths) {
          ASSERT_EQ(crc16On(path, data.data() + start, length, state), expected)
              << "path " << static_cast<int>(path) << " length " << length << " start " << start
              << " state " << state;
        }
      }
    }
  }
  // The long run uses the default starting register on all three functions.
  const std::uint16_t expected = bitwiseCrc(data.data() + 3, data.size() - 3);
  EXPECT_EQ(crc16(data.data() + 3, data.size() - 3), expected);
  for (CrcPath path : paths) {
    EXPECT_EQ(crc16On(path, data.data() + 3, data.size() - 3), expected)
        << "path " << static_cast<int>(path);
  }
}

TEST(Ac3CrcTest, BuiltFramesCheckAndEveryWordOfEitherRegionMatters) {
  // 138 bytes is a size where the word-based five-eighths point (84) is not 5/8 of the
  // bytes rounded (86), so a boundary taken in bytes fails these frames.
  for (const auto& [fscod, code] :
       {std::pair{1, 0}, std::pair{1, 1}, std::pair{0, 30}, std::pair{2, 37}, std::pair{1, 29}}) {
    HeaderFields fields;
    fields.fscod = fscod;
    fields.frmsizecod = code;
    Bytes frame = makeFrame(fields, static_cast<std::uint32_t>(code));
    ASSERT_TRUE(crcsCheck(frame.data(), frame.size())) << "code " << code;
    // Bytes 0 and 1 are the sync word. Flipping the low bit of any other byte must break a CRC,
    // and the flip is undone before the next byte.
    for (std::size_t at = 2; at < frame.size(); ++at) {
      frame[at] ^= 0x01;
      ASSERT_FALSE(crcsCheck(frame.data(), frame.size())) << "code " << code << " byte " << at;
      frame[at] ^= 0x01;
    }
    // The sync word is outside both regions: the frame check, not the CRC, catches it.
    frame[0] = 0;
    EXPECT_TRUE(crcsCheck(frame.data(), frame.size()));
  }
  // A 3-byte buffer is too short to hold a frame, so it cannot check.
  const Bytes tiny(3, 0);
  EXPECT_FALSE(crcsCheck(tiny.data(), tiny.size()));
}

// ---- real streams --------------------------------------------------------------------

struct RealCase {
  const char* name;
  int sampleRate;
  int bitrate;
  const char* layout;  // as the encoder takes it
  std::uint8_t acmod;
  bool lfeon;
  const char* probedLayout;  // as ffprobe names what it finds
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

const RealCase kRealCases[] = {
    {"At48k448Surround", 48000, 448, "5.1(side)", 7, true, "5.1(side)"},
    {"At48k192Stereo", 48000, 192, "stereo", 2, false, "stereo"},
    {"At48k128TwoOne", 48000, 128, "2.1", 2, true, "2.1"},
    {"At44k448Stereo", 44100, 448, "stereo", 2, false, "stereo"},
    {"At44k96Mono", 44100, 96, "mono", 1, false, "mono"},
    {"At44k256ThreeOne", 44100, 256, "4.0", 5, false, "4.0"},
    {"At32k640Surround", 32000, 640, "5.1(side)", 7, true, "5.1(side)"},
    {"At32k96ThreeFront", 32000, 96, "3.0", 3, false, "3.0"},
    {"At32k384Quad", 32000, 384, "quad", 6, false, "quad(side)"},
};

class Ac3RealStreamTest : public ::testing::TestWithParam<RealCase> {
 protected:
  // Every stream is 2 seconds long. Because of encode's cache, the three tests of a case share one
  // encoder run.
  const Encoded& stream() {
    const RealCase& c = GetParam();
    return encode(c.sampleRate, c.bitrate, c.layout, 2.0);
  }
};

TEST_P(Ac3RealStreamTest, HeaderAgreesWithTheProbe) {
  SKIP_WITHOUT_ENCODER();
  const RealCase& c = GetParam();
  const Encoded& e = stream();
  ASSERT_FALSE(e.bytes.empty());
  const std::optional<Ac3Header> h = parseAc3Header(e.bytes.data(), e.bytes.size());
  ASSERT_TRUE(h.has_value());
  // Indexed by acmod. The digit minus '0', plus one when lfeon is set, gives the channel count
  // compared with the probe.
  static const char* const kChannelsPerAcmod = "21233445";
  EXPECT_EQ(std::to_string(h->sampleRate), e.probe.at("sample_rate"));
  // The header reports kbit/s while ffprobe reports bit/s, hence the × 1,000.
  EXPECT_EQ(std::to_string(h->bitrate * 1000), e.probe.at("bit_rate"));
  EXPECT_EQ(std::to_string(kChannelsPerAcmod[h->acmod] - '0' + (h->lfeon ? 1 : 0)),
            e.probe.at("channels"));
  EXPECT_EQ(e.probe.at("channel_layout"), c.probedLayout);
  EXPECT_EQ(h->acmod, c.acmod);
  EXPECT_EQ(h->lfeon, c.lfeon);
  // The encoder's bsid must sit within the range the parser accepts.
  EXPECT_LE(h->bsid, kMaxAc3Bsid);
}

TEST_P(Ac3RealStreamTest, EveryFrameChecksAndEverySingleBitFlipFails) {
  SKIP_WITHOUT_ENCODER();
  const RealCase& c = GetParam();
  const Encoded& e = stream();
  const std::vector<std::size_t> offsets = frameOffsets(e.bytes);
  // Two seconds gives about 62 frames at 48 kHz and about 43 at 32 kHz, so more than 20 frames
  // means the stream was read through.
  ASSERT_GT(offsets.size(), 20U);
  const StreamFormat format{static_cast<std::uint32_t>(c.sampleRate),
                            static_cast<std::uint16_t>(c.bitrate)};
  std::map<std::size_t, int> sizes;
  for (std::size_t at : offsets) {
    // Each frame sees all bytes to the end of the stream, so the frame length must come from its
    // own header and not from the buffer size.
    const FrameCheck check = checkFrame(e.bytes.data() + at, e.bytes.size() - at, format);
    ASSERT_EQ(check.fault, FrameFault::None) << "frame at " << at;
    ++sizes[check.frameBytes];
  }
  // At 44.1 kHz the encoder mixes padded and unpadded frames; both must have passed.
  EXPECT_EQ(sizes.size(), c.sampleRate == 44100 ? 2U : 1U);

  // Frame 10 is copied alone, from its offset to the next one, so any check that reads past its
  // end would see a short buffer.
  Bytes frame(e.bytes.begin() + static_cast<std::ptrdiff_t>(offsets[10]),
              e.bytes.begin() + static_cast<std::ptrdiff_t>(offsets[11]));
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    frame[bit / 8] ^= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    // Bits 0–15 are the sync word and must yield Sync. A flip elsewhere can land in the header and
    // so turn into a Header or Truncated fault; only "not None" is required there, while crcsCheck
    // alone must always fail.
    if (bit < 16) {
      ASSERT_EQ(checkFrame(frame.data(), frame.size(), format).fault, FrameFault::Sync);
    } else {
      ASSERT_FALSE(crcsCheck(frame.data(), frame.size())) << "bit " << bit;
      ASSERT_NE(checkFrame(frame.data(), frame.size(), format).fault, FrameFault::None);
    }
    frame[bit / 8] ^= static_cast<std::uint8_t>(0x80U >> (bit % 8));
  }
}

TEST_P(Ac3RealStreamTest, DetectionFindsTheFormatAndEveryWholeFrame) {
  SKIP_WITHOUT_ENCODER();
  const RealCase& c = GetParam();
  const Encoded& e = stream();
  constexpr std::size_t kWindow = 23040;
  ASSERT_GT(e.bytes.size(), kWindow);
  std::size_t whole = 0;
  // Counts frames that end within the window; a frame cut by the window's end is not whole and
  // must not be counted.
  for (std::size_t at : frameOffsets(e.bytes)) {
    const std::uint8_t code = e.bytes[at + kCodeByteOffset];
    whole += at + kFrameSizeTable[code & 0x3FU][code >> 6] <= kWindow ? 1U : 0U;
  }
  const PreciseDetection d = formatOfGoodFrames(e.bytes.data(), kWindow);
  EXPECT_EQ(d.validFrames, static_cast<std::int64_t>(whole));
  // A clean stream has one format, so every valid frame counts toward it.
  EXPECT_EQ(d.formatFrames, d.validFrames);
  EXPECT_TRUE(d.firstFrameValid);
  EXPECT_EQ(d.format.sampleRate, static_cast<std::uint32_t>(c.sampleRate));
  EXPECT_EQ(d.format.bitrate, c.bitrate);
  // At 44.1 kHz this is the unpadded size, for example 1,950 at 448 kbit/s, even when padded
  // frames are present.
  EXPECT_EQ(d.frameLength, frameBytesOf(d.format.sampleRate, d.format.bitrate));
  EXPECT_EQ(d.acmod, c.acmod);
  EXPECT_EQ(d.lfeon, c.lfeon);
}

INSTANTIATE_TEST_SUITE_P(Encoded, Ac3RealStreamTest, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- frame check ---------------------------------------------------------------------

TEST(Ac3FrameCheckTest, NamesTheFirstFaultItFinds) {
  HeaderFields base;  // 48 kHz, 448 kbit/s, stereo
  const StreamFormat at48k448{48000, 448};
  const Bytes good = makeFrame(base, 1);
  HeaderFields oddCode = base;
  oddCode.frmsizecod = 31;  // the other code of 448 kbit/s: same size at 48 kHz
  HeaderFields otherBitrate = base;
  // Code 28 is 384 kbit/s, whose frames are 1,536 bytes at 48 kHz.
  otherBitrate.frmsizecod = 28;
  HeaderFields otherRate = base;
  // fscod 2 is 32 kHz, where 448 kbit/s gives 2,688-byte frames.
  otherRate.fscod = 2;
  HeaderFields eac3 = base;
  eac3.bsid = 16;
  HeaderFields padded = base;
  padded.fscod = 1;
  padded.frmsizecod = 31;
  HeaderFields unpadded = padded;
  unpadded.frmsizecod = 30;
  Bytes badCrc = good;
  // Byte 1,000 lies inside the frame's CRC regions, well past the header, so only the CRC can
  // catch it.
  badCrc[1000] ^= 0x40;
  Bytes noSync = good;
  // Only the second sync byte changes.
  noSync[1] = 0x78;
  Bytes longer = good;
  // The bytes after the frame are filled with sync bytes, so the check must stop at the frame's
  // length and not be drawn into them.
  longer.resize(good.size() + 100, kSyncByte0);

  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t available;
    StreamFormat expected;
    FrameFault fault;
    std::size_t frameBytes;
  };
  // frameBytes is reported only when there is no fault. The "one byte" case gives Sync rather than
  // Truncated, so the sync word is tested before the length; "header cut" has its sync and gives
  // Truncated.
  const Case cases[] = {
      {"good", good, good.size(), at48k448, FrameFault::None, 1792},
      {"good with bytes after it", longer, longer.size(), at48k448, FrameFault::None, 1792},
      {"odd code", makeFrame(oddCode, 2), 1792, at48k448, FrameFault::None, 1792},
      {"44.1 kHz padded", makeFrame(padded, 3), 1952, {44100, 448}, FrameFault::None, 1952},
      {"44.1 kHz unpadded", makeFrame(unpadded, 4), 1950, {44100, 448}, FrameFault::None, 1950},
      {"no sync", noSync, noSync.size(), at48k448, FrameFault::Sync, 0},
      {"one byte", good, 1, at48k448, FrameFault::Sync, 0},
      {"other bitrate", makeFrame(otherBitrate, 5), 1536, at48k448, FrameFault::Header, 0},
      {"other rate", makeFrame(otherRate, 6), 2688, at48k448, FrameFault::Header, 0},
      {"header cut", good, kHeaderBytes - 1, at48k448, FrameFault::Truncated, 0},
      {"frame cut", good, good.size() - 1, at48k448, FrameFault::Truncated, 0},
      {"crc", badCrc, badCrc.size(), at48k448, FrameFault::Crc, 0},
  };
  for (const Case& c : cases) {
    const FrameCheck check = checkFrame(c.bytes.data(), c.available, c.expected);
    EXPECT_EQ(check.fault, c.fault) << c.name;
    EXPECT_EQ(check.frameBytes, c.frameBytes) << c.name;
  }
  // Byte 5 begins with bsid. Copying it from an E-AC-3 header into a valid frame must give Header
  // rather than Crc, so bsid is judged before the CRCs.
  Bytes notAc3 = makeFrame(base, 7);
  const Bytes eac3Head = headerBytes(eac3);
  notAc3[5] = eac3Head[5];
  EXPECT_EQ(checkFrame(notAc3.data(), notAc3.size(), at48k448).fault, FrameFault::Header);
}

// ---- precise replacement count -------------------------------------------------------

struct Loss {
  std::int64_t stretch;  // bytes of the bad stretch in the damaged stream
  std::int64_t frames;   // frames the stretch stood for before the loss
};

// Whole sectors go missing from a stream of frames with the given sizes, starting into
// bytes into frame first; the bad stretch runs from that frame to the first frame the
// loss left whole.
Loss loseSectors(const std::vector<std::int64_t>& sizes, std::size_t first, std::int64_t into,
                 std::int64_t sectors) {
  // starts[i] is the offset of frame i, and starts[size] is the total length.
  std::vector<std::int64_t> starts(sizes.size() + 1, 0);
  std::partial_sum(sizes.begin(), sizes.end(), starts.begin() + 1);
  // Each lost sector removes 2,016 bytes, starting `into` bytes after frame first begins.
  const std::int64_t lossEnd = starts[first] + into + 2016 * sectors;
  std::size_t next = first;
  while (starts[next] < lossEnd) ++next;
  // Worked case with 1,792-byte frames, first 3, into 0, one sector: the loss ends at 5,376 +
  // 2,016 = 7,392. Frame 5 starts at 8,960, so the stretch is 8,960 − 5,376 − 2,016 = 1,568 bytes
  // standing for 2 frames.
  return {starts[next] - starts[first] - 2016 * sectors, static_cast<std::int64_t>(next - first)};
}

class Ac3CountAt48k448Test : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(Ac3CountAt48k448Test, LostSectorsRestoreTheTiming) {
  const std::int64_t sectors = GetParam();
  const std::vector<std::int64_t> sizes(100, 1792);
  // The loss starts at a frame's first byte, in its middle, or at its last byte.
  for (const std::int64_t into : {0, 700, 1791}) {
    const Loss loss = loseSectors(sizes, 3, into, sectors);
    const PreciseCount count = countPreciseReplacement(loss.stretch, {48000, 448});
    // Eight sectors are exactly nine 1,792-byte frames, so a loss of k sectors reads the
    // same as one of k - 8: the fewest lost sectors is the reading the rule takes.
    ASSERT_TRUE(count.fitting) << "into " << into;
    // For example, 8 sectors give lostSectors 0 and nine frames fewer than were lost; 9 sectors
    // read as 1.
    EXPECT_EQ(count.lostSectors, sectors % 8) << "into " << into;
    EXPECT_EQ(count.count, loss.frames - 9 * (sectors / 8)) << "into " << into;
  }
}

INSTANTIATE_TEST_SUITE_P(OneToForty, Ac3CountAt48k448Test, ::testing::Range<std::int64_t>(1, 41));

TEST(Ac3CountTest, FixedSizeRatesAndAccidentalStretches) {
  struct Row {
    const char* name;
    std::int64_t stretch;
    StreamFormat format;
    bool fitting;
    std::int64_t count;
    std::int64_t lostSectors;
  };
  // "past the classic 31 sectors" is 56 × 1,280 − 35 × 2,016 = 1,120 bytes. A stretch of 0 fits
  // with nothing lost, and any row that does not fit must report a count of 0 and 0 lost sectors.
  const Row rows[] = {
      {"zeroed in place, nothing lost", 5 * 1792, {48000, 448}, true, 5, 0},
      {"one sector from two frames", 2 * 1792 - 2016, {48000, 448}, true, 2, 1},
      {"past the classic 31 sectors", 56 * 1280 - 35 * 2016, {48000, 320}, true, 56, 35},
      {"longest period at 48 kHz", 61 * 2560 - 77 * 2016, {48000, 640}, true, 61, 77},
      {"32 kHz", 6 * 1152 - 3 * 2016, {32000, 192}, true, 6, 3},
      {"32 kHz largest frame", 3840, {32000, 640}, true, 1, 0},
      {"nothing between two frames", 0, {48000, 448}, true, 0, 0},
      {"no multiple of the common step", 1000, {48000, 448}, false, 0, 0},
      {"odd at 44.1 kHz", 1951, {44100, 448}, false, 0, 0},
      {"44.1 kHz unpadded frame", 1950, {44100, 448}, true, 1, 0},
      {"44.1 kHz padded frame", 1952, {44100, 448}, true, 1, 0},
      // Two bytes from one and from two mean frames (1,950.48 bytes): no run of frames.
      {"44.1 kHz, a word short of a frame", 1948, {44100, 448}, false, 0, 0},
      {"44.1 kHz, a word short of two frames", 3898, {44100, 448}, false, 0, 0},
      {"44.1 kHz, only far past the first near-period", 66, {44100, 448}, false, 0, 0},
      {"rate that is not AC-3's", 1792, {22050, 448}, false, 0, 0},
      {"bitrate that is not AC-3's", 1792, {48000, 450}, false, 0, 0},
      {"negative", -2, {48000, 448}, false, 0, 0},
  };
  for (const Row& r : rows) {
    const PreciseCount count = countPreciseReplacement(r.stretch, r.format);
    EXPECT_EQ(count.fitting, r.fitting) << r.name;
    EXPECT_EQ(count.count, r.count) << r.name;
    EXPECT_EQ(count.lostSectors, r.lostSectors) << r.name;
  }
}

// Frame sizes of a 44.1 kHz stream whose padding keeps the running total as close as it
// can to n mean frames, as an encoder would.
std::vector<std::int64_t> paddedSizes(std::uint32_t bitrate, std::size_t frames) {
  const std::int64_t unpadded = frameBytesOf(44100, bitrate);
  // The mean frame is bitrate × 1,000 / 8 × 1,536 / 44,100 = bitrate × 640 / 147 bytes. Scaling by
  // 147 keeps the comparison in whole numbers.
  const std::int64_t meanNumerator = std::int64_t{bitrate} * 640;  // bytes * 147
  std::vector<std::int64_t> sizes;
  std::int64_t total = 0;
  for (std::size_t n = 1; n <= frames; ++n) {
    const std::int64_t target = static_cast<std::int64_t>(n) * meanNumerator;
    // A frame is padded when total + unpadded + 1 falls short of the target, which means the
    // padded total lands nearer. At 448 kbit/s this gives 1,950 and 1,950 (5,851 × 147 = 860,097 <
    // 860,160), then 1,952.
    const bool pad = (total + unpadded + 1) * 147 < target;
    sizes.push_back(unpadded + (pad ? 2 : 0));
    total += sizes.back();
  }
  return sizes;
}

// Every run of whole frames counts as itself, and lost sectors are found again.
void expectExactCounts(const std::vector<std::int64_t>& sizes, std::uint16_t bitrate) {
  const StreamFormat format{44100, bitrate};
  // The runs below reach frame 160 (first up to 39, n up to 120), and the losses start at frame 5.
  ASSERT_GT(sizes.size(), 160U);
  for (std::size_t first = 0; first < 40; ++first) {
    for (std::int64_t n = 1; n <= 120; ++n) {
      const std::int64_t bytes =
          std::accumulate(sizes.begin() + static_cast<std::ptrdiff_t>(first),
                          sizes.begin() + static_cast<std::ptrdiff_t>(first) + n, std::int64_t{0});
      const PreciseCount count = countPreciseReplacement(bytes, format);
      ASSERT_TRUE(count.fitting) << "first " << first << " n " << n;
      ASSERT_EQ(count.count, n) << "first " << first << " n " << n;
      ASSERT_EQ(count.lostSectors, 0) << "first " << first << " n " << n;
    }
  }
  // Unlike the 48 kHz case, where readings repeat every 8 sectors, every loss from 1 to 40 sectors
  // must be found exactly.
  for (std::int64_t sectors = 1; sectors <= 40; ++sectors) {
    for (const std::int64_t into : {0, 977, 1949}) {
      const Loss loss = loseSectors(sizes, 5, into, sectors);
      const PreciseCount count = countPreciseReplacement(loss.stretch, format);
      ASSERT_TRUE(count.fitting) << "sectors " << sectors << " into " << into;
      EXPECT_EQ(count.count, loss.frames) << "sectors " << sectors << " into " << into;
      EXPECT_EQ(count.lostSectors, sectors) << "sectors " << sectors << " into " << into;
    }
  }
}

TEST(Ac3CountAt44kTest, AlternatingSizesCountExactly) {
  const std::vector<std::int64_t> sizes = paddedSizes(448, 200);
  // Both sizes must occur, or the test would not exercise mixed padding.
  ASSERT_NE(std::count(sizes.begin(), sizes.end(), 1950), 0);
  ASSERT_NE(std::count(sizes.begin(), sizes.end(), 1952), 0);
  expectExactCounts(sizes, 448);
}

TEST(Ac3CountAt44kTest, AnEncodersOwnPaddingCountsExactly) {
  SKIP_WITHOUT_ENCODER();
  // Eight seconds gives about 229 frames, enough for the 160 the count checks need.
  const Encoded& e = encode(44100, 448, "stereo", 8.0);
  const std::vector<std::size_t> offsets = frameOffsets(e.bytes);
  std::vector<std::int64_t> sizes;
  // Sizes come from the gaps between consecutive offsets, so the last frame, which has no
  // successor, is left out.
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    sizes.push_back(static_cast<std::int64_t>(offsets[i + 1] - offsets[i]));
  }
  expectExactCounts(sizes, 448);
}

// ---- precise detection ---------------------------------------------------------------

// A sync word and a header a decoder would take, followed by audio bytes: what a stray
// 0x0B 0x77 in damaged data looks like.
Bytes strayFrame(const HeaderFields& h, std::uint32_t seed) {
  Bytes f = makeFrame(h, seed);
  // Flipping a byte in the middle leaves the sync word and header intact but breaks the CRC.
  f[f.size() / 2] ^= 0x10;
  return f;
}

TEST(Ac3DetectionTest, StraySyncWordsDecideNothing) {
  // Twenty plausible 640 kbit/s frames with a bad CRC outnumber the five good 448 kbit/s
  // frames; without the CRCs they would decide the format.
  Bytes stream;
  for (std::uint32_t i = 0; i < 20; ++i) append(stream, strayFrame(fields(0, 36, 7, 1), i));
  for (std::uint32_t i = 0; i < 5; ++i) append(stream, makeFrame(fields(0, 30, 2, 0), 100 + i));
  // Zeros pad the stream to at least the 23,040 bytes the detection tests read.
  stream.resize(std::max<std::size_t>(stream.size(), 23040), 0);

  const PreciseDetection d = formatOfGoodFrames(stream.data(), stream.size());
  EXPECT_EQ(d.validFrames, 5);
  EXPECT_EQ(d.formatFrames, 5);
  // The stream opens with a stray frame, so the first frame found is not valid.
  EXPECT_FALSE(d.firstFrameValid);
  EXPECT_EQ(d.format.sampleRate, 48000U);
  EXPECT_EQ(d.format.bitrate, 448);
  EXPECT_EQ(d.frameLength, 1792);
  EXPECT_EQ(d.acmod, 2);
  EXPECT_FALSE(d.lfeon);
}

TEST(Ac3DetectionTest, StraySyncWordInARealStream) {
  SKIP_WITHOUT_ENCODER();
  // Copies the cached bytes, so the damage below stays out of the shared stream.
  Bytes stream = encode(48000, 192, "stereo", 2.0).bytes;
  ASSERT_GT(stream.size(), 23040U);
  // Damage the first frame: a sync word and a 640 kbit/s 5.1 header in the middle of it.
  const Bytes stray = headerBytes(fields(0, 36, 7, 1));
  // Offset 300 lies inside the first 768-byte frame, which breaks that frame's CRC.
  std::copy(stray.begin(), stray.end(), stream.begin() + 300);
  const PreciseDetection d = formatOfGoodFrames(stream.data(), 23040);
  EXPECT_FALSE(d.firstFrameValid);
  // 23,040 / 768 is 30 whole frames in the window, minus the damaged first frame, gives 29.
  EXPECT_EQ(d.validFrames, 23040 / 768 - 1);
  EXPECT_EQ(d.format.bitrate, 192);
  EXPECT_EQ(d.acmod, 2);
}

TEST(Ac3DetectionTest, MostFrequentWinsAndTiesGoToTheFirstSeen) {
  struct Case {
    const char* name;
    std::vector<HeaderFields> frames;
    std::uint32_t sampleRate;
    std::uint16_t bitrate;
    std::uint16_t frameLength;
    std::uint8_t acmod;
    bool lfeon;
    std::int64_t formatFrames;
  };
  const HeaderFields stereo448 = fields(0, 30, 2, 0);
  const HeaderFields surround448 = fields(0, 30, 7, 1);
  const HeaderFields stereo192 = fields(0, 20, 2, 0);
  const HeaderFields padded = fields(1, 31, 2, 0);
  const HeaderFields unpadded = fields(1, 30, 2, 0);
  // In "tie, first seen", 192 and 448 kbit/s have two frames each, and 192 comes first. In the
  // 44.1 kHz case, padded and unpadded frames count as one format, reported with the unpadded
  // length of 1,950.
  const Case cases[] = {
      {"majority", {stereo192, stereo448, stereo448}, 48000, 448, 1792, 2, false, 2},
      {"tie, first seen",
       {stereo192, stereo448, stereo448, stereo192},
       48000,
       192,
       768,
       2,
       false,
       2},
      // The format counts all its layouts: 448 wins on three frames, then 5.1 within it.
      {"format before layout",
       {stereo192, stereo192, surround448, stereo448, surround448},
       48000,
       448,
       1792,
       7,
       true,
       3},
      {"layout tie, first seen", {surround448, stereo448}, 48000, 448, 1792, 7, true, 2},
      {"44.1 kHz padded", {padded, padded, unpadded, padded}, 44100, 448, 1950, 2, false, 4},
  };
  for (const Case& c : cases) {
    Bytes stream;
    std::uint32_t seed = 1;
    for (const HeaderFields& h : c.frames) append(stream, makeFrame(h, seed++));
    const PreciseDetection d = formatOfGoodFrames(stream.data(), stream.size());
    EXPECT_TRUE(d.firstFrameValid) << c.name;
    EXPECT_EQ(d.validFrames, static_cast<std::int64_t>(c.frames.size())) << c.name;
    EXPECT_EQ(d.formatFrames, c.formatFrames) << c.name;
    EXPECT_EQ(d.format.sampleRate, c.sampleRate) << c.name;
    EXPECT_EQ(d.format.bitrate, c.bitrate) << c.name;
    EXPECT_EQ(d.frameLength, c.frameLength) << c.name;
    EXPECT_EQ(d.acmod, c.acmod) << c.name;
    EXPECT_EQ(d.lfeon, c.lfeon) << c.name;
  }
}

TEST(Ac3DetectionTest, NothingFoundAndAFrameCutByTheEnd) {
  const Bytes zeros(23040, 0);
  // With no sync word anywhere, every result stays zero or false.
  const PreciseDetection none = formatOfGoodFrames(zeros.data(), zeros.size());
  EXPECT_EQ(none.validFrames, 0);
  EXPECT_FALSE(none.firstFrameValid);
  EXPECT_EQ(none.format.sampleRate, 0U);
  EXPECT_EQ(none.frameLength, 0);

  Bytes stream = makeFrame(fields(0, 30, 2, 0), 1);
  append(stream, makeFrame(fields(0, 30, 2, 0), 2));
  // Dropping the last byte cuts the second frame, so only the first counts.
  const PreciseDetection cut = formatOfGoodFrames(stream.data(), stream.size() - 1);
  EXPECT_EQ(cut.validFrames, 1);
  EXPECT_TRUE(cut.firstFrameValid);
}

}  // namespace
}  // namespace tolvane::engine
