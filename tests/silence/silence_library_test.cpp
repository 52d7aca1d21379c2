// The silence library's frames go into repaired streams byte for byte, and nothing in
// the run looks inside them. So each file has to be a frame that a decoder takes for
// one of the stream it replaces: the sync word, a code byte and a size that fit its
// folder and name, both CRC words intact, the channels its layout folder promises, and
// sound that is nothing but zeros.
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
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/eac3_frame.h"
#include "engine/run/run_state.h"
#include "tests/support/prerequisite.h"
#include "tests/support/stream_builder.h"

namespace {

namespace fs = std::filesystem;
using tolvane::engine::RunState;
using tolvane::test::Bytes;
using tolvane::test::readFile;
using tolvane::test::TempDir;
using tolvane::test::writeFile;

const fs::path kLibrary = TOLVANE_SILENCE_DIR;

constexpr int kRates[] = {48000, 44100, 32000};
constexpr int kBitrates[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                             192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int kSamplesPerFrame = 1536;  // per channel
constexpr int kFiveOneFrom = 384;       // kbit/s; the classic files are stereo below

// Frame sizes in bytes by bitrate (in kBitrates' order), without the 44.1 kHz padding
// word. This is the test's own copy of the size table, kept apart from the engine's and
// the generator's, so a wrong table cannot vouch for a wrong file, nor a wrong file for a
// wrong table.
struct FrameBytes {
  int at48k;
  int at44k;
  int at32k;
};
constexpr FrameBytes kFrameBytes[] = {
    {128, 138, 192},    {160, 174, 240},    {192, 208, 288},    {224, 242, 336},
    {256, 278, 384},    {320, 348, 480},    {384, 416, 576},    {448, 486, 672},
    {512, 556, 768},    {640, 696, 960},    {768, 834, 1152},   {896, 974, 1344},
    {1024, 1114, 1536}, {1280, 1392, 1920}, {1536, 1670, 2304}, {1792, 1950, 2688},
    {2048, 2228, 3072}, {2304, 2506, 3456}, {2560, 2786, 3840},
};
static_assert(std::size(kFrameBytes) == std::size(kBitrates));

int classicChannels(int bitrate) { return bitrate >= kFiveOneFrom ? 6 : 2; }

// A layout folder: the audio coding mode and LFE flag its frames must carry.
struct Layout {
  const char* folder;  // front.rear channels, "-lfe" when the LFE channel is on
  int acmod;
  bool lfe;
};

constexpr Layout kLayouts[] = {
    {"1.0", 1, false},    {"2.0", 2, false},    {"3.0", 3, false},    {"2.1", 4, false},
    {"3.1", 5, false},    {"2.2", 6, false},    {"3.2", 7, false},    {"1.0-lfe", 1, true},
    {"2.0-lfe", 2, true}, {"3.0-lfe", 3, true}, {"2.1-lfe", 4, true}, {"3.1-lfe", 5, true},
    {"2.2-lfe", 6, true}, {"3.2-lfe", 7, true},
};

const Layout& layoutNamed(std::string_view folder) {
  for (const Layout& layout : kLayouts) {
    if (folder == layout.folder) return layout;
  }
  throw std::invalid_argument("no layout " + std::string(folder));
}

int channelsOf(const Layout& layout) {
  constexpr int kFullChannels[] = {2, 1, 2, 3, 3, 4, 4, 5};  // by acmod
  return kFullChannels[layout.acmod] + (layout.lfe ? 1 : 0);
}

// Combinations the library has no file for, as the generator found when it tried them
// all: the encoder has no 2/2 mode with LFE; at 48 kHz, 32 kbit/s is too few bits for
// five full channels; and at 44.1 kHz, 32 kbit/s leaves 3/2 with LFE so few bits that
// the decoder's dither in every frame reaches a 16-bit step, so no frame is silent.
bool hasNoFile(int rate, std::string_view layout, int bitrate) {
  if (layout == "2.2-lfe") return true;
  if (bitrate != 32) return false;
  return (rate == 48000 && (layout == "3.2" || layout == "3.2-lfe")) ||
         (rate == 44100 && layout == "3.2-lfe");
}

// The header is read here on its own rather than through the engine's tables.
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
  const FrameBytes& sizes = kFrameBytes[sizeCode / 2];
  switch (rateCode) {
    case 0:
      h.rate = 48000;
      h.bytes = sizes.at48k;
      break;
    case 1:
      h.rate = 44100;
      // 44.1 kHz frames hold a fraction of a word more than the even code's size; the
      // odd code's extra word makes up for it.
      h.bytes = sizes.at44k + (h.padded ? 2 : 0);
      break;
    default:
      h.rate = 32000;
      h.bytes = sizes.at32k;
      break;
  }
  return h;
}

// The code byte of an unpadded frame: rate code in the top two bits, frame-size code
// (twice the bitrate's place in the list) in the low six.
std::uint8_t codeByteFor(int rate, int bitrate) {
  const int rateCode = rate == 48000 ? 0 : rate == 44100 ? 1 : 2;
  const auto place =
      std::find(std::begin(kBitrates), std::end(kBitrates), bitrate) - std::begin(kBitrates);
  return static_cast<std::uint8_t>(rateCode << 6 | 2 * place);
}

// The start of the bit stream information, right after the code byte.
struct StreamInfo {
  int bsid = 0;  // above 8 an AC-3 decoder does not take the frame
  int acmod = 0;
  bool lfe = false;
};

StreamInfo readStreamInfo(const Bytes& frame) {
  std::size_t bit = 5 * 8;
  const auto take = [&](int count) {
    int value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
      value = value << 1 | ((frame[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
  };
  StreamInfo info;
  info.bsid = take(5);
  take(3);  // bsmod
  info.acmod = take(3);
  // The LFE flag's place moves with the fields that only some coding modes carry.
  if ((info.acmod & 1) != 0 && info.acmod != 1) take(2);  // cmixlev
  if ((info.acmod & 4) != 0) take(2);                     // surmixlev
  if (info.acmod == 2) take(2);                           // dsurmod
  info.lfe = take(1) != 0;
  return info;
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
  kBsidFault = 32,
  kLayoutFault = 64,
};

constexpr unsigned kAllFaults = 127;

std::string describe(unsigned faults) {
  std::string text;
  const std::pair<Fault, const char*> names[] = {
      {kSyncFault, "sync word"}, {kCodeByteFault, "code byte"}, {kSizeFault, "size"},
      {kCrc1Fault, "crc1"},      {kCrc2Fault, "crc2"},          {kBsidFault, "bsid"},
      {kLayoutFault, "layout"}};
  for (const auto& [fault, name] : names) {
    if (faults & fault) text += std::string(text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "none" : text;
}

// What is wrong with frame as an unpadded frame of rate and bitrate, by this test's own
// reading of the header.
unsigned frameFaults(const Bytes& frame, int rate, int bitrate) {
  if (frame.size() < 8) return kAllFaults;
  unsigned faults = 0;
  if (frame[0] != 0x0B || frame[1] != 0x77) faults |= kSyncFault;

  const Header header = readHeader(frame[4]);
  if (header.rate != rate || header.bitrate != bitrate || header.padded) {
    faults |= kCodeByteFault;
  }
  if (frame.size() != static_cast<std::size_t>(readHeader(codeByteFor(rate, bitrate)).bytes)) {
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

// A classic file: the default repair finds it by the rate and bitrate that the engine's
// tables give for the stream, so those must lead back to this very folder and file.
unsigned classicFaults(const Bytes& frame, int rate, int bitrate, const RunState& tables) {
  unsigned faults = frameFaults(frame, rate, bitrate);
  if (frame.size() < 8) return faults;
  if (tables.sampleRateOf(frame[4], bitrate) != rate) faults |= kCodeByteFault;
  if (tables.bitrateOfLength(static_cast<std::int64_t>(frame.size())) != bitrate) {
    faults |= kSizeFault;
  }
  return faults;
}

// A layout file must also carry its folder's channels, or a decoder switches channels
// on meeting it, which is what the layout folders exist to prevent.
unsigned layoutFaults(const Bytes& frame, int rate, int bitrate, const Layout& layout) {
  unsigned faults = frameFaults(frame, rate, bitrate);
  if (frame.size() < 8) return faults;
  const StreamInfo info = readStreamInfo(frame);
  if (info.bsid > 8) faults |= kBsidFault;
  if (info.acmod != layout.acmod || info.lfe != layout.lfe) faults |= kLayoutFault;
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

#define REQUIRE_FFMPEG_OR_SKIP() REQUIRE_PREREQUISITE(ffmpegOnPath(), "ffmpeg (for decoding)")

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct CommandResult {
  bool succeeded = false;
  std::string errors;  // what ffmpeg wrote to stderr
};

CommandResult runFfmpeg(const std::string& arguments, const TempDir& scratch) {
  const std::string errFile = scratch.file("stderr.txt");
  const std::string command =
      "ffmpeg -nostdin -v error " + arguments + " 2>" + shellQuoted(errFile);
  const int status = std::system(command.c_str());
  const Bytes errBytes = readFile(errFile);
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
          std::string(errBytes.begin(), errBytes.end())};
}

// What is wrong with the PCM that one frame decoded to; empty when nothing is.
std::string pcmProblems(const Bytes& pcm, int channels) {
  std::string problems;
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

// The input options that make each file a stream of its own, decoded as a player
// meeting it after a damaged stretch would, with the decoder checking both CRC words.
std::string decodeInput(const fs::path& file) {
  return " -err_detect crccheck -f ac3 -i " + shellQuoted(file.string());
}

// Decodes file on its own; returns what is wrong, empty when nothing is.
std::string decodeProblems(const fs::path& file, int channels) {
  TempDir scratch;
  const std::string pcmFile = scratch.file("out.pcm");
  const CommandResult result =
      runFfmpeg(decodeInput(file) + " -f s16le " + shellQuoted(pcmFile), scratch);
  std::string problems;
  if (!result.succeeded) problems += "ffmpeg failed; ";
  if (!result.errors.empty()) problems += "ffmpeg said: " + result.errors + "; ";
  return problems + pcmProblems(fs::exists(pcmFile) ? readFile(pcmFile) : Bytes{}, channels);
}

// Decodes every file in one ffmpeg run, each as an input of its own with its own
// output, so no file's sound leans on another's; starting ffmpeg once per file would
// cost most of the test's time. Returns "file: problem" lines, empty when all is well.
std::string decodeProblemsTogether(const std::vector<fs::path>& files, int channels) {
  TempDir scratch;
  std::string inputs;
  std::string outputs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    inputs += decodeInput(files[i]);
    outputs += " -map " + std::to_string(i) + ":a -f s16le " +
               shellQuoted(scratch.file(std::to_string(i) + ".pcm"));
  }
  const CommandResult result = runFfmpeg(inputs + outputs, scratch);
  std::string problems;
  if (!result.succeeded || !result.errors.empty()) {
    // ffmpeg's messages do not say which input they are about: decode each file alone
    // to find out.
    for (const fs::path& file : files) {
      const std::string alone = decodeProblems(file, channels);
      if (!alone.empty()) problems += file.string() + ": " + alone + "\n";
    }
    if (problems.empty()) problems = "ffmpeg said, of all the files: " + result.errors;
    return problems;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path pcmFile = scratch.file(std::to_string(i) + ".pcm");
    const std::string wrong =
        pcmProblems(fs::exists(pcmFile) ? readFile(pcmFile) : Bytes{}, channels);
    if (!wrong.empty()) problems += files[i].string() + ": " + wrong + "\n";
  }
  return problems;
}

RunState filledTables() {
  RunState tables;
  tables.fillTables();
  return tables;
}

std::string fileName(int bitrate) { return "sil" + std::to_string(bitrate) + ".dat"; }

fs::path libraryFile(int rate, int bitrate) {
  return kLibrary / std::to_string(rate) / fileName(bitrate);
}

fs::path layoutFile(int rate, std::string_view layout, int bitrate) {
  return kLibrary / std::to_string(rate) / std::string(layout) / fileName(bitrate);
}

// ---- The classic files, which the default repair reads.

struct LibraryCase {
  int rate;     // Hz, the folder
  int bitrate;  // kbit/s, the file name
  int bytes;    // frame length the repair run detects for such a stream
};

const LibraryCase kLibraryCases[] = {
    {48000, 32, 128},   {48000, 40, 160},   {48000, 48, 192},   {48000, 56, 224},
    {48000, 64, 256},   {48000, 80, 320},   {48000, 96, 384},   {48000, 112, 448},
    {48000, 128, 512},  {48000, 160, 640},  {48000, 192, 768},  {48000, 224, 896},
    {48000, 256, 1024}, {48000, 320, 1280}, {48000, 384, 1536}, {48000, 448, 1792},
    {48000, 512, 2048}, {48000, 576, 2304}, {48000, 640, 2560}, {44100, 40, 174},
    {44100, 48, 208},   {44100, 56, 242},   {44100, 64, 278},   {44100, 80, 348},
    {44100, 96, 416},   {44100, 112, 486},  {44100, 128, 556},  {44100, 160, 696},
    {44100, 192, 834},  {44100, 224, 974},  {44100, 256, 1114}, {44100, 320, 1392},
    {44100, 384, 1670}, {44100, 448, 1950}, {44100, 512, 2228}, {44100, 576, 2506},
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
  const unsigned faults = classicFaults(frame, c.rate, c.bitrate, filledTables());
  EXPECT_EQ(faults, 0u) << file << ": " << describe(faults);
}

TEST_P(SilenceLibraryTest, FileDecodesToSilence) {
  REQUIRE_FFMPEG_OR_SKIP();
  const LibraryCase& c = GetParam();
  EXPECT_EQ(decodeProblems(libraryFile(c.rate, c.bitrate), classicChannels(c.bitrate)), "");
}

INSTANTIATE_TEST_SUITE_P(Library, SilenceLibraryTest, ::testing::ValuesIn(kLibraryCases),
                         [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate) + "_Sil" +
                                  std::to_string(info.param.bitrate);
                         });

// ---- The layout folders, one frame per rate, layout and bitrate.

struct FolderCase {
  int rate;
  const Layout* layout;
};

// Every folder that should hold files, in folder order.
std::vector<FolderCase> layoutFolders() {
  std::vector<FolderCase> folders;
  for (int rate : kRates) {
    for (const Layout& layout : kLayouts) {
      const bool any = std::any_of(std::begin(kBitrates), std::end(kBitrates),
                                   [&](int b) { return !hasNoFile(rate, layout.folder, b); });
      if (any) folders.push_back({rate, &layout});
    }
  }
  return folders;
}

std::vector<int> bitratesIn(const FolderCase& c) {
  std::vector<int> bitrates;
  for (int bitrate : kBitrates) {
    if (!hasNoFile(c.rate, c.layout->folder, bitrate)) bitrates.push_back(bitrate);
  }
  return bitrates;
}

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.rate << "/" << c.layout->folder; }

std::string folderCaseName(const FolderCase& c) {
  std::string name = "Rate" + std::to_string(c.rate) + "_";
  for (const char* p = c.layout->folder; *p != '\0'; ++p) {
    if (*p == '.') {
      name += '_';
    } else if (*p == '-') {
      name += "_Lfe";
      break;
    } else {
      name += *p;
    }
  }
  return name;
}

class LayoutFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LayoutFolderTest, EachFileIsOneIntactFrameOfTheFolderLayout) {
  const FolderCase& c = GetParam();
  for (int bitrate : bitratesIn(c)) {
    const fs::path file = layoutFile(c.rate, c.layout->folder, bitrate);
    if (!fs::is_regular_file(file)) {
      ADD_FAILURE() << file << " is missing";
      continue;
    }
    const unsigned faults = layoutFaults(readFile(file), c.rate, bitrate, *c.layout);
    EXPECT_EQ(faults, 0u) << file << ": " << describe(faults);
  }
}

TEST_P(LayoutFolderTest, EachFileDecodesOnItsOwnToSilenceInTheFolderLayout) {
  REQUIRE_FFMPEG_OR_SKIP();
  const FolderCase& c = GetParam();
  std::vector<fs::path> files;
  for (int bitrate : bitratesIn(c)) files.push_back(layoutFile(c.rate, c.layout->folder, bitrate));
  EXPECT_EQ(decodeProblemsTogether(files, channelsOf(*c.layout)), "");
}

INSTANTIATE_TEST_SUITE_P(Library, LayoutFolderTest, ::testing::ValuesIn(layoutFolders()),
                         [](const auto& info) { return folderCaseName(info.param); });

// ---- The E-AC-3 frames, one small silent frame per rate and layout, six blocks.

// Every E-AC-3 file the library holds: each rate and layout but 2/2 with LFE, which the
// encoder does not offer.
std::vector<std::string> eac3Files() {
  std::vector<std::string> files;
  for (int rate : kRates) {
    for (const Layout& layout : kLayouts) {
      if (std::string_view(layout.folder) == "2.2-lfe") continue;
      files.push_back("eac3/" + std::to_string(rate) + "/" + layout.folder + "/blocks6.dat");
    }
  }
  return files;
}

// The frame padded as the repair pads it: zero bytes before the CRC word, the size field
// and the CRC word made right for the new size.
Bytes paddedTo(const Bytes& frame, std::size_t bytes) {
  const std::vector<std::uint8_t> padded =
      tolvane::engine::padEac3Frame(frame.data(), frame.size(), bytes);
  return Bytes(padded.begin(), padded.end());
}

TEST(Eac3SilenceTest, EachFileIsOneSmallSilentSubstreamZeroFrameOfItsLayout) {
  for (const std::string& name : eac3Files()) {
    const Bytes frame = readFile(kLibrary / name);
    const auto h = tolvane::engine::parseEac3Header(frame.data(), frame.size());
    ASSERT_TRUE(h) << name;
    const std::string rate = name.substr(5, name.find('/', 5) - 5);
    const std::string folder = name.substr(6 + rate.size(), name.rfind('/') - 6 - rate.size());
    const Layout& layout = layoutNamed(folder);
    EXPECT_EQ(h->frameBytes, frame.size()) << name;
    EXPECT_LE(frame.size(), 256u) << name;  // small: the repair pads it to any slot
    EXPECT_TRUE(h->opensSlot()) << name;
    EXPECT_EQ(std::to_string(h->sampleRate), rate) << name;
    EXPECT_EQ(h->blocks, 6) << name;
    EXPECT_EQ(h->acmod, layout.acmod) << name;
    EXPECT_EQ(h->lfeon, layout.lfe) << name;
    EXPECT_TRUE(tolvane::engine::eac3CrcChecks(frame.data(), frame.size())) << name;
  }
}

// Each file on its own, and padded to the largest frame there is, decodes with every CRC
// checked and errors fatal to 1,536 zero samples in its layout's channels: the padding is
// what a decoder skips as auxiliary data.
TEST(Eac3SilenceTest, EachFileDecodesToSilencePaddedOrNot) {
  REQUIRE_FFMPEG_OR_SKIP();
  TempDir scratch;
  for (const std::string& name : eac3Files()) {
    const std::string rate = name.substr(5, name.find('/', 5) - 5);
    const std::string folder = name.substr(6 + rate.size(), name.rfind('/') - 6 - rate.size());
    const Bytes frame = readFile(kLibrary / name);
    for (std::size_t size : {frame.size(), std::size_t{1792}, std::size_t{4096}}) {
      const std::string in = scratch.file("frame.eac3");
      const std::string out = scratch.file("frame.pcm");
      writeFile(in, paddedTo(frame, size));
      const CommandResult r = runFfmpeg("-err_detect crccheck+explode -f eac3 -i " +
                                            shellQuoted(in) + " -f s16le -y " + shellQuoted(out),
                                        scratch);
      EXPECT_TRUE(r.succeeded) << name << " at " << size << ": " << r.errors;
      EXPECT_EQ(pcmProblems(readFile(out), channelsOf(layoutNamed(folder))), "")
          << name << " at " << size;
    }
  }
}

// A stray file would be a frame nobody checks, and a refused combination that gained a
// file would mean the generator no longer follows the encoder, so the library must hold
// these files and no others.
TEST(SilenceLibraryContentsTest, HoldsExactlyTheExpectedFiles) {
  std::set<std::string> expected;
  for (const LibraryCase& c : kLibraryCases) {
    expected.insert(std::to_string(c.rate) + "/" + fileName(c.bitrate));
  }
  for (const FolderCase& c : layoutFolders()) {
    for (int bitrate : bitratesIn(c)) {
      expected.insert(std::to_string(c.rate) + "/" + c.layout->folder + "/" + fileName(bitrate));
    }
  }
  for (const std::string& file : eac3Files()) expected.insert(file);
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(kLibrary)) {
    if (!entry.is_directory()) found.insert(fs::relative(entry.path(), kLibrary).string());
  }
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(extra, std::vector<std::string>{});
}

// ---- Damaged copies of good files: each must be caught by the very check the library
// test relies on, or that check would pass a broken library too.

struct DamageCase {
  const char* name;
  int rate;
  const char* layout;  // "" for a classic file
  int bitrate;
  std::function<Bytes(Bytes)> damage;
  int checkedRate;            // the folder the damaged copy is checked as belonging to
  const char* checkedLayout;  // "" to check it as a classic file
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

Bytes unchanged(Bytes frame) { return frame; }

const DamageCase kDamageCases[] = {
    {"FlippedByteInFirstFiveEighths", 48000, "", 448,
     [](Bytes f) { return flipByteAt(std::move(f), 10); }, 48000, "", kCrc1Fault},
    {"FlippedByteInLastThreeEighths", 48000, "", 448, flipByteAtThreeQuarters, 48000, "",
     kCrc2Fault},
    {"BrokenSyncWord", 44100, "", 192, [](Bytes f) { return flipByteAt(std::move(f), 1); }, 44100,
     "", kSyncFault},
    {"PaddedFrameSizeCode", 44100, "", 192,
     [](Bytes f) {
       f[4] |= 1;
       return f;
     },
     44100, "", kCodeByteFault},
    {"FrameOfTheOtherRate", 44100, "", 448, unchanged, 48000, "", kCodeByteFault | kSizeFault},
    {"LostLastWord", 48000, "", 32,
     [](Bytes f) {
       f.resize(f.size() - 2);
       return f;
     },
     48000, "", kSizeFault},
    {"FiveOneFrameInStereoFolder", 48000, "3.2-lfe", 448, unchanged, 48000, "2.0", kLayoutFault},
    // acmod 2 carries one optional field before the LFE flag, acmod 5 two others: a
    // reader that put the flag in the wrong place would miss these.
    {"StereoLfeFrameInStereoFolder", 44100, "2.0-lfe", 192, unchanged, 44100, "2.0", kLayoutFault},
    {"ThreeOneFrameInThreeOneLfeFolder", 32000, "3.1", 256, unchanged, 32000, "3.1-lfe",
     kLayoutFault},
    {"EnhancedStreamId", 48000, "1.0", 96,
     [](Bytes f) {
       f[5] = static_cast<std::uint8_t>((f[5] & 0x07) | 16 << 3);
       return f;
     },
     48000, "1.0", kBsidFault},
    {"Frame32kHzIn48kHzFolder", 32000, "2.0", 64, unchanged, 48000, "2.0",
     kCodeByteFault | kSizeFault},
    {"PaddedFrameIn44kHzLayoutFolder", 44100, "3.2", 640,
     [](Bytes f) {
       f[4] |= 1;
       return f;
     },
     44100, "3.2", kCodeByteFault},
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamagedCopyTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedCopyTest, IsCaught) {
  const DamageCase& c = GetParam();
  const std::string_view layout = c.layout;
  const fs::path source =
      layout.empty() ? libraryFile(c.rate, c.bitrate) : layoutFile(c.rate, layout, c.bitrate);
  TempDir dir;
  const std::string copy = dir.file(fileName(c.bitrate));
  writeFile(copy, c.damage(readFile(source)));
  const Bytes frame = readFile(copy);
  const std::string_view checkedLayout = c.checkedLayout;
  const unsigned faults =
      checkedLayout.empty()
          ? classicFaults(frame, c.checkedRate, c.bitrate, filledTables())
          : layoutFaults(frame, c.checkedRate, c.bitrate, layoutNamed(checkedLayout));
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
  EXPECT_NE(decodeProblems(copy, classicChannels(448)).find("ffmpeg"), std::string::npos);
}

// Decoding a folder's files together must still single out the one that is broken.
TEST(DamagedCopyDecodeTest, FolderDecodeNamesTheBrokenFile) {
  REQUIRE_FFMPEG_OR_SKIP();
  TempDir dir;
  std::vector<fs::path> files;
  for (int bitrate : {192, 256, 384}) {
    files.emplace_back(dir.file(fileName(bitrate)));
    Bytes frame = readFile(layoutFile(48000, "3.1-lfe", bitrate));
    writeFile(files.back(), bitrate == 256 ? flipByteAtThreeQuarters(frame) : frame);
  }
  const std::string problems = decodeProblemsTogether(files, channelsOf(layoutNamed("3.1-lfe")));
  EXPECT_NE(problems.find(files[1].string() + ": ffmpeg"), std::string::npos) << problems;
  EXPECT_EQ(problems.find(files[0].string()), std::string::npos) << problems;
  EXPECT_EQ(problems.find(files[2].string()), std::string::npos) << problems;
}

// Intact frames of another layout decode cleanly; only the channel count shows them.
TEST(DamagedCopyDecodeTest, FolderDecodeCatchesTheWrongChannelCount) {
  REQUIRE_FFMPEG_OR_SKIP();
  const std::vector<fs::path> files = {layoutFile(44100, "2.0", 128),
                                       layoutFile(44100, "2.1", 128)};
  const std::string problems = decodeProblemsTogether(files, channelsOf(layoutNamed("2.1")));
  EXPECT_NE(problems.find(files[0].string() + ": " + std::to_string(kSamplesPerFrame * 2 * 2) +
                          " bytes of PCM instead of"),
            std::string::npos)
      << problems;
  EXPECT_EQ(problems.find(files[1].string()), std::string::npos) << problems;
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
  ASSERT_EQ(layoutFaults(frame, 48000, 192, layoutNamed("2.0")), 0u);
  const std::string copy = dir.file("sil192.dat");
  writeFile(copy, frame);
  EXPECT_NE(decodeProblems(copy, 2).find("not zero"), std::string::npos);
  EXPECT_NE(decodeProblemsTogether({copy}, 2).find("not zero"), std::string::npos);
}

}  // namespace
