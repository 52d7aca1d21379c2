// The silence library's frames go into repaired streams byte for byte, and nothing in
// the run looks inside them. So each file has to be a frame that a decoder takes for
// one of the stream it replaces: the sync word, a code byte and a size that fit its
// folder and name, both CRC words intact, and sound that is nothing but zeros.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "engine/run_state.h"
#include "tests/support/stream_builder.h"

namespace {

namespace fs = std::filesystem;
using tolvane::engine::RunState;
using tolvane::test::Bytes;
using tolvane::test::readFile;
using tolvane::test::TempDir;
using tolvane::test::writeFile;

const fs::path kLibrary = TOLVANE_SILENCE_DIR;

constexpr int kBitrates[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                             192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int kSamplesPerFrame = 1536;  // per channel
constexpr int kFiveOneFrom = 384;       // kbit/s; stereo below

int channelsFor(int bitrate) { return bitrate >= kFiveOneFrom ? 6 : 2; }

// The header is read here on its own rather than through the engine's tables, so a
// wrong table cannot vouch for a wrong file, nor a wrong file for a wrong table.
struct Header {
  int rate = 0;     // Hz; 0 for the reserved rate code
  int bitrate = 0;  // kbit/s; 0 for a frame-size code past the list
  int bytes = 0;    // frame size the code byte announces
  bool padded = false;
};

Header readHeader(std::uint8_t codeByte) {
  Header h;
  const int rateCode = codeByte >> 6;
  const int sizeCode = codeByte & 0x3F;
  if (rateCode == 3 || sizeCode / 2 >= static_cast<int>(std::size(kBitrates))) return h;
  h.bitrate = kBitrates[sizeCode / 2];
  h.padded = (sizeCode & 1) != 0;
  // Sizes in 16-bit words are bits per frame / 16; only 44.1 kHz leaves a remainder,
  // which the odd code's extra word makes up for.
  switch (rateCode) {
    case 0:
      h.rate = 48000;
      h.bytes = h.bitrate * 4;
      break;
    case 1:
      h.rate = 44100;
      h.bytes = 2 * (h.bitrate * 1000 * kSamplesPerFrame / 44100 / 16 + (h.padded ? 1 : 0));
      break;
    default:
      h.rate = 32000;
      h.bytes = h.bitrate * 6;
      break;
  }
  return h;
}

// The code byte of an unpadded frame: rate code in the top two bits, frame-size code
// (twice the bitrate's place in the list) in the low six.
std::uint8_t codeByteFor(int rate, int bitrate) {
  const int rateCode = rate == 48000 ? 0 : rate == 44100 ? 1 : 2;
  const auto place = std::find(std::begin(kBitrates), std::end(kBitrates), bitrate) -
                     std::begin(kBitrates);
  return static_cast<std::uint8_t>(rateCode << 6 | 2 * place);
}

// CRC-16 with generator x^16 + x^15 + x^2 + 1, MSB first, starting from zero.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x8005)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

enum Fault : unsigned {
  kSyncFault = 1,
  kCodeByteFault = 2,
  kSizeFault = 4,
  kCrc1Fault = 8,
  kCrc2Fault = 16,
};

std::string describe(unsigned faults) {
  std::string text;
  const std::pair<Fault, const char*> names[] = {{kSyncFault, "sync word"},
                                                 {kCodeByteFault, "code byte"},
                                                 {kSizeFault, "size"},
                                                 {kCrc1Fault, "crc1"},
                                                 {kCrc2Fault, "crc2"}};
  for (const auto& [fault, name] : names) {
    if (faults & fault) text += std::string(text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "none" : text;
}

// What is wrong with frame as the library's file for rate and bitrate.
unsigned frameFaults(const Bytes& frame, int rate, int bitrate, const RunState& tables) {
  if (frame.size() < 6) return kSyncFault | kCodeByteFault | kSizeFault | kCrc1Fault | kCrc2Fault;
  unsigned faults = 0;
  if (frame[0] != 0x0B || frame[1] != 0x77) faults |= kSyncFault;

  // The run finds the file by the rate that the code byte gives through its tables, so
  // the code byte must lead back to this very folder and file, unpadded.
  const std::uint8_t codeByte = frame[4];
  const Header header = readHeader(codeByte);
  if (header.rate != rate || header.bitrate != bitrate || header.padded ||
      tables.sampleRateOf(codeByte, bitrate) != rate) {
    faults |= kCodeByteFault;
  }

  const auto size = static_cast<std::int64_t>(frame.size());
  if (size != readHeader(codeByteFor(rate, bitrate)).bytes ||
      tables.bitrateOfLength(size) != bitrate) {
    faults |= kSizeFault;
  }

  // Each CRC word is placed so that its part, the word included, leaves no remainder:
  // crc1 covers the first 5/8 of the frame after the sync word, crc2 the rest.
  const std::size_t words = frame.size() / 2;
  const std::size_t split = std::min(frame.size(), 2 * ((words >> 1) + (words >> 3)));
  if (crc16(frame.data() + 2, split - 2) != 0) faults |= kCrc1Fault;
  if (crc16(frame.data() + split, frame.size() - split) != 0) faults |= kCrc2Fault;
  return faults;
}

bool ffmpegOnPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// CI installs ffmpeg, so there a missing one is a broken setup, not a reason to skip.
bool ffmpegRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define REQUIRE_FFMPEG_OR_SKIP()                                                  \
  do {                                                                            \
    if (!ffmpegOnPath()) {                                                        \
      if (ffmpegRequired()) FAIL() << "ffmpeg is not on PATH, and CI needs it";   \
      GTEST_SKIP() << "ffmpeg is not on PATH: decoding is left out";              \
    }                                                                             \
  } while (0)

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Decodes file on its own, as a player meeting it after a damaged stretch would, with
// the decoder checking both CRC words; returns what is wrong, empty when nothing is.
std::string decodeProblems(const fs::path& file, int channels) {
  TempDir scratch;
  const std::string errFile = scratch.file("stderr.txt");
  const std::string command = "ffmpeg -nostdin -v error -err_detect crccheck -f ac3 -i " +
                              shellQuoted(file.string()) + " -f s16le - 2>" +
                              shellQuoted(errFile);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "could not start ffmpeg";
  Bytes pcm;
  std::uint8_t chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    pcm.insert(pcm.end(), chunk, chunk + n);
  }
  const int status = ::pclose(pipe);
  const Bytes errBytes = readFile(errFile);
  const std::string errors(errBytes.begin(), errBytes.end());

  std::string problems;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += "ffmpeg failed; ";
  if (!errors.empty()) problems += "ffmpeg said: " + errors + "; ";
  const std::size_t expectedBytes = static_cast<std::size_t>(kSamplesPerFrame) * channels * 2;
  if (pcm.size() != expectedBytes) {
    problems += std::to_string(pcm.size()) + " bytes of PCM instead of " +
                std::to_string(expectedBytes) + "; ";
  }
  std::size_t loud = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    if (pcm[i] != 0 || pcm[i + 1] != 0) ++loud;
  }
  if (loud != 0) problems += std::to_string(loud) + " samples are not zero; ";
  return problems;
}

RunState filledTables() {
  RunState tables;
  tables.fillTables();
  return tables;
}

fs::path libraryFile(int rate, int bitrate) {
  return kLibrary / std::to_string(rate) / ("sil" + std::to_string(bitrate) + ".dat");
}

struct LibraryCase {
  int rate;     // Hz, the folder
  int bitrate;  // kbit/s, the file name
  int bytes;    // frame length the repair run detects for such a stream
};

const LibraryCase kLibraryCases[] = {
    {48000, 32, 128},    {48000, 40, 160},    {48000, 48, 192},    {48000, 56, 224},
    {48000, 64, 256},    {48000, 80, 320},    {48000, 96, 384},    {48000, 112, 448},
    {48000, 128, 512},   {48000, 160, 640},   {48000, 192, 768},   {48000, 224, 896},
    {48000, 256, 1024},  {48000, 320, 1280},  {48000, 384, 1536},  {48000, 448, 1792},
    {48000, 512, 2048},  {48000, 576, 2304},  {48000, 640, 2560},  {44100, 40, 174},
    {44100, 48, 208},    {44100, 56, 242},    {44100, 64, 278},    {44100, 80, 348},
    {44100, 96, 416},    {44100, 112, 486},   {44100, 128, 556},   {44100, 160, 696},
    {44100, 192, 834},   {44100, 224, 974},   {44100, 256, 1114},  {44100, 320, 1392},
    {44100, 384, 1670},  {44100, 448, 1950},  {44100, 512, 2228},  {44100, 576, 2506},
};

void PrintTo(const LibraryCase& c, std::ostream* out) {
  *out << c.rate << "/sil" << c.bitrate << ".dat";
}

class SilenceLibraryTest : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(SilenceLibraryTest, FileIsOneIntactFrameForItsRateAndBitrate) {
  const LibraryCase& c = GetParam();
  const fs::path file = libraryFile(c.rate, c.bitrate);
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  const Bytes frame = readFile(file);
  // The run reads exactly the detected length; a longer file would still load, but the
  // library holds one frame and nothing else.
  EXPECT_EQ(frame.size(), static_cast<std::size_t>(c.bytes));
  const unsigned faults = frameFaults(frame, c.rate, c.bitrate, filledTables());
  EXPECT_EQ(faults, 0u) << file << ": " << describe(faults);
}

TEST_P(SilenceLibraryTest, FileDecodesToSilence) {
  REQUIRE_FFMPEG_OR_SKIP();
  const LibraryCase& c = GetParam();
  EXPECT_EQ(decodeProblems(libraryFile(c.rate, c.bitrate), channelsFor(c.bitrate)), "");
}

INSTANTIATE_TEST_SUITE_P(Library, SilenceLibraryTest, ::testing::ValuesIn(kLibraryCases),
                         [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate) + "_Sil" +
                                  std::to_string(info.param.bitrate);
                         });

// Damaged copies of good files: each must be caught by the very check the library
// test relies on, or that check would pass a broken library too.
struct DamageCase {
  const char* name;
  int rate;
  int bitrate;
  std::function<Bytes(Bytes)> damage;
  int checkedRate;  // the folder the damaged copy is checked as belonging to
  unsigned expected;
};

Bytes flipByteAt(Bytes frame, std::size_t offset) {
  frame[offset] ^= 0x5A;
  return frame;
}

Bytes flipByteAtThreeQuarters(Bytes frame) {
  const std::size_t offset = frame.size() * 3 / 4;
  return flipByteAt(std::move(frame), offset);
}

const DamageCase kDamageCases[] = {
    {"FlippedByteInFirstFiveEighths", 48000, 448,
     [](Bytes f) { return flipByteAt(std::move(f), 10); }, 48000, kCrc1Fault},
    {"FlippedByteInLastThreeEighths", 48000, 448,
     flipByteAtThreeQuarters, 48000, kCrc2Fault},
    {"BrokenSyncWord", 44100, 192, [](Bytes f) { return flipByteAt(std::move(f), 1); }, 44100,
     kSyncFault},
    {"PaddedFrameSizeCode", 44100, 192,
     [](Bytes f) {
       f[4] |= 1;
       return f;
     },
     44100, kCodeByteFault},
    {"FrameOfTheOtherRate", 44100, 448, [](Bytes f) { return f; }, 48000,
     kCodeByteFault | kSizeFault},
    {"LostLastWord", 48000, 32,
     [](Bytes f) {
       f.resize(f.size() - 2);
       return f;
     },
     48000, kSizeFault},
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamagedCopyTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedCopyTest, IsCaught) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const std::string copy = dir.file("sil" + std::to_string(c.bitrate) + ".dat");
  writeFile(copy, c.damage(readFile(libraryFile(c.rate, c.bitrate))));
  const unsigned faults = frameFaults(readFile(copy), c.checkedRate, c.bitrate, filledTables());
  EXPECT_EQ(faults & c.expected, c.expected) << "found: " << describe(faults);
}

INSTANTIATE_TEST_SUITE_P(Copies, DamagedCopyTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedCopyDecodeTest, FlippedBodyByteFailsTheDecoder) {
  REQUIRE_FFMPEG_OR_SKIP();
  TempDir dir;
  const std::string copy = dir.file("sil448.dat");
  writeFile(copy, flipByteAtThreeQuarters(readFile(libraryFile(48000, 448))));
  // The decoder itself must object, not merely yield an odd amount of sound.
  EXPECT_NE(decodeProblems(copy, channelsFor(448)).find("ffmpeg"), std::string::npos);
}

// A frame with intact CRCs that carries sound: only the all-zero check stands between
// it and the library, so show that it does.
TEST(DamagedCopyDecodeTest, FrameOfSoundIsNotSilence) {
  REQUIRE_FFMPEG_OR_SKIP();
  TempDir dir;
  const std::string stream = dir.file("tone.ac3");
  const std::string command =
      "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 0.2 "
      "-ac 2 -c:a ac3_fixed -b:a 192k -f ac3 " +
      shellQuoted(stream);
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Bytes tone = readFile(stream);
  // The second frame: the first carries the encoder's start-up delay.
  ASSERT_GE(tone.size(), 2u * 768);
  const Bytes frame(tone.begin() + 768, tone.begin() + 2 * 768);
  ASSERT_EQ(frameFaults(frame, 48000, 192, filledTables()), 0u);
  const std::string copy = dir.file("sil192.dat");
  writeFile(copy, frame);
  EXPECT_NE(decodeProblems(copy, channelsFor(192)).find("not zero"), std::string::npos);
}

}  // namespace
