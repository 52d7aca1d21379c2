// Repair run: the checks before anything is touched, whole runs on generated sources
// (their log, target bytes, progress and saved log file), failures, and runs that must
// not see each other.
#include "engine/repair/repair_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/prerequisite.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::concat;
using test::silenceFrames;
using test::sourceFrames;
using test::Stream;
using Lines = std::vector<std::string>;
using Call = test::RecordingSinks::Call;

// The silence frame planted in the library for 48000 Hz at 384 kbit/s; its 1,536 bytes match the
// frame length that kDetect384 reports, so a repaired stretch of n frames is n copies of it.
const Bytes kSilence = test::silenceFrame(1536);
// Tests compare rec.questions with this text exactly, so each test also checks that only one
// question was asked.
const char kQuestion[] = "Target file already exists. Replace it?";
// The error expected when previous-frame mode meets damage in the first frames and no silence
// frame could be loaded, because there is then no earlier good frame to copy.
const char kFirstFrameNotice[] =
    "First frame has bad length. The program can not fix it without loading silence file";

// Takes the left list by value and appends to that copy, so expected logs can be built as
// kDetect384 + the run's own lines without changing the shared constant.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The three detection lines every run logs first for 1,536-byte frames. At 48000 Hz a frame's
// length in bytes is kbit/s × 4: 384 × 4 = 1536, 448 × 4 = 1792, 256 × 4 = 1024.
const Lines kDetect384 = {"Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz"};

// Builds the bytes the saved log file must hold. CR LF follows every line, the last one too, and
// an empty list gives an empty file.
Bytes crlf(const Lines& lines) {
  Bytes out;
  for (const auto& l : lines) {
    out.insert(out.end(), l.begin(), l.end());
    out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

// Each test gets a fresh temporary folder holding a source, target and log named as a front end
// would name them, and a "lib" folder with the 384 kbit/s silence frame. Tests that want no
// silence remove that folder.
class RepairRunTest : public ::testing::Test {
 protected:
  RepairRunTest() {
    inputs.sourcePath = dir.file("movie.ac3");
    inputs.targetPath = dir.file("movie_fix.ac3");
    inputs.logPath = dir.file("movie_fix.log");
    // The run looks for silence frames from here, and library() names the same folder, so
    // plantSilence and remove_all act on what the run will read.
    inputs.startDirectory = dir.file("lib");
    test::plantSilence(library(), 48000, 384, kSilence);
  }

  // Whatever a run does, the source comes out as it went in.
  void TearDown() override {
    // Only sources written through source() are checked. A test that changes the source on purpose
    // writes it directly, so this check is skipped for it.
    if (sourceWritten_) {
      EXPECT_TRUE(test::readFile(sourcePathAtStart_) == sourceBytes_) << "the source was changed";
    }
  }

  std::filesystem::path library() const { return dir.path() / "lib"; }

  // Keeps the bytes and also the path as it is now, because some tests point inputs.sourcePath
  // elsewhere afterwards and TearDown must still read the first file.
  void source(const Bytes& bytes) {
    test::writeFile(inputs.sourcePath, bytes);
    sourceBytes_ = bytes;
    sourcePathAtStart_ = inputs.sourcePath;
    sourceWritten_ = true;
  }

  // Each call takes fresh sinks from the same recorder, so lines, errors, questions and progress
  // add up across runs in one test. A test that runs twice clears rec.lines itself.
  RunOutcome run() {
    RunSinks sinks = rec.sinks();
    return repairRun(inputs, sinks);
  }

  // Runs and returns the code of the input/output failure that ended the run.
  int failingRun() {
    // Returns -1 and records a test failure when the run ends in any other way, so callers can
    // compare the code with kReadBeyondEnd or kDiskFull directly.
    const RunOutcome outcome = run();
    if (outcome.kind == RunOutcome::Kind::IoFailure) return outcome.code;
    ADD_FAILURE() << "the run ended without an input/output failure";
    return -1;
  }

  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
  Bytes target() const { return test::readFile(inputs.targetPath); }

  test::TempDir dir;
  test::RecordingSinks rec;
  RunInputs inputs;

 private:
  Bytes sourceBytes_;
  std::string sourcePathAtStart_;
  bool sourceWritten_ = false;
};

// 5,000 good frames and one of 1,056 bytes at entry 1,203.
Bytes shortFrameAmong5000() {
  // The cut frame is entry 1,203 and sits at 1202 × 1536 = 1846272; the file is 5000 × 1536 + 1056
  // = 7681056 bytes. In sourceFrames numbering the cut frame is index 1202, so the good frames are
  // 0–1201 and 1203–5000.
  return Stream().frames(1202, 1536).cutFrame(1536, 1056).frames(3798, 1536).data();
}
// One damaged stretch, one bad frame. Its 1,056 bytes plus 2,016 taken as lost make 3072 = 2 ×
// 1536, so it is written as two frames and one frame is added.
const Lines kShortFrameAmong5000Lines =
    kDetect384 +
    Lines{"Scanning...", "Bad frame #1203 at address 1846272", "Sum of the bad frames:1",
          "Fixing...",   "Size of source file: 7681056",       "Added frames: 1",
          "Finished."};

TEST_F(RepairRunTest, ShortFrameAmong5000BecomesSilenceWithLogProgressAndSavedLog) {
  source(shortFrameAmong5000());
  // With auto save on, the log is also written next to the target as movie_fix.log, and the end of
  // this test checks that file.
  inputs.autoSave = true;
  run();
  EXPECT_EQ(rec.lines, kShortFrameAmong5000Lines);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(rec.questions.empty());
  const Bytes t = target();
  // 7681056 − 1056 + 2 × 1536 = 7683072, which is 5002 whole frames.
  ASSERT_EQ(t.size(), 7683072u);
  EXPECT_TRUE(t == concat({sourceFrames(0, 1201), silenceFrames(2), sourceFrames(1203, 5000)}))
      << "target bytes differ";
  using P = std::pair<Call, std::int32_t>;
  // The scan reports in bytes against the source size, then the repair starts a new scale and
  // reports in frames, from 0 up to 5000.
  EXPECT_EQ(rec.progress, (std::vector<P>{{Call::Minimum, 0},
                                          {Call::Maximum, 7681056},
                                          {Call::Position, 5000 * 1536},
                                          {Call::Position, 0},
                                          {Call::Maximum, 5000},
                                          {Call::Position, 0},
                                          {Call::Position, 5000}}));
  // Every line, the last too, ends with CR LF; nothing else is in the file.
  EXPECT_EQ(test::readFile(inputs.logPath), crlf(kShortFrameAmong5000Lines));
}

TEST_F(RepairRunTest, ShortFrameAmong5000BecomesThePreviousFrame) {
  source(shortFrameAmong5000());
  // Both entries of the damaged stretch become copies of frame 1201, the last good frame before
  // it. The log is word for word the one of silence mode.
  inputs.replaceMode = ReplaceMode::PreviousFrame;
  run();
  EXPECT_EQ(rec.lines, kShortFrameAmong5000Lines);
  EXPECT_TRUE(target() == concat({sourceFrames(0, 1201), sourceFrames(1201, 1201),
                                  sourceFrames(1201, 1201), sourceFrames(1203, 5000)}))
      << "target bytes differ";
  // autoSave is left at its default here, and no log file may appear.
  EXPECT_FALSE(exists(inputs.logPath)) << "auto save is off";
}

// Stretches of 2,016 bytes lost from a stream come back as as many frames as they took:
// the target is as long as the stream was, and only the frames the loss touched differ.
struct LossCase {
  // frameLength, codeByte and kbps describe one stream and must agree with each other: frameLength
  // is kbps × 4, and the silence frame planted for kbps has frameLength bytes.
  const char* name;
  int frameLength;
  std::uint8_t codeByte;
  int kbps;
  int frames;
  // Offsets are in the undamaged stream and must be in rising order without overlap, since the
  // test copies each gap from the end of one cut to the start of the next.
  std::vector<std::pair<std::int64_t, std::int64_t>> cuts;  // (offset, bytes) in the stream
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

// For the first case the cut runs from 3172 to 5187, which touches frames 2 and 3, so one frame is
// added. For the second it runs from 9180 to 11195, which touches frames 5 to 7, so two are added.
const LossCase kLossCases[] = {
    {"OneLossAcrossTwoFrames", 1536, 0x1C, 384, 30, {{3172, 2016}}},
    {"OneLossAcrossThreeFrames", 1536, 0x1C, 384, 30, {{5 * 1536 + 1500, 2016}}},
    {"TwoLossesFarApart", 1536, 0x1C, 384, 40, {{3172, 2016}, {20 * 1536 + 700, 2016}}},
    {"TwoStepsLostAtOnce", 1536, 0x1C, 384, 30, {{10 * 1536 + 300, 4032}}},
    {"Frames448", 1792, 0x1E, 448, 30, {{4 * 1792 + 100, 2016}}},
    {"Frames256", 1024, 0x18, 256, 40, {{7 * 1024 + 50, 2016}, {30 * 1024 + 10, 2016}}},
};

class LostStretchTest : public RepairRunTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostStretchTest, ComeBackAsTheMissingNumberOfFrames) {
  const LossCase& c = GetParam();
  const int L = c.frameLength;
  const Bytes silence = test::silenceFrame(L);
  // Plants a silence frame for this case's rate beside the fixture's 384 kbit/s one, so the 448
  // and 256 kbit/s cases find theirs.
  test::plantSilence(library(), 48000, c.kbps, silence);
  const Bytes whole = Stream().frames(c.frames, L, c.codeByte).data();

  Bytes damaged;
  std::set<int> touched;
  std::int64_t added = 0;
  std::int64_t from = 0;
  for (const auto& [at, bytes] : c.cuts) {
    damaged.insert(damaged.end(), whole.begin() + from, whole.begin() + at);
    from = at + bytes;
    // These are the first and last whole-stream frames that a cut reaches. With L = 1536, at =
    // 3172 and 2016 bytes: first = 3172 / 1536 = 2, last = 5187 / 1536 = 3.
    const int first = static_cast<int>(at / L), last = static_cast<int>((at + bytes - 1) / L);
    for (int i = first; i <= last; ++i) touched.insert(i);
    // The frames a cut touches leave one damaged stretch in the source, which stands for last −
    // first + 1 frames, so the run adds last − first.
    added += last - first;
  }
  damaged.insert(damaged.end(), whole.begin() + from, whole.end());
  source(damaged);

  run();

  Bytes expected;
  for (int i = 0; i < c.frames; ++i) {
    // The expected target rebuilds each untouched frame with makeFrame from its index, the same
    // bytes Stream().frames produced, and puts the silence frame in place of each touched one.
    const Bytes f =
        touched.count(i) ? silence : test::makeFrame(L, c.codeByte, static_cast<std::uint32_t>(i));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  const Bytes t = target();
  EXPECT_EQ(t.size(), whole.size());
  EXPECT_TRUE(t == expected) << "target bytes differ";
  ASSERT_GE(rec.lines.size(), 3u);
  // The size logged is that of the damaged file the run read, not of the stream before the cuts.
  EXPECT_EQ(rec.lines[rec.lines.size() - 3],
            "Size of source file: " + std::to_string(damaged.size()));
  EXPECT_EQ(rec.lines[rec.lines.size() - 2], "Added frames: " + std::to_string(added));
  EXPECT_EQ(rec.lines.back(), "Finished.");
}

INSTANTIATE_TEST_SUITE_P(Losses, LostStretchTest, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return info.param.name; });

// Whole runs whose log and target are known line by line and byte by byte.
struct RunCase {
  const char* name;
  Bytes source;
  ReplaceMode mode;
  bool library;  // the 384 kbit/s silence frame is there
  Lines lines;
  Lines errors;
  // Whether a target file must exist after the run; when it must, target holds its exact bytes and
  // the log file must be the crlf form of lines.
  bool targetWritten;
  Bytes target;
  RunOutcome::Kind outcome;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Log entries count from 1 and addresses are byte offsets. In PartialLastFrame, entry #21 starts
// at 20 × 1536 = 30720 and the file is 30720 + 1056 = 31776 bytes. In WrongBeginAtEntry1, entry 1
// is 5 + 1531 = 1536 bytes, so #12 starts at 11 × 1536 = 16896. A stretch of 70656 bytes is
// exactly 46 frames, and it is written as 46 with 45 added. One of 70000 bytes is not a whole
// number of frames.
const RunCase kRunCases[] = {
    {"CleanSource",
     Stream().frames(20, 1536).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Sum of the bad frames:0", "There is no bad frames to fix.",
                        "Finished."},
     {},
     false,
     {},
     RunOutcome::Kind::NothingToRepair},
    {"OneTrailingByte",
     Stream().frames(20, 1536).junk(1, 0x55).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #20 at address 29184", "Sum of the bad frames:0",
                        "There is no bad frames to fix.", "Finished."},
     {},
     false,
     {},
     RunOutcome::Kind::NothingToRepair},
    {"PartialLastFrame",
     Stream().frames(20, 1536).cutFrame(1536, 1056).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #21 at address 30720", "Sum of the bad frames:1",
                        "Fixing...", "Size of source file: 31776", "Added frames: 1", "Finished."},
     {},
     true,
     concat({sourceFrames(0, 19), silenceFrames(2)}),
     RunOutcome::Kind::Finished},
    // The last frame and the zeros after it stay pending: listed at address 0, never copied.
    {"TrailingZerosAfterOtherDamage",
     Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).junk(100).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #6 at address 7680", "Bad frame #11 at address 0",
                        "Sum of the bad frames:1", "Fixing...", "frame #11 length = 0",
                        "Size of source file: 14880", "Added frames: 0", "Finished."},
     {},
     true,
     concat({sourceFrames(0, 4), silenceFrames(2), sourceFrames(6, 9)}),
     RunOutcome::Kind::Finished},
    {"NoSilenceFileInSilenceMode",
     Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data(),
     ReplaceMode::Silence,
     false,
     kDetect384,
     {"Couldn't load silence file"},
     false,
     {},
     RunOutcome::Kind::StoppedByCheck},
    {"NoSilenceFileInPreviousModeGoodFirstFrame",
     Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data(),
     ReplaceMode::PreviousFrame,
     false,
     kDetect384 + Lines{"Warning. Couldn't load silence file", "Scanning...",
                        "Bad frame #6 at address 7680", "Sum of the bad frames:1", "Fixing...",
                        "Size of source file: 16416", "Added frames: 1", "Finished."},
     {},
     true,
     concat({sourceFrames(0, 4), sourceFrames(4, 4), sourceFrames(4, 4), sourceFrames(6, 10)}),
     RunOutcome::Kind::Finished},
    {"BadFirstStretchInPreviousModeWithSilence",
     Stream().junk(1056).frames(10, 1536).cutFrame(1536, 1056).frames(5, 1536).data(),
     ReplaceMode::PreviousFrame,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #1 at address 0",
                        "Bad frame #12 at address 16416", "Sum of the bad frames:2", "Fixing...",
                        "Size of source file: 25152", "Added frames: 2", "Finished."},
     {},
     true,
     concat({silenceFrames(2), sourceFrames(0, 9), sourceFrames(9, 9), sourceFrames(9, 9),
             sourceFrames(11, 15)}),
     RunOutcome::Kind::Finished},
    {"BadFirstStretchInPreviousModeWithoutSilence",
     Stream().junk(1056).frames(10, 1536).cutFrame(1536, 1056).frames(5, 1536).data(),
     ReplaceMode::PreviousFrame,
     false,
     kDetect384 + Lines{"Warning. Couldn't load silence file", "Scanning...",
                        "Bad frame #1 at address 0", "Bad frame #12 at address 16416",
                        "Sum of the bad frames:2", "Failed."},
     {kFirstFrameNotice},
     false,
     {},
     RunOutcome::Kind::StoppedByCheck},
    {"BadFirstStretchInSilenceMode",
     Stream().junk(1056).frames(10, 1536).cutFrame(1536, 1056).frames(5, 1536).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #1 at address 0",
                        "Bad frame #12 at address 16416", "Sum of the bad frames:2", "Fixing...",
                        "Size of source file: 25152", "Added frames: 2", "Finished."},
     {},
     true,
     concat({silenceFrames(2), sourceFrames(0, 9), silenceFrames(2), sourceFrames(11, 15)}),
     RunOutcome::Kind::Finished},
    // Entry 1 has the frame length but not the sync byte: the copy ends at once.
    {"WrongBeginAtEntry1",
     Stream()
         .bytes({0xFF, 0xAB, 0x00, 0xCD, 0x12})
         .junk(1531, 0xFF)
         .frames(10, 1536)
         .cutFrame(1536, 1056)
         .frames(5, 1536)
         .data(),
     ReplaceMode::Silence,
     true,
     kDetect384 +
         Lines{"Scanning...", "Bad frame #12 at address 16896", "Sum of the bad frames:1",
               "Fixing...",
               "wrong begin of frame #1 at address 0 transfered 1536 bytes:  FF AB 00 CD 12",
               "prev. frame #0 address: 0 size: 0", "Failed.", "Size of source file: 0",
               "Added frames: 0", "Finished."},
     {},
     true,
     {},
     RunOutcome::Kind::Failed},
    // Beyond 16-bit lengths: a fitting stretch of 46 frames and an accidental one.
    {"FittingStretchOf70656Bytes",
     Stream().frames(3, 1536).bytes(test::syncThenZeros(70656)).frames(3, 1536).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #4 at address 4608", "Sum of the bad frames:1",
                        "Fixing...", "Size of source file: 79872", "Added frames: 45", "Finished."},
     {},
     true,
     concat({sourceFrames(0, 2), silenceFrames(46), sourceFrames(3, 5)}),
     RunOutcome::Kind::Finished},
    {"AccidentalStretchOf70000Bytes",
     Stream().frames(3, 1536).bytes(test::syncThenZeros(70000)).frames(3, 1536).data(),
     ReplaceMode::Silence,
     true,
     kDetect384 + Lines{"Scanning...", "Bad frame #4 at address 4608", "Sum of the bad frames:1",
                        "Fixing...", "Accidental bad frame with length 70000 at address 4608",
                        "Size of source file: 79216", "Added frames: 0", "Finished."},
     {},
     true,
     concat({sourceFrames(0, 2), silenceFrames(45), sourceFrames(3, 5)}),
     RunOutcome::Kind::Finished},
};

class RepairRunCaseTest : public RepairRunTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RepairRunCaseTest, LogsAndWrites) {
  const RunCase& c = GetParam();
  // With the library gone, no silence frame can be loaded. Silence mode stops at the check, and
  // previous-frame mode goes on with a warning.
  if (!c.library) std::filesystem::remove_all(library());
  source(c.source);
  inputs.replaceMode = c.mode;
  inputs.autoSave = true;
  EXPECT_EQ(run().kind, c.outcome);
  EXPECT_EQ(rec.lines, c.lines);
  EXPECT_EQ(rec.errors, c.errors);
  // ASSERT, so that the target is read only when it must exist.
  ASSERT_EQ(exists(inputs.targetPath), c.targetWritten);
  if (c.targetWritten) {
    const Bytes t = target();
    EXPECT_EQ(t.size(), c.target.size());
    EXPECT_TRUE(t == c.target) << "target bytes differ";
    // A run that reaches the writer always saves its log, "Failed." or not.
    EXPECT_EQ(test::readFile(inputs.logPath), crlf(c.lines));
  } else {
    EXPECT_FALSE(exists(inputs.logPath)) << "a stopped run saves no log";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RepairRunCaseTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return info.param.name; });

// A missing file, an empty path and a folder that carries a source's name all give the same single
// notice and nothing else.
TEST_F(RepairRunTest, MissingSourceShowsOnlyTheNotice) {
  // A directory with the source's name, so that a check that only asks whether something exists at
  // the path would not be enough.
  std::filesystem::create_directory(dir.file("folder.ac3"));
  for (const std::string& path : {dir.file("missing.ac3"), std::string(), dir.file("folder.ac3")}) {
    test::RecordingSinks fresh;
    // This line is put in before the run and must be gone afterwards, so the run also clears what
    // an earlier run left in the log sink.
    fresh.lines = {"left from an earlier run"};
    RunSinks sinks = fresh.sinks();
    inputs.sourcePath = path;
    inputs.autoSave = true;
    repairRun(inputs, sinks);
    EXPECT_EQ(fresh.errors, Lines{"Source file does not exist"}) << path;
    EXPECT_TRUE(fresh.lines.empty()) << path;
    EXPECT_TRUE(fresh.questions.empty()) << path;
    EXPECT_FALSE(exists(inputs.targetPath));
    EXPECT_FALSE(exists(inputs.logPath));
  }
}

TEST_F(RepairRunTest, ExistingTargetAnsweredNoIsLeftAlone) {
  // Five good frames, one cut to 1,056 bytes, five more: the short frame becomes two silence
  // frames. This is the damaged source used by most of the single-case tests below.
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  const Bytes old(777, 0x42);
  test::writeFile(inputs.targetPath, old);
  inputs.autoSave = true;
  // Answering No must end the run before any line is logged. The old target keeps its 777 bytes
  // and no log is saved, although auto save is on.
  rec.answer = Answer::No;
  run();
  EXPECT_EQ(rec.questions, Lines{kQuestion});
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(target(), old);
  EXPECT_FALSE(exists(inputs.logPath));
}

TEST_F(RepairRunTest, ExistingTargetAnsweredYesIsReplaced) {
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  // The old target is larger than the repaired file, so a target written over in place would keep
  // a tail of 0x42 bytes; the exact comparison below rules that out.
  test::writeFile(inputs.targetPath, Bytes(100000, 0x42));
  rec.answer = Answer::Yes;
  run();
  EXPECT_EQ(rec.questions, Lines{kQuestion});
  EXPECT_EQ(rec.lines.back(), "Finished.");
  EXPECT_TRUE(target() == concat({sourceFrames(0, 4), silenceFrames(2), sourceFrames(6, 10)}))
      << "target bytes differ";
}

TEST_F(RepairRunTest, ExistingTargetAnsweredYesSurvivesAStopBeforeTheWriter) {
  // A clean source stops the run before anything is written, so the target that the user allowed
  // to be replaced is still the old one.
  source(Stream().frames(20, 1536).data());
  const Bytes old(777, 0x42);
  test::writeFile(inputs.targetPath, old);
  rec.answer = Answer::Yes;
  run();
  EXPECT_EQ(rec.questions, Lines{kQuestion});
  EXPECT_EQ(rec.lines.back(), "Finished.");
  EXPECT_EQ(target(), old);
}

TEST_F(RepairRunTest, LogPathIgnoredWhenAutoSaveIsOff) {
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  // The log names the source, yet nothing is refused: with auto save off, the log path plays no
  // part in the same-file checks.
  inputs.logPath = inputs.sourcePath;  // harmless: nothing is saved
  run();
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.lines.back(), "Finished.");
  EXPECT_TRUE(exists(inputs.targetPath));
}

// A target or log that is the source would cut the source to nothing; the run refuses
// before it writes or logs anything.
enum class Clash {
  // The target is given as the source's own path string.
  TargetSame,
  TargetDot,
  TargetSymlink,
  // The target is another name for the source's file data, so comparing paths alone cannot catch
  // it.
  TargetHardLink,
  LogSource,
  LogTarget,
  LogTargetDot,
  // The link points at a target that does not exist before the run, so a check of files that exist
  // cannot resolve it.
  LogDanglingLinkToTarget,
  TargetDanglingLinkChainToSource,
};

struct ClashCase {
  const char* name;
  Clash clash;
  const char* notice;
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kTargetIsSource =
    "Target file is the source file. Choose another target file";
constexpr const char* kLogIsSource = "Log file is the source file. Choose another log file";
constexpr const char* kLogIsTarget = "Log file is the target file. Choose another log file";

class SameFileRefusalTest : public RepairRunTest,
                            public ::testing::WithParamInterface<ClashCase> {};

TEST_P(SameFileRefusalTest, RefusesBeforeWritingAnything) {
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  const std::string folder = dir.path().string();
  // Kept so that the check below asks for an absent target only where the target still has its own
  // separate path.
  const std::string separateTarget = inputs.targetPath;
  switch (GetParam().clash) {
    case Clash::TargetSame:
      inputs.targetPath = inputs.sourcePath;
      break;
    case Clash::TargetDot:
      // The same file spelled with a "/./" step, so equal strings are not what decides.
      inputs.targetPath = folder + "/./movie.ac3";
      break;
    case Clash::TargetSymlink:
      std::filesystem::create_symlink(inputs.sourcePath, dir.file("link.ac3"));
      inputs.targetPath = dir.file("link.ac3");
      break;
    case Clash::TargetHardLink:
      // A second directory entry for the source's data: a different path that is still the same
      // file.
      std::filesystem::create_hard_link(inputs.sourcePath, dir.file("hard.ac3"));
      inputs.targetPath = dir.file("hard.ac3");
      break;
    case Clash::LogSource:
      inputs.autoSave = true;
      inputs.logPath = inputs.sourcePath;
      break;
    case Clash::LogTarget:
      inputs.autoSave = true;
      inputs.logPath = inputs.targetPath;
      break;
    case Clash::LogTargetDot:
      inputs.autoSave = true;
      inputs.logPath = folder + "/./movie_fix.ac3";
      break;
    case Clash::LogDanglingLinkToTarget:
      // The target does not exist yet, so the link dangles until the repair creates it.
      std::filesystem::create_symlink("movie_fix.ac3", dir.file("run.log"));
      inputs.autoSave = true;
      inputs.logPath = dir.file("run.log");
      break;
    case Clash::TargetDanglingLinkChainToSource:
      // Two links and a ".." on the way; only the last one leads anywhere that exists.
      std::filesystem::create_directory(dir.file("sub"));
      // first.ac3 leads to sub/next, whose target ../movie.ac3 is resolved from inside sub and so
      // reaches the source.
      std::filesystem::create_symlink("sub/next", dir.file("first.ac3"));
      std::filesystem::create_symlink("../movie.ac3", dir.file("sub/next"));
      inputs.targetPath = dir.file("first.ac3");
      break;
  }
  rec.answer = Answer::Yes;  // a question, if one is asked first, lets the run go on
  run();
  EXPECT_EQ(rec.errors, Lines{GetParam().notice});
  EXPECT_TRUE(rec.lines.empty());
  // In the other target cases the target path is, or leads to, the source, whose bytes TearDown
  // checks.
  if (inputs.targetPath == separateTarget) {
    EXPECT_FALSE(exists(separateTarget)) << "nothing may be written";
  }
  // With auto save off, the default log name must not appear either.
  if (!inputs.autoSave) {
    EXPECT_FALSE(exists(inputs.logPath));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, SameFileRefusalTest,
    ::testing::Values(
        ClashCase{"TargetIsTheSource", Clash::TargetSame, kTargetIsSource},
        ClashCase{"TargetIsTheSourceViaDot", Clash::TargetDot, kTargetIsSource},
        ClashCase{"TargetIsASymlinkToTheSource", Clash::TargetSymlink, kTargetIsSource},
        ClashCase{"TargetIsAHardLinkToTheSource", Clash::TargetHardLink, kTargetIsSource},
        ClashCase{"TargetIsALinkChainToTheSource", Clash::TargetDanglingLinkChainToSource,
                  kTargetIsSource},
        ClashCase{"LogIsTheSource", Clash::LogSource, kLogIsSource},
        ClashCase{"LogIsTheTarget", Clash::LogTarget, kLogIsTarget},
        ClashCase{"LogIsTheTargetViaDot", Clash::LogTargetDot, kLogIsTarget},
        ClashCase{"LogIsADanglingLinkToTheTarget", Clash::LogDanglingLinkToTarget, kLogIsTarget}),
    [](const auto& info) { return info.param.name; });

// A log name that comes to lead to the target or the source during the run (a link made,
// a folder mounted over) passed the check before the run; the log file as opened is checked
// again, and the file it is stays as it was.
class LogBecomesAnotherFileTest : public RepairRunTest,
                                  public ::testing::WithParamInterface<ClashCase> {};

TEST_P(LogBecomesAnotherFileTest, IsRefusedBeforeItIsCut) {
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  // A first plain run records what the repair writes. Removing its target then lets the second run
  // create the target without being asked.
  run();
  const Bytes repaired = target();
  std::filesystem::remove(inputs.targetPath);
  inputs.autoSave = true;
  inputs.logPath = dir.file("run.log");
  const std::string aliased =
      GetParam().clash == Clash::LogSource ? inputs.sourcePath : inputs.targetPath;
  test::FailingFileSystem fs;
  // The fake file system makes the hard link before an Open on run.log, so the name passes the
  // pre-run check and only then leads to the aliased file.
  fs.before(
      test::FailingFileSystem::Op::Open, 1,
      [&] { std::filesystem::create_hard_link(aliased, inputs.logPath); }, "run.log");
  RunOutcome outcome;
  {
    // The fake file system serves the run only inside this block, and the real one is used again
    // afterwards.
    const ScopedFileSystem seam(fs);
    outcome = run();
  }
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.message, GetParam().notice);
  // The failure names the log path as given, not the file it came to lead to. In the Source case
  // TearDown also checks that the source kept its bytes.
  EXPECT_EQ(outcome.path, inputs.logPath);
  // The target is the whole repair, not the log.
  EXPECT_TRUE(target() == repaired) << "the target was written over";
}

INSTANTIATE_TEST_SUITE_P(Aliases, LogBecomesAnotherFileTest,
                         ::testing::Values(ClashCase{"Target", Clash::LogTarget, kLogIsTarget},
                                           ClashCase{"Source", Clash::LogSource, kLogIsSource}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RepairRunTest, EmptySourceFailsWithReadBeyondEnd) {
  // An empty source fails before even the detection lines are logged, and nothing is created.
  source({});
  inputs.autoSave = true;
  EXPECT_EQ(failingRun(), kReadBeyondEnd);
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_FALSE(exists(inputs.targetPath));
  EXPECT_FALSE(exists(inputs.logPath));
}

TEST_F(RepairRunTest, ShortSilenceFileFailsWithReadBeyondEnd) {
  // One byte short of a frame: the detection lines are logged, and loading the silence frame
  // fails, so no target is created.
  test::plantSilence(library(), 48000, 384, test::silenceFrame(1535));
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  EXPECT_EQ(failingRun(), kReadBeyondEnd);
  EXPECT_EQ(rec.lines, kDetect384);
  EXPECT_FALSE(exists(inputs.targetPath));
}

TEST_F(RepairRunTest, FullDiskFailsAndSavesNoLog) {
  // The test is skipped where /dev/full is absent. Writes to that device fail as a full disk
  // would.
  REQUIRE_PREREQUISITE(std::filesystem::exists("/dev/full"), "/dev/full");
  // About 6 MB of frames, so the writer has real data to write before the failure.
  source(Stream().frames(2000, 1536).cutFrame(1536, 1056).frames(2000, 1536).data());
  inputs.targetPath = "/dev/full";
  inputs.autoSave = true;
  // /dev/full already exists, so the target question is asked, and Yes lets the run reach the
  // writer.
  rec.answer = Answer::Yes;
  EXPECT_EQ(failingRun(), kDiskFull);
  EXPECT_FALSE(exists(inputs.logPath));
}

// The run takes the source's size once; a source cut short after that (another program
// writing it) fails the run with the file named, and the target begun by then is removed.
TEST_F(RepairRunTest, SourceCutShortDuringTheRunFailsWithReadBeyondEnd) {
  // Not through source(): the source is meant to change here.
  test::writeFile(inputs.sourcePath,
                  Stream().frames(3, 1536).cutFrame(1536, 1056).frames(1400, 1536).data());
  // The scan sets the progress maximum to the size it has just taken.
  rec.onMaximum = [&](std::int32_t) {
    // The first Maximum comes from the scan right after "Scanning..."; detection lines come before
    // it, so lines is never empty here. 1200000 bytes is about half of the 1403 × 1536 + 1056 =
    // 2156064 written.
    if (rec.lines.back() == "Scanning...") std::filesystem::resize_file(inputs.sourcePath, 1200000);
  };
  inputs.autoSave = true;
  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, kReadBeyondEnd);
  EXPECT_EQ(outcome.message, "Read beyond end of file");
  EXPECT_EQ(outcome.path, inputs.sourcePath);
  EXPECT_EQ(rec.lines, kDetect384 + Lines{"Scanning..."});
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  // Only the library and the source are left: the target the run had begun is removed, and no log
  // is written.
  EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ac3"})) << "no target, no log";
}

TEST_F(RepairRunTest, LogThatCannotBeCreatedFailsAfterTheRepair) {
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  inputs.autoSave = true;
  // The log's folder does not exist, so creating the log fails. That happens only after the
  // repair, which is why the target is whole and "Finished." was logged.
  inputs.logPath = dir.file("no/such/folder/movie_fix.log");
  const RunOutcome outcome = run();
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.message, "Cannot create file " + inputs.logPath);
  EXPECT_EQ(rec.lines.back(), "Finished.");
  EXPECT_TRUE(target() == concat({sourceFrames(0, 4), silenceFrames(2), sourceFrames(6, 10)}))
      << "the target is complete";
}

// One state object reused for two runs: the second must behave as on a fresh state.
TEST_F(RepairRunTest, SecondRunOnTheSameStateSeesNothingOfTheFirst) {
  // First: 1,536-byte frames, a rate change, a silence frame found, a repair done.
  source(Stream()
             .frames(3, 1536, 0x1C)
             .frames(1, 1536, 0x5C)
             .frames(16, 1536, 0x1C)
             .cutFrame(1536, 1056)
             .frames(10, 1536)
             .data());
  // Previous-frame mode still loads the 384 kbit/s silence frame from the library when it is
  // there, which the first run must leave in the shared state.
  inputs.replaceMode = ReplaceMode::PreviousFrame;
  // One RunState reused across RunContexts. Anything it keeps from a run, such as a loaded silence
  // frame, must not change what a later run logs.
  RunState state;
  Lines firstLines;
  {
    test::RecordingSinks first;
    RunSinks sinks = first.sinks();
    RunContext context(inputs, state, sinks);
    repairRun(context);
    ASSERT_EQ(first.lines.front(), "Warning. Sample rate is not constant.");
    firstLines = first.lines;
    ASSERT_EQ(first.lines.back(), "Finished.");
    // The second source has 1,792-byte frames and the library has no frame for 448 kbit/s. A
    // silence frame left loaded in the state would hide the "Couldn't load silence file" warning
    // and the stop.
    ASSERT_TRUE(state.silenceLoaded);
  }

  // Second: 1,792-byte frames with no silence frame in the library, a bad first stretch and
  // a last frame left pending.
  const std::string secondSource = dir.file("second.ac3");
  // 100 bytes of junk make the bad first stretch. The 50 after the last frame leave that frame
  // pending, logged at address 0.
  test::writeFile(secondSource, Stream().junk(100).frames(8, 1792, 0x1E).junk(50).data());
  RunInputs second = inputs;
  second.sourcePath = secondSource;
  second.targetPath = dir.file("second_fix.ac3");

  test::RecordingSinks reused;
  {
    RunSinks sinks = reused.sinks();
    RunContext context(second, state, sinks);
    repairRun(context);
  }
  const Lines expected = {"Framelength: 1792 bytes",
                          "Bitrate: 448 kbps",
                          "Sample rate: 48000 Hz",
                          "Warning. Couldn't load silence file",
                          "Scanning...",
                          "Bad frame #1 at address 0",
                          "Bad frame #9 at address 0",
                          "Sum of the bad frames:1",
                          "Failed."};
  EXPECT_EQ(reused.lines, expected);
  EXPECT_EQ(reused.errors, Lines{kFirstFrameNotice});
  // Nine entries: the leading junk and the eight frames, the last one with the trailing junk.
  EXPECT_EQ(state.totalFrames, 9);
  EXPECT_FALSE(exists(second.targetPath));

  // A fresh state on the same input is the reference: the reused state must give the same lines
  // and the same count.
  RunState freshState;
  test::RecordingSinks fresh;
  {
    RunSinks sinks = fresh.sinks();
    RunContext context(second, freshState, sinks);
    repairRun(context);
  }
  EXPECT_EQ(fresh.lines, reused.lines);
  EXPECT_EQ(freshState.totalFrames, state.totalFrames);

  // The first source again: its rate warning comes again, and its log is as the first time.
  test::RecordingSinks again;
  again.answer = Answer::Yes;  // its target is there from the first run
  {
    RunSinks sinks = again.sinks();
    RunContext context(inputs, state, sinks);
    repairRun(context);
  }
  // The first source gives the same log as the first time, rate warning included, so nothing kept
  // from the second run changes it.
  EXPECT_EQ(again.lines, firstLines);
}

// A maximum of 7681056 fits in 32 bits, so every value passes as given.
TEST(ScaledProgressTest, SmallValuesPassUnchanged) {
  test::RecordingSinks rec;
  ScaledProgress p(rec);
  p.setMinimum(0);
  p.setMaximum(7681056);
  p.setPosition(7680000);
  p.setPosition(0);
  using P = std::pair<Call, std::int32_t>;
  EXPECT_EQ(rec.progress, (std::vector<P>{{Call::Minimum, 0},
                                          {Call::Maximum, 7681056},
                                          {Call::Position, 7680000},
                                          {Call::Position, 0}}));
}

// Each size is 2^31 or more and cannot be passed as a 32-bit value; the positions must end at the
// maximum and half must land within one step of its middle.
TEST(ScaledProgressTest, SourcesOf2GiBAndMoreStayInRange) {
  for (std::int64_t size :
       {std::int64_t{1} << 31, std::int64_t{5000000000}, std::int64_t{1} << 40}) {
    test::RecordingSinks rec;
    ScaledProgress p(rec);
    p.setMaximum(size);
    p.setPosition(size / 2);
    p.setPosition(size);
    ASSERT_EQ(rec.progress.size(), 3u);
    const std::int32_t max = rec.progress[0].second;
    const std::int32_t half = rec.progress[1].second;
    const std::int32_t end = rec.progress[2].second;
    EXPECT_GT(max, 0) << size;
    EXPECT_EQ(end, max) << size;
    EXPECT_NEAR(static_cast<double>(half), max / 2.0, 1.0) << size;
    // Scaled no further than needed to fit.
    EXPECT_GT(max, std::numeric_limits<std::int32_t>::max() / 4) << size;
  }
}

// A file that appears at the target path while the run goes on (another program, or a
// second run) is replaced only when the question asked then is answered Yes.
class TargetAppearsTest : public RepairRunTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(TargetAppearsTest, AsksBeforeReplacingIt) {
  source(Stream().frames(5, 1536).cutFrame(1536, 1056).frames(5, 1536).data());
  const Bytes other = {'n', 'e', 'w'};
  // The file appears once the pre-run check has found no target, so the question can only come
  // when the run is about to place its own.
  rec.onLine = [&](std::string_view line) {
    if (line == "Fixing...") test::writeFile(inputs.targetPath, other);
  };
  rec.answer = GetParam();
  const RunOutcome outcome = run();
  EXPECT_EQ(rec.questions, Lines{kQuestion});
  if (GetParam() == Answer::Yes) {
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Finished);
    EXPECT_TRUE(target() == concat({sourceFrames(0, 4), silenceFrames(2), sourceFrames(6, 10)}));
  } else {
    // Answering No ends the run as a stopped check, and the file that appeared keeps its three
    // bytes.
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::StoppedByCheck);
    EXPECT_TRUE(target() == other) << "the file that appeared must stay as it is";
  }
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ac3", "movie_fix.ac3"}))
      << "no temporary file may be left";
}

INSTANTIATE_TEST_SUITE_P(Answers, TargetAppearsTest, ::testing::Values(Answer::Yes, Answer::No),
                         [](const auto& info) { return info.param == Answer::Yes ? "Yes" : "No"; });

// Between two file systems the system cannot copy file to file and the run copies through
// memory instead; that path must put every byte at the same place.
TEST_F(RepairRunTest, CopyThroughMemoryGivesTheSameTarget) {
  // Long runs of good frames on both sides of the damage, so that both are copied as blocks.
  source(Stream().frames(400, 1536).cutFrame(1536, 1056).frames(400, 1536).data());
  const Bytes expected = concat({sourceFrames(0, 399), silenceFrames(2), sourceFrames(401, 800)});
  for (bool acrossFileSystems : {false, true}) {
    test::FailingFileSystem fs;
    // EXDEV is the error for a copy between file systems. The fake gives it on Copy, so the run
    // must take its path through memory.
    if (acrossFileSystems) fs.fail(test::FailingFileSystem::Op::Copy, 1, EXDEV, {}, true);
    const ScopedFileSystem seam(fs);
    // The second pass finds the first pass's target and is asked about it; Yes lets it be
    // replaced.
    rec.answer = Answer::Yes;
    const RunOutcome outcome = run();
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Finished);
    EXPECT_TRUE(target() == expected) << (acrossFileSystems ? "through memory" : "by the system");
    // In both passes the good prefix is first offered to the system copy, and in the second pass
    // that copy fails.
    EXPECT_GE(fs.calls(test::FailingFileSystem::Op::Copy), 1) << "the prefix is copied as a block";
  }
}

// A run asked to stop ends as an interrupt ends it, wherever it is: the unfinished target is
// gone, a file that was at the target path stays as it was, and no log is saved.
struct StopCase {
  const char* name;
  bool precise;
  // An empty string never equals a logged line, so the stop is then never asked.
  const char* stopAtLine;  // the line after which the stop is asked; empty: never
  bool targetExisted;
};

// The stops cover the scan, the repair, the moment just before the target is placed, and the
// precise rules' scan, each with and without an old target where that matters.
const StopCase kStopCases[] = {
    {"NeverAsked", false, "", false},
    {"DuringTheScan", false, "Scanning...", false},
    {"DuringTheScanOverAnOldTarget", false, "Scanning...", true},
    {"WhileFixing", false, "Fixing...", true},
    {"JustBeforeTheTargetIsPlaced", false, "Added frames: 1", true},
    {"DuringThePreciseScan", true, "Scanning...", true},
};

class StopTest : public RepairRunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, LeavesNoTargetAndTheOldOneAsItWas) {
  const StopCase& c = GetParam();
  if (c.precise) {
    // Frames that pass every check, one of them cut short; more than one progress step long.
    Stream stream;
    // 6000 frames, so the precise scan reports progress more than once before it ends. Halving
    // frame 1200 gives it one damaged frame.
    for (std::uint32_t i = 0; i < 6000; ++i) {
      Bytes frame = test::makeFrame(test::HeaderFields{}, i);
      if (i == 1200) frame.resize(frame.size() / 2);
      stream.bytes(frame);
    }
    source(stream.data());
    inputs.precise = true;
  } else {
    source(shortFrameAmong5000());
  }
  const Bytes old(777, 0x42);
  if (c.targetExisted) test::writeFile(inputs.targetPath, old);
  rec.answer = Answer::Yes;
  inputs.autoSave = true;
  // The run polls this flag through inputs.stop. The line callback sets it from inside the run,
  // right after the chosen line is logged.
  std::atomic<bool> stop{false};
  inputs.stop = &stop;
  const std::string stopAt = c.stopAtLine;
  rec.onLine = [&](std::string_view line) {
    if (line == stopAt) stop = true;
  };

  const RunOutcome outcome = run();

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  if (stopAt.empty()) {
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Finished);
    EXPECT_EQ(rec.lines.back(), "Finished.");
    EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ac3", "movie_fix.ac3", "movie_fix.log"}));
    return;
  }
  EXPECT_EQ(outcome.kind, RunOutcome::Kind::Interrupted);
  // The stop line must still be the last line, so no step after the stop logged anything.
  EXPECT_EQ(rec.lines.back(), stopAt) << "the run went on after the stop";
  if (c.targetExisted) {
    EXPECT_EQ(target(), old);
    EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ac3", "movie_fix.ac3"}));
  } else {
    // Without an old target nothing is left: no target, no log and no temporary file.
    EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ac3"}));
  }
}

// A front end that draws the damage is told each stretch and the stream's extent as data, and
// each stretch's line is the log's own line for it.
class DamageRecorder : public DamageObserver {
 public:
  // Each damaged stretch is recorded as the run reports it, in the order the run reports them.
  void stretch(const DamagedStretch& s) override { stretches.push_back(s); }
  // The stream's extent is reported once per scanned stream, for a clean stream too.
  void streamScanned(const DamagedStream& s) override { streams.push_back(s); }
  std::vector<DamagedStretch> stretches;
  std::vector<DamagedStream> streams;
};

TEST_F(RepairRunTest, DamageObserverSeesEachStretchWithItsLogLine) {
  // Two losses: one frame cut short, and 2,016 bytes lost across two frame boundaries.
  const Bytes whole = Stream().frames(40, 1536).data();
  // Frame 3 keeps 1,056 bytes and loses 480, so every later byte sits 480 bytes earlier in the
  // damaged file.
  Bytes damaged(whole.begin(), whole.begin() + 3 * 1536 + 1056);
  damaged.insert(damaged.end(), whole.begin() + 4 * 1536, whole.begin() + 20 * 1536 + 700);
  // 2,016 bytes are lost from 700 bytes into frame 20, which is 1,180 bytes into frame 21. Frame
  // 21 keeps 356 bytes, so the stretch is 700 + 356 = 1056 bytes.
  damaged.insert(damaged.end(), whole.begin() + 20 * 1536 + 700 + 2016, whole.end());
  source(damaged);
  DamageRecorder recorder;
  inputs.damage = &recorder;

  run();

  ASSERT_EQ(recorder.stretches.size(), 2u);
  const DamagedStretch& first = recorder.stretches[0];
  // Positions count from 0 in the target, so frame 3 of the undamaged stream is at position 3.
  EXPECT_EQ(first.position, 3);
  EXPECT_EQ(first.offset, 3 * 1536);
  EXPECT_EQ(first.length, 1056);
  EXPECT_EQ(first.frames, 2);  // the lost bytes are taken as a lost sector
  const DamagedStretch& second = recorder.stretches[1];
  EXPECT_EQ(second.position, 21);  // behind the first's two frames
  // Offsets are in the damaged source: 20 × 1536 − 480 = 30240, because of the 480 bytes lost
  // earlier.
  EXPECT_EQ(second.offset, 20 * 1536 - 480);
  EXPECT_EQ(second.length, 1056);
  EXPECT_EQ(second.frames, 2);
  for (const DamagedStretch& s : recorder.stretches)
    EXPECT_EQ(std::count(rec.lines.begin(), rec.lines.end(), s.line), 1) << s.line;
  ASSERT_EQ(recorder.streams.size(), 1u);
  const DamagedStream& stream = recorder.streams[0];
  // Entries in the damaged source: 3 + 1 + 16 + 1 + 18 = 39.
  EXPECT_EQ(stream.frames, 39);
  EXPECT_EQ(stream.addedFrames, 2);
  EXPECT_EQ(stream.sampleRate, 48000);
  EXPECT_EQ(stream.samplesPerFrame, 1536);
  // The count the observer gets is the one the log's "Added frames" line gives.
  EXPECT_EQ("Added frames: " + std::to_string(stream.addedFrames), rec.lines[rec.lines.size() - 2]);
}

// The precise rules' AC-3 and E-AC-3 passes tell the observer as the default pass does.
TEST_F(RepairRunTest, DamageObserverHearsThePreciseRulesToo) {
  for (const bool eac3 : {false, true}) {
    SCOPED_TRACE(eac3 ? "E-AC-3" : "AC-3");
    Stream stream;
    for (std::uint32_t i = 0; i < 30; ++i) {
      Bytes frame = eac3 ? test::makeEac3Frame(test::eac3Fields(0, 3, 7, 1), 1536, i)
                         : test::makeFrame(test::HeaderFields{}, i);
      // Flipping one byte keeps the frame's length. Only the precise rules' check can see it, and
      // the stretch is one frame at position 12.
      if (i == 12) frame[100] ^= 0xFF;  // a CRC error
      stream.bytes(frame);
    }
    source(stream.data());
    // Removes the first pass's target so the second pass is not asked about it.
    std::filesystem::remove(inputs.targetPath);
    inputs.precise = true;
    // The recorder is shared by both passes, so the lines are cleared and the count below sees
    // only this pass.
    rec.lines.clear();
    DamageRecorder recorder;
    inputs.damage = &recorder;

    run();

    ASSERT_EQ(recorder.stretches.size(), 1u);
    EXPECT_EQ(recorder.stretches[0].position, 12);
    EXPECT_EQ(recorder.stretches[0].frames, 1);
    EXPECT_EQ(std::count(rec.lines.begin(), rec.lines.end(), recorder.stretches[0].line), 1)
        << recorder.stretches[0].line;
    ASSERT_EQ(recorder.streams.size(), 1u);
    EXPECT_EQ(recorder.streams[0].frames, 30);
  }
}

// With no damage the observer hears no stretch, but it still gets the frame count and zero added
// frames.
TEST_F(RepairRunTest, DamageObserverOfACleanStreamHearsOnlyItsExtent) {
  source(Stream().frames(25, 1536).data());
  DamageRecorder recorder;
  inputs.damage = &recorder;
  run();
  EXPECT_TRUE(recorder.stretches.empty());
  ASSERT_EQ(recorder.streams.size(), 1u);
  EXPECT_EQ(recorder.streams[0].frames, 25);
  EXPECT_EQ(recorder.streams[0].addedFrames, 0);
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Stops, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The default rules cannot read E-AC-3: the run decides once, for every front end, whether
// to tell the user to take the precise rules.
struct HintCase {
  const char* name;
  // eac3 picks the stream's kind, precise the rules, readFails a failing read; hint is the
  // eac3Hint the outcome must carry.
  bool eac3;
  bool precise;
  bool readFails;
  bool hint;
};

const HintCase kHintCases[] = {
    {"Eac3UnderTheDefaultRules", true, false, false, true},
    {"Eac3UnderThePreciseRules", true, true, false, false},
    {"Ac3UnderTheDefaultRules", false, false, false, false},
    // The failure is what the user must hear first.
    {"Eac3WhoseReadFails", true, false, true, false},
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class Eac3HintTest : public RepairRunTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(Eac3HintTest, IsDecidedInTheOutcome) {
  const HintCase& c = GetParam();
  Bytes bytes;
  for (std::uint32_t n = 0; n < 40; ++n) {
    // Forty frames of one kind, all with the same header values, so only the kind and the rules
    // differ between cases.
    const Bytes f = c.eac3 ? test::makeEac3Frame(test::eac3Fields(0, 3, 7, 1), 1536, n)
                           : test::makeFrame(test::fields(0, 28, 7, 1), n);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  // One damaged byte in the middle, so the stream is not clean under any rules.
  bytes[bytes.size() / 2] ^= 0xFF;
  source(bytes);
  inputs.precise = c.precise;
  test::FailingFileSystem fs;
  // The fake fails a Read of movie.ac3 with EIO, so the run ends in an input/output failure.
  if (c.readFails) fs.fail(test::FailingFileSystem::Op::Read, 1, EIO, "movie.ac3");

  // Runs with the fake file system in place of the real one.
  const RunOutcome outcome = test::repairThrough(fs, inputs, rec);

  EXPECT_EQ(outcome.kind == RunOutcome::Kind::IoFailure, c.readFails);
  // The hint is set only for E-AC-3 under the default rules, and not when the run failed to read.
  EXPECT_EQ(outcome.eac3Hint, c.hint);
}

INSTANTIATE_TEST_SUITE_P(Sources, Eac3HintTest, ::testing::ValuesIn(kHintCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
