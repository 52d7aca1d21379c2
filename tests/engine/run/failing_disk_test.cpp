// A disk that fails in the middle of a run: a read of the source, a write of the target or
// the placing of the target fails with EIO. Each must end the run with the failure named
// exactly (the command line's exit status 2), a log that stops where the run stopped, the
// source as it was and nothing left in the folder but the source.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::FailingFileSystem;
using test::Stream;
using Op = FailingFileSystem::Op;
using Lines = std::vector<std::string>;

// A thousand good frames on each side of a short frame: three megabytes, so that the scan
// reads the source in two of the reader's 2 MiB blocks (the damage in the first) and the
// writer writes the target in several calls.
Bytes longDamagedSource() {
  return Stream().frames(1000, 1536).cutFrame(1536, 1056).frames(1000, 1536).data();
}

const Lines kUpToTheScan = {"Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz",
                            "Scanning..."};
const Lines kUpToTheWriter = {"Framelength: 1536 bytes",
                              "Bitrate: 384 kbps",
                              "Sample rate: 48000 Hz",
                              "Scanning...",
                              "Bad frame #1001 at address 1536000",
                              "Sum of the bad frames:1",
                              "Fixing..."};
const Lines kUpToThePlacing = {"Framelength: 1536 bytes",
                               "Bitrate: 384 kbps",
                               "Sample rate: 48000 Hz",
                               "Scanning...",
                               "Bad frame #1001 at address 1536000",
                               "Sum of the bad frames:1",
                               "Fixing...",
                               "Size of source file: 3073056",
                               "Added frames: 1"};

struct FailingDiskCase {
  const char* name;
  std::function<void(FailingFileSystem&)> arrange;
  bool failureNamesTheSource;  // else the target
  Lines log;                   // the whole log: it ends where the failure struck
};

const FailingDiskCase kCases[] = {
    // The first read is the probe's, the second detection's, the third the scan's first block
    // (under a test's file system the reader reads no block ahead); the fourth is the scan's
    // second block, past the damage.
    {"ReadInTheMiddleOfTheScan",
     [](FailingFileSystem& fs) { fs.fail(Op::Read, 4, EIO, "movie.ac3"); }, true, kUpToTheScan},
    // The first write is the replacement frames, the second the good frames after them.
    {"WriteInTheMiddleOfTheWriter", [](FailingFileSystem& fs) { fs.fail(Op::Write, 2, EIO); },
     false, kUpToTheWriter},
    {"CopyOfTheGoodFramesBeforeTheDamage", [](FailingFileSystem& fs) { fs.fail(Op::Copy, 1, EIO); },
     false, kUpToTheWriter},
    // "Finished." is logged only once the target is in place.
    {"PlacingTheTarget", [](FailingFileSystem& fs) { fs.fail(Op::Place, 1, EIO, "movie_fix"); },
     false, kUpToThePlacing},
};

void PrintTo(const FailingDiskCase& c, std::ostream* os) { *os << c.name; }

class FailingDiskTest : public ::testing::TestWithParam<FailingDiskCase> {};

TEST_P(FailingDiskTest, EndsTheRunNamingTheFileAndLeavesNothing) {
  const FailingDiskCase& c = GetParam();
  test::TempDir dir;
  RunInputs inputs;
  inputs.sourcePath = dir.file("movie.ac3");
  inputs.targetPath = dir.file("movie_fix.ac3");
  inputs.startDirectory = dir.file("lib");
  test::plantSilence(dir.path() / "lib", 48000, 384, test::silenceFrame(1536));
  const Bytes source = longDamagedSource();
  test::writeFile(inputs.sourcePath, source);

  FailingFileSystem fs;
  c.arrange(fs);
  test::RecordingSinks rec;
  const RunOutcome outcome = test::repairThrough(fs, inputs, rec);

  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, kDataError);
  EXPECT_EQ(outcome.message, "I/O error 23");
  EXPECT_EQ(outcome.path, c.failureNamesTheSource ? inputs.sourcePath : inputs.targetPath);
  EXPECT_EQ(rec.lines, c.log);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(test::readFile(inputs.sourcePath) == source) << "the source changed";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ac3"})) << "a partial target was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingDiskTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
