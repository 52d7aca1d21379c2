// A source that changes while the run reads it: written over in place, grown, or replaced by
// another file under its name. The run reads one descriptor throughout, so it never mixes
// two files; at the end it finds the change and fails naming the source, without placing a
// target that could hold bytes of both versions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::FailingFileSystem;
using Op = FailingFileSystem::Op;

// Default rules: two 512 KiB blocks of frames on each side of a short frame.
Bytes classicSource() {
  return test::Stream().frames(400, 1536).cutFrame(1536, 1056).frames(400, 1536).data();
}

// Precise rules: whole frames of one layout with one frame zeroed in the middle.
Bytes preciseSource() {
  const test::HeaderFields h = test::fields(0, 30, 7, 1);
  Bytes out;
  for (std::uint32_t n = 1; n <= 700; ++n) {
    Bytes f = test::makeFrame(h, n);
    if (n == 350) std::fill(f.begin(), f.end(), 0);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void overwrite(const std::string& path, off_t at, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct ChangeCase {
  const char* name;
  bool precise;
  // The change comes just before this read of the source: 1 is detection's, 2 the scan's
  // first block, 3 its second (where the damage is and the writer copies what came before).
  int beforeRead;
  // Changes the source at path; source holds its bytes as the run found them.
  std::function<void(const std::string& path, const Bytes& source)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kCases[] = {
    {"WrittenOverInPlaceBehindTheScan", false, 3,
     [](const std::string& path, const Bytes&) { overwrite(path, 4096, Bytes(4096, 0)); }},
    // Its modification time set back as it was, as touch -d or an archiver would: only the
    // change time, which nobody can set, still shows the write.
    {"WrittenOverWithItsTimeRestored", false, 3,
     [](const std::string& path, const Bytes&) {
       overwrite(path, 4096, Bytes(4096, 0));
       const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
       ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
     }},
    {"Grown", false, 2,
     [](const std::string& path, const Bytes& source) {
       overwrite(path, static_cast<off_t>(source.size()), Bytes(1536, 0x55));
     }},
    {"ReplacedUnderItsName", false, 2,
     [](const std::string& path, const Bytes&) {
       test::writeFile(path + ".new", test::Stream().frames(10, 1536).data());
       std::filesystem::rename(path + ".new", path);
     }},
    {"ReplacedUnderItsNamePrecise", true, 2,
     [](const std::string& path, const Bytes&) {
       test::writeFile(path + ".new", Bytes(100, 0));
       std::filesystem::rename(path + ".new", path);
     }},
};

class ChangingSourceTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangingSourceTest, FailsNamingTheSourceAndPlacesNoTarget) {
  const ChangeCase& c = GetParam();
  test::TempDir dir;
  RunInputs inputs;
  inputs.sourcePath = dir.file("movie.ac3");
  inputs.targetPath = dir.file("movie_fix.ac3");
  inputs.startDirectory = dir.file("lib");
  inputs.replaceMode = ReplaceMode::PreviousFrame;  // the previous good frame: no library needed
  inputs.precise = c.precise;
  const Bytes source = c.precise ? preciseSource() : classicSource();
  test::writeFile(inputs.sourcePath, source);
  // Written long ago, so that a change now shows in the modification time.
  const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, inputs.sourcePath.c_str(), longAgo, 0), 0);

  FailingFileSystem fs;
  fs.before(
      Op::Read, c.beforeRead, [&] { c.change(inputs.sourcePath, source); }, "movie.ac3");
  test::RecordingSinks rec;
  const RunOutcome outcome = test::repairThrough(fs, inputs, rec);

  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, kFileChanged);
  EXPECT_EQ(outcome.message, "file changed during the repair");
  EXPECT_EQ(outcome.path, inputs.sourcePath);
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_NE(rec.lines.back(), "Finished.");
  EXPECT_FALSE(std::filesystem::exists(inputs.targetPath)) << "a target was placed";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"movie.ac3"}) << "a partial target was left";
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangingSourceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unchanged source read through the same seam still repairs: the check compares what the
// run saw, not when.
TEST(ChangingSourceTest, UnchangedSourceIsRepaired) {
  test::TempDir dir;
  RunInputs inputs;
  inputs.sourcePath = dir.file("movie.ac3");
  inputs.targetPath = dir.file("movie_fix.ac3");
  inputs.replaceMode = ReplaceMode::PreviousFrame;
  test::writeFile(inputs.sourcePath, classicSource());
  test::RecordingSinks rec;
  RunSinks sinks = rec.sinks();
  EXPECT_EQ(repairRun(inputs, sinks).kind, RunOutcome::Kind::Finished);
  EXPECT_TRUE(std::filesystem::exists(inputs.targetPath));
}

}  // namespace
}  // namespace tolvane::engine
