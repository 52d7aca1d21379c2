// The target's way onto the disk, both ways: as a file without a name (the way wherever the
// file system can) and, where it cannot, under a temporary name. Either way the folder shows
// the target only once it is whole, a file at the path is replaced only when allowed, names
// up to the longest the file system takes work, and nothing is left behind.
#include "engine/io/target_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/io/file_system.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::FailingFileSystem;
using Op = FailingFileSystem::Op;
using Names = std::set<std::string>;

Names namesIn(const std::filesystem::path& folder) {
  Names names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// A file system that, like FAT or an old kernel, cannot make a file without a name.
void refuseUnnamedFiles(FailingFileSystem& fs) { fs.fail(Op::Open, 1, EOPNOTSUPP, {}, true); }

struct PlacingCase {
  const char* name;
  bool unnamed;             // the file system makes files without a name
  bool existsAtStart;       // a file is at the path, and replacing it was allowed
  bool appearsDuringWrite;  // a file appears at the path before the target is placed
  bool answer;              // the answer to the question, when it is asked
  bool placed;              // the repair ends up at the path
};

void PrintTo(const PlacingCase& c, std::ostream* os) { *os << c.name; }

const PlacingCase kPlacingCases[] = {
    {"Unnamed_New", true, false, false, false, true},
    {"Unnamed_ReplaceAllowed", true, true, false, false, true},
    {"Unnamed_AppearsAnsweredYes", true, false, true, true, true},
    {"Unnamed_AppearsAnsweredNo", true, false, true, false, false},
    {"Named_New", false, false, false, false, true},
    {"Named_ReplaceAllowed", false, true, false, false, true},
    {"Named_AppearsAnsweredYes", false, false, true, true, true},
    {"Named_AppearsAnsweredNo", false, false, true, false, false},
};

class TargetPlacingTest : public ::testing::TestWithParam<PlacingCase> {};

TEST_P(TargetPlacingTest, ShowsOnlyTheWholeFileAndReplacesOnlyWhenAllowed) {
  const PlacingCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("t.ac3");
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  const Bytes repair(70000, 0x42);
  if (c.existsAtStart) test::writeFile(path, other);
  FailingFileSystem fs;
  if (!c.unnamed) refuseUnnamedFiles(fs);
  const ScopedFileSystem seam(fs);

  TargetFile target = TargetFile::create(path, c.existsAtStart);
  target.file().writeBlock(repair.data(), static_cast<std::int64_t>(repair.size()));
  target.file().flush();
  const Names whileWriting = namesIn(dir.path());
  if (c.unnamed) {
    EXPECT_EQ(whileWriting, c.existsAtStart ? Names{"t.ac3"} : Names{}) << "nothing shows";
  } else {
    EXPECT_EQ(whileWriting.size(), c.existsAtStart ? 2u : 1u);
  }
  if (c.appearsDuringWrite) test::writeFile(path, other);
  int asked = 0;
  const bool placed = target.commit([&] {
    ++asked;
    return c.answer;
  });

  EXPECT_EQ(placed, c.placed);
  EXPECT_EQ(asked, c.appearsDuringWrite ? 1 : 0);
  EXPECT_TRUE(test::readFile(path) == (c.placed ? repair : other));
  EXPECT_EQ(namesIn(dir.path()), Names{"t.ac3"}) << "no temporary file may be left";
}

INSTANTIATE_TEST_SUITE_P(Ways, TargetPlacingTest, ::testing::ValuesIn(kPlacingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest name a file system takes (255 bytes) works either way: the temporary name of
// the fallback is cut short to fit beside it.
TEST(TargetFileTest, LongestNameWorksEitherWay) {
  for (bool unnamed : {true, false}) {
    test::TempDir dir;
    const std::string name = std::string(251, 'n') + ".ac3";
    FailingFileSystem fs;
    if (!unnamed) refuseUnnamedFiles(fs);
    const ScopedFileSystem seam(fs);
    TargetFile target = TargetFile::create(dir.file(name), false);
    target.file().writeBlock("abc", 3);
    EXPECT_TRUE(target.commit([] { return false; }));
    EXPECT_EQ(namesIn(dir.path()), Names{name}) << (unnamed ? "unnamed" : "named");
  }
}

TEST(TargetFileTest, NameTooLongIsToldBeforeAnythingIsCreated) {
  test::TempDir dir;
  EXPECT_TRUE(nameTooLong(dir.file(std::string(256, 'n'))));
  EXPECT_FALSE(nameTooLong(dir.file(std::string(255, 'n'))));
  EXPECT_FALSE(nameTooLong(dir.file("t.ac3")));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Where files without a name cannot be made, the temporary name is removed by every signal
// that ends the process and can be caught, SIGQUIT and SIGPIPE included.
TEST(TargetFileDeathTest, TemporaryNameIsRemovedByEverySignalThatEndsTheRun) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempDir dir;
    EXPECT_EXIT(
        {
          FailingFileSystem fs;
          refuseUnnamedFiles(fs);
          const ScopedFileSystem seam(fs);
          installTemporaryFileCleanup();
          TargetFile target = TargetFile::create(dir.file("t.ac3"), false);
          target.file().writeBlock("abc", 3);
          target.file().flush();
          if (namesIn(dir.path()).size() != 1) _exit(3);  // the temporary name must be there
          ::raise(sig);
          _exit(4);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_TRUE(namesIn(dir.path()).empty());
  }
}

}  // namespace
}  // namespace tolvane::engine
