// Precise repair: whole runs on streams of frames built in the test, with both CRC words
// right, at every sample rate: the exact log and target bytes for each kind of damage, the
// silence in the stream's layout and what stands in without it, detection from good frames
// only, the library's layout folders, and the default rules left as they were.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/source_reader.h"
#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "engine/run/audio_time.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::HeaderFields;
using Lines = std::vector<std::string>;
using Frames = std::vector<Bytes>;
using Kind = RunOutcome::Kind;

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

// Frames first to last (inclusive) of a stream, back to back.
Bytes span(const Frames& f, std::size_t first, std::size_t last) {
  Bytes out;
  for (std::size_t i = first; i <= last; ++i) out += f[i];
  return out;
}

Bytes times(const Bytes& frame, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += frame;
  return out;
}

// A frame whose body holds no sync word, so the default rules' detection, which counts every
// 0B 77 it meets, sees the same stream the precise rules do.
Bytes frameWithoutStraySync(const HeaderFields& h, std::uint32_t seed) {
  for (;; seed += 7919) {
    Bytes f = test::makeFrame(h, seed);
    bool stray = false;
    for (std::size_t i = 1; i + 1 < f.size() && !stray; ++i) {
      stray = f[i] == kSyncByte0 && f[i + 1] == kSyncByte1;
    }
    if (!stray) return f;
  }
}

// A stream the test damages: its frames, and the format the run should find in them.
struct StreamSpec {
  HeaderFields header;  // frmsizecod even: the unpadded code of the bitrate
  int count;            // frames
  // 44.1 kHz: pad the frames an encoder pads, so the stream keeps its mean rate and both
  // frame sizes occur; off, every frame has the header's own code.
  bool encoderPadding;
  int rate;  // Hz
  int kbps;
  const char* folder;  // the layout folder of the silence library
};

const StreamSpec k48 = {test::fields(0, 30, 7, 1), 20, false, 48000, 448, "3.2-lfe"};
const StreamSpec k44 = {test::fields(1, 30, 2, 0), 24, true, 44100, 448, "2.0"};
const StreamSpec k32 = {test::fields(2, 20, 1, 0), 20, false, 32000, 192, "1.0"};
const StreamSpec kDualMono = {test::fields(0, 30, 0, 0), 20, false, 48000, 448, ""};

const Lines kDetect48 = {"Framelength: 1792 bytes", "Bitrate: 448 kbps", "Sample rate: 48000 Hz"};
const Lines kDetect44 = {"Framelength: 1950 bytes", "Bitrate: 448 kbps", "Sample rate: 44100 Hz"};
const Lines kDetect32 = {"Framelength: 1152 bytes", "Bitrate: 192 kbps", "Sample rate: 32000 Hz"};

Frames buildFrames(const StreamSpec& shape, int count) {
  Frames frames;
  const std::int64_t unpadded =
      frameBytesOf(static_cast<std::uint32_t>(shape.rate), static_cast<std::uint32_t>(shape.kbps));
  const std::int64_t meanNumerator = std::int64_t{shape.kbps} * 640;  // bytes * 147 at 44.1 kHz
  std::int64_t total = 0;
  for (int n = 1; n <= count; ++n) {
    HeaderFields h = shape.header;
    if (shape.encoderPadding && (total + unpadded + 1) * 147 < n * meanNumerator) ++h.frmsizecod;
    frames.push_back(frameWithoutStraySync(h, static_cast<std::uint32_t>(n)));
    total += static_cast<std::int64_t>(frames.back().size());
  }
  return frames;
}

// The silence frame planted for a stream: any good frame of its layout, rate and bitrate
// does, as long as no other frame of the test can be mistaken for it.
Bytes silenceOf(const StreamSpec& shape, std::uint32_t seed) {
  return frameWithoutStraySync(shape.header, seed);
}

class PreciseRepairTest : public ::testing::Test {
 protected:
  PreciseRepairTest() {
    inputs.sourcePath = dir.file("movie.ac3");
    inputs.targetPath = dir.file("movie_fix.ac3");
    inputs.logPath = dir.file("movie_fix.log");
    inputs.startDirectory = dir.file("lib");
    inputs.precise = true;
  }

  void plant(const std::string& folder, const Bytes& frame) {
    const std::filesystem::path path = dir.path() / "lib" / "silence" / folder;
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, frame);
  }

  // The stream's own silence when asked for, and always frames that must not be taken: the
  // default rules' file of the rate and bitrate, and the layout with the LFE channel turned
  // the other way.
  void plantLibrary(const StreamSpec& shape, bool withLayout) {
    const std::string rate = std::to_string(shape.rate);
    const std::string file = "sil" + std::to_string(shape.kbps) + ".dat";
    HeaderFields otherLfe = shape.header;
    otherLfe.lfeon = 1 - otherLfe.lfeon;
    const std::string otherFolder =
        layoutFolder(static_cast<std::uint8_t>(otherLfe.acmod), otherLfe.lfeon != 0);
    plant(rate + "/" + file, silenceOf(shape, 5001));
    if (!otherFolder.empty()) {
      plant(rate + "/" + otherFolder + "/" + file, frameWithoutStraySync(otherLfe, 5002));
    }
    if (withLayout) plant(rate + "/" + shape.folder + "/" + file, silence);
  }

  RunOutcome run(const Bytes& source) {
    test::writeFile(inputs.sourcePath, source);
    RunSinks sinks = rec.sinks();
    const RunOutcome outcome = repairRun(inputs, sinks);
    EXPECT_TRUE(test::readFile(inputs.sourcePath) == source) << "the source was changed";
    return outcome;
  }

  bool targetExists() const { return std::filesystem::exists(inputs.targetPath); }
  Bytes target() const { return test::readFile(inputs.targetPath); }

  test::TempDir dir;
  test::RecordingSinks rec;
  RunInputs inputs;
  // What the library holds for the stream's own layout.
  Bytes silence;
};

// ---- each kind of damage, at each rate -------------------------------------------------

struct Damaged {
  Bytes source;
  Bytes target;  // what the repair must write
};

// s: the stream's frames; z: the frame that replaces a bad one.
using Damage = Damaged (*)(const Frames& s, const Bytes& z);

struct DamageCase {
  const char* name;
  const StreamSpec* shape;
  int frames;  // built, the last one perhaps only to be cut
  Damage damage;
  Lines lines;
  Kind kind;
};

Bytes flipped(Bytes frame, std::size_t at) {
  frame[at] ^= 0x40;
  return frame;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Sectors of 2,016 bytes go missing from the stream, starting into bytes into frame first.
Bytes losing(const Frames& s, std::size_t first, std::size_t into, std::size_t sectors) {
  Bytes all = span(s, 0, s.size() - 1);
  std::size_t at = into;
  for (std::size_t i = 0; i < first; ++i) at += s[i].size();
  const auto begin = all.begin() + static_cast<std::ptrdiff_t>(at);
  all.erase(begin, begin + static_cast<std::ptrdiff_t>(2016 * sectors));
  return all;
}

const DamageCase kDamageCases[] = {
    {"CrcErrorAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 4) + flipped(s[5], 1000) + span(s, 6, 19),
                      span(s, 0, 4) + z + span(s, 6, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #6 at 00:00:00.160, address 8960, 1792 bytes, CRC error: replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    {"BrokenSyncWordAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       Bytes broken = s[5];
       broken[1] = 0x00;
       return Damaged{span(s, 0, 4) + broken + span(s, 6, 19), span(s, 0, 4) + z + span(s, 6, 19)};
     },
     kDetect48 +
         Lines{"Scanning...",
               "Bad frame #6 at 00:00:00.160, address 8960, 1792 bytes, no sync word: replaced by 1 frames (00:00:00.032)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
               "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    {"OtherBitrateInTheHeaderAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       Bytes other = s[5];
       other[kCodeByteOffset] = 0x1C;  // 384 kbit/s
       return Damaged{span(s, 0, 4) + other + span(s, 6, 19), span(s, 0, 4) + z + span(s, 6, 19)};
     },
     kDetect48 +
         Lines{"Scanning...",
               "Bad frame #6 at 00:00:00.160, address 8960, 1792 bytes, wrong header: replaced by 1 frames (00:00:00.032)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
               "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    // 6,048 bytes from 100 bytes into frame 5: frames 5 to 8 lose their ends and starts,
    // 1,120 bytes remain, and three sectors make them four frames again.
    {"ThreeLostSectorsAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{losing(s, 5, 100, 3), span(s, 0, 4) + times(z, 4) + span(s, 9, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #6 at 00:00:00.160, address 8960, 1120 bytes, CRC error: replaced by 4 frames (00:00:00.128)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 29792",
                       "Added frames: 3", "Damaged time: 00:00:00.128 of 00:00:00.640 (20.00 %)", "Finished."},
     Kind::Finished},
    // Eight sectors are exactly nine frames here: the loss cannot be seen from the bytes,
    // and the one damaged frame left is all that is replaced.
    {"EightLostSectorsAt48kAreNineFramesUnseen", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{losing(s, 5, 100, 8), span(s, 0, 4) + z + span(s, 15, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #6 at 00:00:00.160, address 8960, 1792 bytes, CRC error: replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 19712",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.352 (9.09 %)", "Finished."},
     Kind::Finished},
    {"ZeroedStretchAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 4) + zeros(3 * 1792) + span(s, 8, 19),
                      span(s, 0, 4) + times(z, 3) + span(s, 8, 19)};
     },
     kDetect48 +
         Lines{"Scanning...",
               "Bad frame #6 at 00:00:00.160, address 8960, 5376 bytes, no sync word: replaced by 3 frames (00:00:00.096)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
               "Added frames: 2", "Damaged time: 00:00:00.096 of 00:00:00.640 (15.00 %)", "Finished."},
     Kind::Finished},
    // A sync word and a good header in the middle of the stretch, with the frame's bytes
    // after them gone: only a frame whose CRCs check ends a stretch.
    {"StraySyncWordInAZeroedStretchAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       Bytes stretch = zeros(3 * 1792);
       std::copy(s[6].begin(), s[6].begin() + 1000, stretch.begin() + 1000);
       return Damaged{span(s, 0, 4) + stretch + span(s, 8, 19),
                      span(s, 0, 4) + times(z, 3) + span(s, 8, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #6 at 00:00:00.160, address 8960, 5376 bytes, no sync word: replaced by 3 frames (00:00:00.096)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 2", "Damaged time: 00:00:00.096 of 00:00:00.640 (15.00 %)", "Finished."},
     Kind::Finished},
    {"DamagedFirstFrameAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{flipped(s[0], 300) + span(s, 1, 19), z + span(s, 1, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #1 at 00:00:00.000, address 0, 1792 bytes, CRC error: replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    // A whole last frame that fails its CRC is a frame, not junk.
    {"CrcErrorInTheLastFrameAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 18) + flipped(s[19], 1200), span(s, 0, 18) + z};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #20 at 00:00:00.608, address 34048, 1792 bytes, CRC error: replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    // A last frame whose sync word is gone but whose code byte is the stream's is still a
    // frame: it is replaced, not dropped as junk.
    {"BrokenSyncWordInTheLastFrameAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       Bytes last = s[19];
       last[1] = 0x00;
       return Damaged{span(s, 0, 18) + last, span(s, 0, 18) + z};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #20 at 00:00:00.608, address 34048, 1792 bytes, no sync word: replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."},
     Kind::Finished},
    {"PartialLastFrameAt48k", &k48, 21,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 19) + Bytes(s[20].begin(), s[20].begin() + 1000),
                      span(s, 0, 19) + z};
     },
     kDetect48 +
         Lines{"Scanning...",
               "Bad frame #21 at 00:00:00.640, address 35840, 1000 bytes, cut short: replaced by 1 frames (00:00:00.032)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 36840",
               "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.672 (4.76 %)", "Finished."},
     Kind::Finished},
    // A stretch that writes no frame still counts as one in the added frames.
    {"JunkAfterTheLastFrameAt48k", &k48, 20,
     [](const Frames& s, const Bytes&) {
       return Damaged{span(s, 0, 19) + zeros(500), span(s, 0, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #21 at 00:00:00.640, address 35840, 500 bytes, no sync word, after the last frame: dropped",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 36340",
                       "Added frames: -1", "Damaged time: 00:00:00.000 of 00:00:00.640 (0.00 %)", "Finished."},
     Kind::Finished},
    // 1,000 bytes fit no number of lost sectors (their sum with k * 2,016 is never a multiple
    // of 1,792): the first leaves its bytes in the carry, the second tops it up to a frame.
    {"AccidentalStretchesAt48k", &k48, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 4) + zeros(1000) + span(s, 5, 9) + zeros(1000) + span(s, 10, 19),
                      span(s, 0, 9) + z + span(s, 10, 19)};
     },
     kDetect48 +
         Lines{"Scanning...",
               "Bad frame #6 at 00:00:00.160, address 8960, 1000 bytes, no sync word: replaced by 0 frames (00:00:00.000)",
               "Bad frame #12 at 00:00:00.320, address 18920, 1000 bytes, no sync word: replaced by 1 frames (00:00:00.032)",
               "Sum of the bad frames:2", "Fixing...",
               "Accidental bad frame with length 1000 at address 8960",
               "Accidental bad frame with length 1000 at address 18920",
               "Size of source file: 37840", "Added frames: -1", "Damaged time: 00:00:00.032 of 00:00:00.672 (4.76 %)", "Finished."},
     Kind::Finished},
    {"CleanStreamAt48k", &k48, 20,
     [](const Frames& s, const Bytes&) {
       return Damaged{span(s, 0, 19), {}};
     },
     kDetect48 + Lines{"Scanning...", "Sum of the bad frames:0", "There is no bad frames to fix.",
                       "Finished."},
     Kind::NothingToRepair},

    // At 44.1 kHz frames 2, 6, 10, 14, 18 and 23 carry the padding word (1,952 bytes), the
    // others not (1,950); replacements are the library's unpadded frame.
    {"CrcErrorInAPaddedFrameAt44k", &k44, 24,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 5) + flipped(s[6], 1900) + span(s, 7, 23),
                      span(s, 0, 5) + z + span(s, 7, 23)};
     },
     kDetect44 + Lines{"Scanning...",
                       "Bad frame #7 at 00:00:00.208, address 11702, 1952 bytes, CRC error: replaced by 1 frames (00:00:00.034)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 46812",
                       "Added frames: 0", "Damaged time: 00:00:00.034 of 00:00:00.835 (4.17 %)", "Finished."},
     Kind::Finished},
    {"CrcErrorInAnUnpaddedFrameAt44k", &k44, 24,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 4) + flipped(s[5], 10) + span(s, 6, 23),
                      span(s, 0, 4) + z + span(s, 6, 23)};
     },
     kDetect44 + Lines{"Scanning...",
                       "Bad frame #6 at 00:00:00.174, address 9752, 1950 bytes, CRC error: replaced by 1 frames (00:00:00.034)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 46812",
                       "Added frames: 0", "Damaged time: 00:00:00.034 of 00:00:00.835 (4.17 %)", "Finished."},
     Kind::Finished},
    // One sector from 977 bytes into frame 5 takes the start of the padded frame 6; 1,886
    // bytes remain, and with the sector 3,902 lie a word from two mean frames.
    {"LostSectorAt44k", &k44, 24,
     [](const Frames& s, const Bytes& z) {
       return Damaged{losing(s, 5, 977, 1), span(s, 0, 4) + times(z, 2) + span(s, 7, 23)};
     },
     kDetect44 + Lines{"Scanning...",
                       "Bad frame #6 at 00:00:00.174, address 9752, 1886 bytes, CRC error: replaced by 2 frames (00:00:00.069)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 44796",
                       "Added frames: 1", "Damaged time: 00:00:00.069 of 00:00:00.835 (8.33 %)", "Finished."},
     Kind::Finished},
    {"ZeroedStretchAt44k", &k44, 24,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 8) + zeros(1950 + 1952 + 1950) + span(s, 12, 23),
                      span(s, 0, 8) + times(z, 3) + span(s, 12, 23)};
     },
     kDetect44 +
         Lines{"Scanning...",
               "Bad frame #10 at 00:00:00.313, address 17554, 5852 bytes, no sync word: replaced by 3 frames (00:00:00.104)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 46812",
               "Added frames: 2", "Damaged time: 00:00:00.104 of 00:00:00.835 (12.50 %)", "Finished."},
     Kind::Finished},
    {"PartialLastFrameAt44k", &k44, 25,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 23) + Bytes(s[24].begin(), s[24].begin() + 1000),
                      span(s, 0, 23) + z};
     },
     kDetect44 +
         Lines{"Scanning...",
               "Bad frame #25 at 00:00:00.835, address 46812, 1000 bytes, cut short: replaced by 1 frames (00:00:00.034)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 47812",
               "Added frames: 0", "Damaged time: 00:00:00.034 of 00:00:00.870 (4.00 %)", "Finished."},
     Kind::Finished},
    // The last frame of this stream carries the padding word: damaged or cut, it is still
    // one frame, not a frame and the two bytes that make a second.
    {"CrcErrorInAPaddedLastFrameAt44k", &k44, 24,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 22) + flipped(s[23], 1500), span(s, 0, 22) + z};
     },
     kDetect44 +
         Lines{"Scanning...",
               "Bad frame #24 at 00:00:00.801, address 44860, 1952 bytes, CRC error: replaced by 1 frames (00:00:00.034)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 46812",
               "Added frames: 0", "Damaged time: 00:00:00.034 of 00:00:00.835 (4.17 %)", "Finished."},
     Kind::Finished},
    {"PaddedLastFrameWithoutItsLastByteAt44k", &k44, 24,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 22) + Bytes(s[23].begin(), s[23].end() - 1), span(s, 0, 22) + z};
     },
     kDetect44 +
         Lines{"Scanning...",
               "Bad frame #24 at 00:00:00.801, address 44860, 1951 bytes, cut short: replaced by 1 frames (00:00:00.034)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 46811",
               "Added frames: 0", "Damaged time: 00:00:00.034 of 00:00:00.835 (4.17 %)", "Finished."},
     Kind::Finished},
    {"CleanStreamAt44k", &k44, 24,
     [](const Frames& s, const Bytes&) {
       return Damaged{span(s, 0, 23), {}};
     },
     kDetect44 + Lines{"Scanning...", "Sum of the bad frames:0", "There is no bad frames to fix.",
                       "Finished."},
     Kind::NothingToRepair},

    {"CrcErrorAt32k", &k32, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 2) + flipped(s[3], 1151) + span(s, 4, 19),
                      span(s, 0, 2) + z + span(s, 4, 19)};
     },
     kDetect32 + Lines{"Scanning...",
                       "Bad frame #4 at 00:00:00.144, address 3456, 1152 bytes, CRC error: replaced by 1 frames (00:00:00.048)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 23040",
                       "Added frames: 0", "Damaged time: 00:00:00.048 of 00:00:00.960 (5.00 %)", "Finished."},
     Kind::Finished},
    // 6,048 bytes from 100 bytes into frame 2: 864 bytes remain of frames 2 to 7, and only
    // three sectors make them whole frames again (one makes 2.5, two 4.25).
    {"ThreeLostSectorsAt32k", &k32, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{losing(s, 2, 100, 3), span(s, 0, 1) + times(z, 6) + span(s, 8, 19)};
     },
     kDetect32 + Lines{"Scanning...",
                       "Bad frame #3 at 00:00:00.096, address 2304, 864 bytes, CRC error: replaced by 6 frames (00:00:00.288)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 16992",
                       "Added frames: 5", "Damaged time: 00:00:00.288 of 00:00:00.960 (30.00 %)", "Finished."},
     Kind::Finished},
    {"ZeroedStretchAt32k", &k32, 20,
     [](const Frames& s, const Bytes& z) {
       return Damaged{span(s, 0, 9) + zeros(2 * 1152) + span(s, 12, 19),
                      span(s, 0, 9) + times(z, 2) + span(s, 12, 19)};
     },
     kDetect32 +
         Lines{"Scanning...",
               "Bad frame #11 at 00:00:00.480, address 11520, 2304 bytes, no sync word: replaced by 2 frames (00:00:00.096)",
               "Sum of the bad frames:1", "Fixing...", "Size of source file: 23040",
               "Added frames: 1", "Damaged time: 00:00:00.096 of 00:00:00.960 (10.00 %)", "Finished."},
     Kind::Finished},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class PreciseDamageTest : public PreciseRepairTest,
                          public ::testing::WithParamInterface<DamageCase> {};

TEST_P(PreciseDamageTest, LogAndTargetBytes) {
  const DamageCase& c = GetParam();
  silence = silenceOf(*c.shape, 4242);
  plantLibrary(*c.shape, true);
  const Damaged d = c.damage(buildFrames(*c.shape, c.frames), silence);

  const RunOutcome outcome = run(d.source);
  EXPECT_EQ(outcome.kind, c.kind);
  EXPECT_EQ(rec.lines, c.lines);
  // The stretch records a report is built from say what the log's lines say, times included:
  // a stretch plays after every frame written before it, 1,536 samples each.
  Lines fromRecords;
  std::int64_t added = 0;
  const auto time = [&](std::int64_t frames) {
    return clockText(frames * 1536 * 1000 / c.shape->rate);
  };
  for (const StretchRecord& s : rec.stretches) {
    std::string line = "Bad frame #" + std::to_string(s.index) + " at " +
                       time(s.index - 1 + added) + ", address " + std::to_string(s.offset) + ", " +
                       std::to_string(s.length) + " bytes, " +
                       std::string(stretchReasonText(s.reason));
    line += s.dropped
                ? ", after the last frame: dropped"
                : ": replaced by " + std::to_string(s.frames) + " frames (" + time(s.frames) + ")";
    fromRecords.push_back(line);
    added += s.frames - s.entries;
  }
  Lines logged;
  for (const std::string& line : rec.lines)
    if (line.rfind("Bad frame #", 0) == 0) logged.push_back(line);
  EXPECT_EQ(fromRecords, logged);
  if (c.kind == Kind::Finished) {
    EXPECT_NE(
        std::find(rec.lines.begin(), rec.lines.end(), "Added frames: " + std::to_string(added)),
        rec.lines.end());
  }
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(rec.questions.empty());
  if (c.kind == Kind::NothingToRepair) {
    EXPECT_FALSE(targetExists());
    return;
  }
  ASSERT_TRUE(targetExists());
  const Bytes t = target();
  EXPECT_EQ(t.size(), d.target.size());
  EXPECT_TRUE(t == d.target) << "target bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Streams, PreciseDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The source is read in 512 KiB blocks: a damaged frame right after a good frame that
// straddles the first block's end, and a bad stretch that straddles the second's, so that the
// scan's look, the writer's run of good frames and its copy of the previous frame all meet a
// boundary.
TEST_F(PreciseRepairTest, DamageAcrossTheReadBlocks) {
  silence = silenceOf(k48, 4242);
  plantLibrary(k48, true);
  const Frames s = buildFrames(k48, 600);
  ASSERT_TRUE(292 * 1792 < 524288 && 293 * 1792 > 524288);
  ASSERT_TRUE(585 * 1792 < 1048576 && 586 * 1792 > 1048576);
  const Bytes source = span(s, 0, 292) + flipped(s[293], 1000) + span(s, 294, 584) +
                       zeros(3 * 1792) + span(s, 588, 599);
  const Lines expected =
      kDetect48 + Lines{"Scanning...",
                        "Bad frame #294 at 00:00:09.376, address 525056, 1792 bytes, CRC error: "
                        "replaced by 1 frames (00:00:00.032)",
                        "Bad frame #586 at 00:00:18.720, address 1048320, 5376 bytes, no sync "
                        "word: replaced by 3 frames (00:00:00.096)",
                        "Sum of the bad frames:2",
                        "Fixing...",
                        "Size of source file: 1075200",
                        "Added frames: 2",
                        "Damaged time: 00:00:00.128 of 00:00:19.200 (0.67 %)",
                        "Finished."};
  struct Mode {
    ReplaceMode replaceMode;
    Bytes target;
  };
  const Mode modes[] = {
      {ReplaceMode::Silence,
       span(s, 0, 292) + silence + span(s, 294, 584) + times(silence, 3) + span(s, 588, 599)},
      {ReplaceMode::PreviousFrame,
       span(s, 0, 292) + s[292] + span(s, 294, 584) + times(s[584], 3) + span(s, 588, 599)},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.replaceMode == ReplaceMode::Silence ? "silence" : "previous frame");
    inputs.replaceMode = m.replaceMode;
    std::filesystem::remove(inputs.targetPath);
    EXPECT_EQ(run(source).kind, Kind::Finished);
    EXPECT_EQ(rec.lines, expected);
    const Bytes t = target();
    EXPECT_EQ(t.size(), m.target.size());
    EXPECT_TRUE(t == m.target) << "target bytes differ";
  }
}

// The frame a stretch repeats is taken from the scan's buffer while it is there, and kept
// when the buffer moves on: here the last good frame's look ends exactly at the second block's
// end and the stretch's first look runs past it, so the buffer moves on between the two.
TEST_F(PreciseRepairTest, PreviousFrameKeptWhenTheBufferMovesOn) {
  inputs.replaceMode = ReplaceMode::PreviousFrame;
  constexpr std::int64_t kEnd = 2 * SourceReader::kBlock;
  const auto look = static_cast<std::int64_t>(kLargestFrameBytes);
  // The last good frame: its look still ends inside the second block, the next one's does not.
  const std::int64_t lastAt = (kEnd - look) / 1792;
  ASSERT_TRUE(lastAt * 1792 + look <= kEnd && (lastAt + 1) * 1792 + look > kEnd);
  const auto last = static_cast<std::size_t>(lastAt);
  const Frames s = buildFrames(k48, static_cast<int>(last) + 17);
  const Bytes source = span(s, 0, last) + zeros(3 * 1792) + span(s, last + 4, last + 16);
  EXPECT_EQ(run(source).kind, Kind::Finished);
  EXPECT_TRUE(target() == span(s, 0, last) + times(s[last], 3) + span(s, last + 4, last + 16))
      << "target bytes differ";
}

// ---- the replacement frame ------------------------------------------------------------

struct SilenceCase {
  const char* name;
  const StreamSpec* shape;
  bool layoutPlanted;
  ReplaceMode replaceMode;
  Damage damage;  // z: the layout's silence frame
  Lines lines;
};

const char kNoLayout48[] =
    "Warning. Couldn't load silence file for layout 3.2-lfe at 48000 Hz and 448 kbps; previous "
    "good frames are repeated";

const SilenceCase kSilenceCases[] = {
    {"WithoutTheLayoutThePreviousFrameStands", &k48, false, ReplaceMode::Silence,
     [](const Frames& s, const Bytes&) {
       return Damaged{span(s, 0, 4) + zeros(3 * 1792) + span(s, 8, 19),
                      span(s, 0, 4) + times(s[4], 3) + span(s, 8, 19)};
     },
     kDetect48 + Lines{kNoLayout48, "Scanning...",
                       "Bad frame #6 at 00:00:00.160, address 8960, 5376 bytes, no sync word: "
                       "replaced by 3 frames (00:00:00.096)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 2", "Damaged time: 00:00:00.096 of 00:00:00.640 (15.00 %)",
                       "Finished."}},
    // The previous frame is repeated at its own length, padding word and all.
    {"APaddedPreviousFrameStandsWhole", &k44, false, ReplaceMode::Silence,
     [](const Frames& s, const Bytes&) {
       return Damaged{span(s, 0, 6) + flipped(s[7], 500) + span(s, 8, 23),
                      span(s, 0, 6) + s[6] + span(s, 8, 23)};
     },
     kDetect44 + Lines{"Warning. Couldn't load silence file for layout 2.0 at 44100 Hz and 448 "
                       "kbps; previous good frames are repeated",
                       "Scanning...",
                       "Bad frame #8 at 00:00:00.243, address 13654, 1950 bytes, CRC error: "
                       "replaced by 1 frames (00:00:00.034)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 46812",
                       "Added frames: 0", "Damaged time: 00:00:00.034 of 00:00:00.835 (4.17 %)",
                       "Finished."}},
    // Dual mono has no folder: the library's other files must not be taken for it.
    {"DualMonoHasNoSilence", &kDualMono, false, ReplaceMode::Silence,
     [](const Frames& s, const Bytes&) {
       return Damaged{span(s, 0, 4) + flipped(s[5], 1000) + span(s, 6, 19),
                      span(s, 0, 4) + s[4] + span(s, 6, 19)};
     },
     kDetect48 + Lines{"Warning. Couldn't load silence file for layout 1+1 at 48000 Hz and 448 "
                       "kbps; previous good frames are repeated",
                       "Scanning...",
                       "Bad frame #6 at 00:00:00.160, address 8960, 1792 bytes, CRC error: "
                       "replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 35840",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)",
                       "Finished."}},
    // Asked for the previous frame, a bad first frame still has only the silence.
    {"PreviousFrameModeStillFillsTheFirstWithSilence", &k48, true, ReplaceMode::PreviousFrame,
     [](const Frames& s, const Bytes& z) {
       return Damaged{flipped(s[0], 1700) + span(s, 1, 4) + zeros(2 * 1792) + span(s, 7, 19),
                      z + span(s, 1, 4) + times(s[4], 2) + span(s, 7, 19)};
     },
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #1 at 00:00:00.000, address 0, 1792 bytes, CRC error: replaced "
                       "by 1 frames (00:00:00.032)",
                       "Bad frame #6 at 00:00:00.160, address 8960, 3584 bytes, no sync word: "
                       "replaced by 2 frames (00:00:00.064)",
                       "Sum of the bad frames:2", "Fixing...", "Size of source file: 35840",
                       "Added frames: 1", "Damaged time: 00:00:00.096 of 00:00:00.640 (15.00 %)",
                       "Finished."}},
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class PreciseSilenceTest : public PreciseRepairTest,
                           public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(PreciseSilenceTest, LogAndTargetBytes) {
  const SilenceCase& c = GetParam();
  silence = silenceOf(*c.shape, 4242);
  plantLibrary(*c.shape, c.layoutPlanted);
  inputs.replaceMode = c.replaceMode;
  const Damaged d = c.damage(buildFrames(*c.shape, c.shape->count), silence);

  EXPECT_EQ(run(d.source).kind, Kind::Finished);
  EXPECT_EQ(rec.lines, c.lines);
  EXPECT_TRUE(rec.errors.empty());
  ASSERT_TRUE(targetExists());
  const Bytes t = target();
  EXPECT_EQ(t.size(), d.target.size());
  EXPECT_TRUE(t == d.target) << "target bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Library, PreciseSilenceTest, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file in the layout's folder that is not one good frame of the stream is not written into
// the target: the previous good frame stands in, as when there is no file.
struct BadSilenceCase {
  const char* name;
  Bytes (*contents)();
};

const BadSilenceCase kBadSilenceCases[] = {
    {"RandomBytes",
     [] {
       Bytes b(1792);
       for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
       return b;
     }},
    {"AFrameOfAnotherBitrate",
     [] { return frameWithoutStraySync(test::fields(0, 28, 7, 1), 77) + Bytes(256, 0); }},
    {"AFrameOfAnotherLayout", [] { return frameWithoutStraySync(test::fields(0, 30, 2, 0), 77); }},
    {"AFrameWithoutItsLfeChannel",
     [] { return frameWithoutStraySync(test::fields(0, 30, 7, 0), 77); }},
    {"AFrameOfAnotherRate", [] { return frameWithoutStraySync(test::fields(2, 30, 7, 1), 77); }},
    {"AFrameWithACrcError", [] { return flipped(frameWithoutStraySync(k48.header, 77), 1500); }},
    {"ABrokenSyncWord",
     [] {
       Bytes f = frameWithoutStraySync(k48.header, 77);
       f[0] = 0x0C;
       return f;
     }},
    {"ShorterThanAFrame",
     [] {
       const Bytes f = frameWithoutStraySync(k48.header, 77);
       return Bytes(f.begin(), f.begin() + 1000);
     }},
};

void PrintTo(const BadSilenceCase& c, std::ostream* os) { *os << c.name; }

class PreciseBadSilenceTest : public PreciseRepairTest,
                              public ::testing::WithParamInterface<BadSilenceCase> {};

TEST_P(PreciseBadSilenceTest, ThePreviousFrameStandsIn) {
  plantLibrary(k48, false);
  plant("48000/3.2-lfe/sil448.dat", GetParam().contents());
  const Frames s = buildFrames(k48, 20);

  EXPECT_EQ(run(span(s, 0, 4) + flipped(s[5], 1000) + span(s, 6, 19)).kind, Kind::Finished);
  const Lines expected =
      kDetect48 + Lines{kNoLayout48,
                        "Scanning...",
                        "Bad frame #6 at 00:00:00.160, address 8960, 1792 bytes, CRC error: "
                        "replaced by 1 frames (00:00:00.032)",
                        "Sum of the bad frames:1",
                        "Fixing...",
                        "Size of source file: 35840",
                        "Added frames: 0",
                        "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)",
                        "Finished."};
  EXPECT_EQ(rec.lines, expected);
  ASSERT_TRUE(targetExists());
  EXPECT_TRUE(target() == span(s, 0, 4) + s[4] + span(s, 6, 19)) << "target bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Library, PreciseBadSilenceTest, ::testing::ValuesIn(kBadSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At 44.1 kHz the writer repeats the unpadded frame: a padded frame in the library is refused.
TEST_F(PreciseRepairTest, APaddedSilenceFrameAt44kIsRefused) {
  plantLibrary(k44, false);
  HeaderFields padded = k44.header;
  ++padded.frmsizecod;
  plant("44100/2.0/sil448.dat", frameWithoutStraySync(padded, 77));
  const Frames s = buildFrames(k44, 24);

  EXPECT_EQ(run(span(s, 0, 6) + flipped(s[7], 500) + span(s, 8, 23)).kind, Kind::Finished);
  EXPECT_EQ(rec.lines[3],
            "Warning. Couldn't load silence file for layout 2.0 at 44100 Hz and 448 kbps; previous "
            "good frames are repeated");
  EXPECT_TRUE(target() == span(s, 0, 6) + s[6] + span(s, 8, 23)) << "target bytes differ";
}

TEST_F(PreciseRepairTest, BadFirstFrameWithoutSilenceFailsBeforeATargetExists) {
  plantLibrary(k48, false);
  const Frames s = buildFrames(k48, 20);
  const RunOutcome outcome = run(flipped(s[0], 300) + span(s, 1, 19));
  EXPECT_EQ(outcome.kind, Kind::StoppedByCheck);
  const Lines expected = kDetect48 + Lines{kNoLayout48, "Scanning...",
                                           "Bad frame #1 at 00:00:00.000, address 0, 1792 bytes, "
                                           "CRC error: replaced by 1 frames (00:00:00.032)",
                                           "Sum of the bad frames:1", "Failed."};
  EXPECT_EQ(rec.lines, expected);
  EXPECT_EQ(
      rec.errors,
      Lines{"First frame has bad length. The program can not fix it without loading silence file"});
  EXPECT_FALSE(targetExists());
}

TEST(PreciseLayoutFolderTest, EveryCodingModeWithAndWithoutLfe) {
  struct Row {
    std::uint8_t acmod;
    const char* withoutLfe;
    const char* withLfe;
  };
  const Row rows[] = {
      {0, "", ""},  // dual mono
      {1, "1.0", "1.0-lfe"}, {2, "2.0", "2.0-lfe"}, {3, "3.0", "3.0-lfe"}, {4, "2.1", "2.1-lfe"},
      {5, "3.1", "3.1-lfe"}, {6, "2.2", "2.2-lfe"}, {7, "3.2", "3.2-lfe"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(layoutFolder(r.acmod, false), r.withoutLfe) << "acmod " << int{r.acmod};
    EXPECT_EQ(layoutFolder(r.acmod, true), r.withLfe) << "acmod " << int{r.acmod};
  }
}

// ---- detection -------------------------------------------------------------------------

// Seven 384 kbit/s 5.1 frames whose CRC fails outnumber the five good 448 kbit/s stereo
// frames after them; counted by their sync words and headers they would decide the format.
TEST_F(PreciseRepairTest, StraySyncWordsWithAWrongCrcDecideNothing) {
  const StreamSpec stereo = {test::fields(0, 30, 2, 0), 5, false, 48000, 448, "2.0"};
  silence = silenceOf(stereo, 4242);
  plantLibrary(stereo, true);
  Bytes source;
  for (std::uint32_t i = 0; i < 7; ++i) {
    source += flipped(frameWithoutStraySync(test::fields(0, 28, 7, 1), 900 + i), 700);
  }
  const Frames good = buildFrames(stereo, 5);
  source += span(good, 0, 4);

  EXPECT_EQ(run(source).kind, Kind::Finished);
  const Lines expected = kDetect48 + Lines{"Scanning...",
                                           "Bad frame #1 at 00:00:00.000, address 0, 10752 bytes, "
                                           "wrong header: replaced by 6 frames (00:00:00.192)",
                                           "Sum of the bad frames:1",
                                           "Fixing...",
                                           "Size of source file: 19712",
                                           "Added frames: 5",
                                           "Damaged time: 00:00:00.192 of 00:00:00.352 (54.55 %)",
                                           "Finished."};
  EXPECT_EQ(rec.lines, expected);
  EXPECT_TRUE(target() == times(silence, 6) + span(good, 0, 4)) << "target bytes differ";
}

TEST_F(PreciseRepairTest, NoGoodFrameStopsWithAFrameLengthOfZero) {
  silence = silenceOf(k48, 4242);
  plantLibrary(k48, true);
  Bytes source;
  for (std::uint32_t i = 0; i < 20; ++i) {
    source += flipped(frameWithoutStraySync(k48.header, 900 + i), 1500);
  }
  EXPECT_EQ(run(source).kind, Kind::StoppedOnData);
  EXPECT_EQ(rec.lines, Lines{"Error: wrong framelength: 0 bytes"});
  EXPECT_FALSE(targetExists());
}

// Every frame padded: the length logged is still the bitrate's unpadded one.
TEST_F(PreciseRepairTest, At44kTheUnpaddedLengthIsLogged) {
  StreamSpec padded = k44;
  padded.header.frmsizecod = 31;
  padded.encoderPadding = false;
  silence = silenceOf(k44, 4242);
  plantLibrary(k44, true);
  const Frames s = buildFrames(padded, 24);
  EXPECT_EQ(run(span(s, 0, 23)).kind, Kind::NothingToRepair);
  const Lines expected = kDetect44 + Lines{"Scanning...", "Sum of the bad frames:0",
                                           "There is no bad frames to fix.", "Finished."};
  EXPECT_EQ(rec.lines, expected);
}

// ---- format changes ----------------------------------------------------------------------

// A broadcast switches between 2.0 and 5.1, and between bitrates, at programme boundaries: a
// good frame of another format starts a section, and a stretch takes its count and its
// replacement frames in the format of the good frame before it.
const StreamSpec kStereo384 = {test::fields(0, 28, 2, 0), 10, false, 48000, 384, "2.0"};
const StreamSpec kStereo448 = {test::fields(0, 30, 2, 0), 10, false, 48000, 448, "2.0"};
const Lines kDetect384 = {"Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz"};

struct Section {
  const StreamSpec* shape;
  int frames;
  std::vector<int> crcErrors;  // frames of the section that fail their CRC
  bool silencePlanted = true;
};

struct FormatChangeCase {
  const char* name;
  std::vector<Section> sections;
  Lines lines;
};

const FormatChangeCase kFormatChangeCases[] = {
    {"StereoThenSurround",
     {{&kStereo384, 10, {3}}, {&k48, 10, {5}}},
     kDetect384 + Lines{"Scanning...",
                        "Bad frame #4 at 00:00:00.096, address 4608, 1536 bytes, CRC error: "
                        "replaced by 1 frames (00:00:00.032)",
                        "Format change at frame #11 (00:00:00.320): 448 kbps, 3/2+LFE",
                        "Bad frame #16 at 00:00:00.480, address 24320, 1792 bytes, CRC error: "
                        "replaced by 1 frames (00:00:00.032)",
                        "Sum of the bad frames:2", "Fixing...", "Size of source file: 33280",
                        "Added frames: 0", "Damaged time: 00:00:00.064 of 00:00:00.640 (10.00 %)",
                        "Finished."}},
    // The stretch lies before the change: the stereo frame before it decides. (Detection
    // reports the format most good frames have.)
    {"DamageRightBeforeTheChange",
     {{&kStereo384, 10, {9}}, {&k48, 10, {}}},
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #10 at 00:00:00.288, address 13824, 1536 bytes, CRC error: "
                       "replaced by 1 frames (00:00:00.032)",
                       "Format change at frame #11 (00:00:00.320): 448 kbps, 3/2+LFE",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 33280",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)",
                       "Finished."}},
    // A stretch at the very start takes the first good frame's format, and no line announces
    // the format the stream starts in. Its first frame was checked against the detected
    // format, whose header it does not have.
    {"StartsInAnotherFormatThanDetection",
     {{&kStereo384, 4, {0}}, {&k48, 16, {}}},
     kDetect48 + Lines{"Scanning...",
                       "Bad frame #1 at 00:00:00.000, address 0, 1536 bytes, wrong header: "
                       "replaced by 1 frames (00:00:00.032)",
                       "Format change at frame #5 (00:00:00.128): 448 kbps, 3/2+LFE",
                       "Sum of the bad frames:1", "Fixing...", "Size of source file: 34816",
                       "Added frames: 0", "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)",
                       "Finished."}},
    {"LayoutChangesAtTheSameBitrate",
     {{&k48, 10, {}}, {&kStereo448, 10, {2}}, {&k48, 10, {7}}},
     kDetect48 + Lines{"Scanning...", "Format change at frame #11 (00:00:00.320): 448 kbps, 2/0",
                       "Bad frame #13 at 00:00:00.384, address 21504, 1792 bytes, CRC error: "
                       "replaced by 1 frames (00:00:00.032)",
                       "Format change at frame #21 (00:00:00.640): 448 kbps, 3/2+LFE",
                       "Bad frame #28 at 00:00:00.864, address 48384, 1792 bytes, CRC error: "
                       "replaced by 1 frames (00:00:00.032)",
                       "Sum of the bad frames:2", "Fixing...", "Size of source file: 53760",
                       "Added frames: 0", "Damaged time: 00:00:00.064 of 00:00:00.960 (6.67 %)",
                       "Finished."}},
    // Without silence for the new format, the frame before the stretch stands in.
    {"NoSilenceForTheNewFormat",
     {{&kStereo384, 10, {}}, {&k48, 10, {5}, false}},
     kDetect384 + Lines{"Scanning...",
                        "Format change at frame #11 (00:00:00.320): 448 kbps, 3/2+LFE",
                        "Bad frame #16 at 00:00:00.480, address 24320, 1792 bytes, CRC error: "
                        "replaced by 1 frames (00:00:00.032)",
                        "Sum of the bad frames:1", "Fixing...",
                        "Warning. Couldn't load silence file for layout 3.2-lfe at 48000 Hz and "
                        "448 kbps; previous good frames are repeated",
                        "Size of source file: 33280", "Added frames: 0",
                        "Damaged time: 00:00:00.032 of 00:00:00.640 (5.00 %)", "Finished."}},
};

void PrintTo(const FormatChangeCase& c, std::ostream* os) { *os << c.name; }

class PreciseFormatChangeTest : public PreciseRepairTest,
                                public ::testing::WithParamInterface<FormatChangeCase> {};

TEST_P(PreciseFormatChangeTest, EachSectionKeepsItsFramesAndTakesItsOwnSilence) {
  const FormatChangeCase& c = GetParam();
  Bytes source, expected;
  std::uint32_t seed = 100;
  for (const Section& section : c.sections) {
    const StreamSpec& shape = *section.shape;
    const Bytes own = silenceOf(shape, seed++);
    if (section.silencePlanted)
      plant(std::to_string(shape.rate) + "/" + shape.folder + "/sil" + std::to_string(shape.kbps) +
                ".dat",
            own);
    Frames frames;
    for (int i = 0; i < section.frames; ++i)
      frames.push_back(frameWithoutStraySync(shape.header, seed++));
    for (int i = 0; i < section.frames; ++i) {
      const auto at = static_cast<std::size_t>(i);
      const bool bad = std::find(section.crcErrors.begin(), section.crcErrors.end(), i) !=
                       section.crcErrors.end();
      source += bad ? flipped(frames[at], 1000) : frames[at];
      expected += !bad ? frames[at] : section.silencePlanted ? own : frames.at(at - 1);
    }
  }
  const RunOutcome outcome = run(source);
  EXPECT_EQ(rec.lines, c.lines);
  EXPECT_TRUE(rec.errors.empty());
  if (source == expected) {
    EXPECT_EQ(outcome.kind, Kind::NothingToRepair);
    return;
  }
  EXPECT_EQ(outcome.kind, Kind::Finished);
  ASSERT_TRUE(targetExists());
  EXPECT_TRUE(target() == expected) << "target bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Sections, PreciseFormatChangeTest, ::testing::ValuesIn(kFormatChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the default rules -----------------------------------------------------------------

// The same damaged source without the option: the default rules miss the CRC error, find
// the zeroed frame only by the sync word missing after frame 11, so they give up frame 11
// with it, and fill both from the default library file.
TEST_F(PreciseRepairTest, WithoutTheOptionTheDefaultRulesRun) {
  silence = silenceOf(k48, 4242);
  plantLibrary(k48, true);
  const Bytes classic = silenceOf(k48, 5001);
  const Frames s = buildFrames(k48, 20);
  const Bytes source =
      span(s, 0, 4) + flipped(s[5], 1000) + span(s, 6, 11) + zeros(1792) + span(s, 13, 19);
  inputs.precise = false;

  EXPECT_EQ(run(source).kind, Kind::Finished);
  const Lines expected =
      kDetect48 + Lines{"Scanning...", "Bad frame #12 at address 19712", "Sum of the bad frames:1",
                        "Fixing...",   "Size of source file: 35840",     "Added frames: 1",
                        "Finished."};
  EXPECT_EQ(rec.lines, expected);
  EXPECT_TRUE(target() == span(s, 0, 4) + flipped(s[5], 1000) + span(s, 6, 10) + times(classic, 2) +
                              span(s, 13, 19))
      << "target bytes differ";
}

}  // namespace
}  // namespace tolvane::engine
