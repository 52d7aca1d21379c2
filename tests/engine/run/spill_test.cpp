// Where the run's spill files go (the log kept for saving, held lines): TMPDIR when set, else
// beside the target. A folder that refuses them fails the run at once, naming the folder, and
// leaves neither a target nor a log.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"

namespace tolvane::engine {
namespace {

using test::FailingFileSystem;
using Op = FailingFileSystem::Op;

// Sets or unsets TMPDIR for a test, and puts back what was there.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct SpillCase {
  const char* name;
  bool tmpdirSet;  // TMPDIR names the folder "spill"; else the target is in "out"
  int err;         // what the folder answers
  int code;
};

void PrintTo(const SpillCase& c, std::ostream* os) { *os << c.name; }

const SpillCase kCases[] = {
    {"TmpdirReadOnly", true, EROFS, kFileAccessDenied},
    {"TmpdirFull", true, ENOSPC, kDiskFull},
    {"BesideTheTargetNoRight", false, EACCES, kFileAccessDenied},
};

class SpillFolderTest : public ::testing::TestWithParam<SpillCase> {};

TEST_P(SpillFolderTest, RefusedFolderFailsTheRunNamingIt) {
  const SpillCase& c = GetParam();
  test::TempDir dir;
  const std::string folder = dir.file(c.tmpdirSet ? "spill" : "out");
  std::filesystem::create_directory(folder);
  RunInputs inputs;
  inputs.sourcePath = dir.file("movie.ac3");
  inputs.targetPath = dir.file("out/movie_fix.ac3");
  inputs.logPath = dir.file("movie_fix.log");
  inputs.autoSave = true;
  inputs.replaceMode = ReplaceMode::PreviousFrame;
  test::writeFile(inputs.sourcePath,
                  test::Stream().frames(20, 1536).cutFrame(1536, 1056).frames(20, 1536).data());

  const ScopedTmpdir tmpdir(c.tmpdirSet ? std::optional<std::string>(folder) : std::nullopt);
  FailingFileSystem fs;
  fs.fail(Op::Open, 1, c.err, folder);
  test::RecordingSinks rec;
  const RunOutcome outcome = test::repairThrough(fs, inputs, rec);

  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, c.code);
  EXPECT_EQ(outcome.path, folder);
  EXPECT_TRUE(rec.lines.empty()) << "the run must fail before it reads the source";
  EXPECT_FALSE(std::filesystem::exists(inputs.targetPath));
  EXPECT_FALSE(std::filesystem::exists(inputs.logPath)) << "no empty log may be left";
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(Folders, SpillFolderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
