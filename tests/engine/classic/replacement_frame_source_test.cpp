// Replacement frame source: where the silence file is looked for, what is loaded from
// it, and how a missing one stops the run or only warns, by the mode.
#include "engine/classic/replacement_frame_source.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/io_error.h"
#include "tests/support/engine_harness.h"
#include "tests/support/io_error_code.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using Lines = std::vector<std::string>;

// One expected silence path per case: with 1536 bytes at 48000 the sought file is
// "/silence/48000/sil384.dat" under startDirectory, and with 834 bytes at 44100 it is
// "/silence/44100/sil192.dat".
struct PathCase {
  const char* name;
  int frameLength;
  int sampleRate;
  // Joined to startDirectory by plain string concatenation, so it begins with its own separator.
  const char* relative;  // below startDirectory
};

// Lets gtest name each failing case by its name field rather than dumping the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// A rate of 0 still gives a "0" directory, so the rate goes into the path as it stands.
const PathCase kPathCases[] = {
    {"Rate48000At384", 1536, 48000, "/silence/48000/sil384.dat"},
    {"Rate44100At192", 834, 44100, "/silence/44100/sil192.dat"},
    {"NoRateFoundAt384", 1536, 0, "/silence/0/sil384.dat"},
    {"Rate44100At384UnpaddedLength", 1670, 44100, "/silence/44100/sil384.dat"},
    {"Rate48000At32", 128, 48000, "/silence/48000/sil32.dat"},
    {"Rate32000At640", 2560, 32000, "/silence/32000/sil640.dat"},
};

class SilencePathTest : public ::testing::TestWithParam<PathCase> {};

// Checks the computed path first, then plants a frame at exactly that path and loads it, so the
// path and the loader are tested against each other.
TEST_P(SilencePathTest, FileBelowStartDirectoryIsLoaded) {
  const PathCase& c = GetParam();
  test::PhaseHarness h;
  h.state.frameLength = c.frameLength;
  h.state.sampleRate = static_cast<std::uint16_t>(c.sampleRate);
  // The directory is used as given: no separator is added to or removed from it.
  h.inputs.startDirectory = h.dir.file("lib");
  // E.g. "<tmp>/lib" plus "/silence/48000/sil384.dat".
  const std::string expected = h.inputs.startDirectory + c.relative;
  EXPECT_EQ(silencePath(h.context), expected);

  const Bytes frame = test::silenceFrame(c.frameLength);
  // The nested directories must exist before the frame file can be written there.
  std::filesystem::create_directories(std::filesystem::path(expected).parent_path());
  test::writeFile(expected, frame);
  EXPECT_EQ(loadReplacementFrame(h.context), PhaseResult::Continue);
  EXPECT_TRUE(h.state.silenceLoaded);
  // Only the first frameLength bytes are compared, since the buffer may be longer than one frame.
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), h.state.ReplacementFrameBuffer.begin()));
  // A successful load writes nothing to the log or the error list.
  EXPECT_TRUE(h.rec.lines.empty());
  EXPECT_TRUE(h.rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Library, SilencePathTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return info.param.name; });

// Each test runs once per replace mode, always at 1536 bytes and 48000, so the file sought is the
// one plantSilence puts at rate 48000 and 384.
class ReplacementFrameSourceTest : public ::testing::TestWithParam<ReplaceMode> {
 protected:
  ReplacementFrameSourceTest() {
    h.state.frameLength = 1536;
    h.state.sampleRate = 48000;
    // gtest allows GetParam in the fixture's constructor, so the mode is set before any test body
    // runs.
    h.inputs.replaceMode = GetParam();
  }
  bool silenceMode() const { return GetParam() == ReplaceMode::Silence; }
  test::PhaseHarness h;
};

TEST_P(ReplacementFrameSourceTest, ExactLengthFileLoads) {
  const Bytes frame = test::silenceFrame(1536);
  test::plantSilence(h.dir.path(), 48000, 384, frame);
  EXPECT_EQ(loadReplacementFrame(h.context), PhaseResult::Continue);
  EXPECT_TRUE(h.state.silenceLoaded);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), h.state.ReplacementFrameBuffer.begin()));
  EXPECT_TRUE(h.rec.lines.empty());
  EXPECT_TRUE(h.rec.errors.empty());
}

// The 1000 trailing 0x99 bytes must not reach the buffer: every byte past 1536 stays zero.
TEST_P(ReplacementFrameSourceTest, LongerFileLoadsOnlyItsFirstFrameLengthBytes) {
  Bytes contents = test::silenceFrame(1536);
  contents.insert(contents.end(), 1000, 0x99);
  test::plantSilence(h.dir.path(), 48000, 384, contents);
  EXPECT_EQ(loadReplacementFrame(h.context), PhaseResult::Continue);
  EXPECT_TRUE(h.state.silenceLoaded);
  EXPECT_TRUE(std::equal(contents.begin(), contents.begin() + 1536,
                         h.state.ReplacementFrameBuffer.begin()));
  for (std::size_t i = 1536; i < h.state.ReplacementFrameBuffer.size(); ++i)
    ASSERT_EQ(h.state.ReplacementFrameBuffer[i], 0) << "byte " << i;
  EXPECT_TRUE(h.rec.lines.empty());
}

// A file shorter than one frame throws an IoError with the read-beyond-end code rather than
// returning a result, and the flag stays false.
TEST_P(ReplacementFrameSourceTest, FileOneByteShortFailsWith100) {
  test::plantSilence(h.dir.path(), 48000, 384, test::silenceFrame(1535));
  EXPECT_EQ(test::ioErrorCodeOf([&] { loadReplacementFrame(h.context); }), kReadBeyondEnd);
  EXPECT_FALSE(h.state.silenceLoaded);
}

TEST_P(ReplacementFrameSourceTest, MissingFileStopsInSilenceModeAndWarnsOtherwise) {
  // A file for another bitrate or rate is not the one sought.
  test::plantSilence(h.dir.path(), 48000, 448, test::silenceFrame(1792));
  test::plantSilence(h.dir.path(), 44100, 384, test::silenceFrame(1536));
  h.state.silenceLoaded = true;  // whatever came before, the phase starts from false
  const PhaseResult result = loadReplacementFrame(h.context);
  EXPECT_FALSE(h.state.silenceLoaded);
  // Only silence mode needs the file, so only it stops the run; the other mode logs a warning and
  // goes on.
  if (silenceMode()) {
    EXPECT_EQ(result, PhaseResult::StoppedByCheck);
    EXPECT_EQ(h.rec.errors, Lines{"Couldn't load silence file"});
    EXPECT_TRUE(h.rec.lines.empty());
  } else {
    EXPECT_EQ(result, PhaseResult::Continue);
    EXPECT_TRUE(h.rec.errors.empty());
    EXPECT_EQ(h.rec.lines, Lines{"Warning. Couldn't load silence file"});
  }
}

// A directory at the file's path is treated as no file at all, with the same mode-dependent
// outcome.
TEST_P(ReplacementFrameSourceTest, DirectoryNamedLikeTheFileCountsAsNoFile) {
  std::filesystem::create_directories(h.dir.path() / "silence" / "48000" / "sil384.dat");
  const PhaseResult result = loadReplacementFrame(h.context);
  EXPECT_FALSE(h.state.silenceLoaded);
  EXPECT_EQ(result, silenceMode() ? PhaseResult::StoppedByCheck : PhaseResult::Continue);
  // Silence mode reports exactly one error; the other mode reports none.
  EXPECT_EQ(h.rec.errors.size(), silenceMode() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplacementFrameSourceTest,
                         ::testing::Values(ReplaceMode::Silence, ReplaceMode::PreviousFrame),
                         [](const auto& info) {
                           // Test names come from the mode, so a failing case shows which mode it
                           // ran under.
                           return info.param == ReplaceMode::Silence ? "Silence" : "PreviousFrame";
                         });

}  // namespace
}  // namespace tolvane::engine
