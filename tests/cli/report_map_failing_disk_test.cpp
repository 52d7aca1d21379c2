// A disk that fails while the report or the damage map is written, after the run has placed
// its target: the opening, a write, the closing or the placing of the file fails. Each must
// name the file on standard error and end with exit status 2, leave the target the run
// placed, a report or map that was there before as it was, and no half-written file beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cli/terminal_run.h"
#include "engine/io/file_system.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"

namespace tolvane::cli {
namespace {

using test::Bytes;
using test::FailingFileSystem;
using test::Stream;
using Op = FailingFileSystem::Op;

struct Output {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the request in this process with standard output and standard error in files of
// folder, as the terminal would show them.
Output runCapturingStreams(TerminalRunRequest request, const std::filesystem::path& folder) {
  const std::string outPath = (folder / "out").string();
  const std::string errPath = (folder / "err").string();
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  Output result;
  result.status = runInTerminal(std::move(request));
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  const Bytes o = test::readFile(outPath);
  const Bytes e = test::readFile(errPath);
  result.out.assign(o.begin(), o.end());
  result.err.assign(e.begin(), e.end());
  return result;
}

struct DiskCase {
  const char* name;
  const char* file;  // "report.json" or "map.svg": the file whose writing fails
  Op op;
  int err;
  const char* notice;  // what follows the file's name on standard error
};

const DiskCase kCases[] = {
    {"ReportCannotBeCreated", "report.json", Op::Open, ENOSPC, "Disk full."},
    {"ReportWriteFails", "report.json", Op::Write, EIO, "I/O error 23."},
    {"ReportCloseFails", "report.json", Op::Close, EIO, "I/O error 23."},
    {"ReportCannotBePlaced", "report.json", Op::Place, EIO, "I/O error 23."},
    {"MapCannotBeCreated", "map.svg", Op::Open, ENOSPC, "Disk full."},
    {"MapWriteFails", "map.svg", Op::Write, EIO, "I/O error 23."},
    {"MapCloseFails", "map.svg", Op::Close, EIO, "I/O error 23."},
    {"MapCannotBePlaced", "map.svg", Op::Place, EIO, "I/O error 23."},
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class ReportMapFailingDiskTest : public ::testing::TestWithParam<DiskCase> {};

TEST_P(ReportMapFailingDiskTest, NamesTheFileKeepsTheTargetAndLeavesNothingHalfWritten) {
  const DiskCase& c = GetParam();
  test::TempDir dir;
  test::TempDir streams;
  test::plantSilence(dir.path() / "lib", 48000, 384, test::silenceFrame(1536));
  const Bytes source = Stream().frames(100, 1536).cutFrame(1536, 1056).frames(100, 1536).data();
  test::writeFile(dir.file("movie.ac3"), source);
  // What an earlier run left at both names: a failed write must not cost it.
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  test::writeFile(dir.file("report.json"), earlier);
  test::writeFile(dir.file("map.svg"), earlier);

  TerminalRunRequest request;
  request.options.library = dir.file("lib");
  request.options.answerYes = true;
  request.inputs.sourcePath = dir.file("movie.ac3");
  request.inputs.targetPath = dir.file("movie_fix.ac3");
  request.reportPath = dir.file("report.json");
  request.mapPath = dir.file("map.svg");
  FailingFileSystem disk;
  disk.fail(c.op, 1, c.err, c.file);
  Output result;
  {
    const engine::ScopedFileSystem seam(disk);
    result = runCapturingStreams(request, streams.path());
  }

  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "tolvane-cli: " + dir.file(c.file) + ": " + c.notice + "\n");
  const std::string finished = "Finished.\n";
  EXPECT_TRUE(result.out.size() > finished.size() &&
              result.out.compare(result.out.size() - finished.size(), finished.size(), finished) ==
                  0)
      << result.out;
  EXPECT_EQ(test::readFile(dir.file("movie_fix.ac3")).size(), 202U * 1536);
  EXPECT_TRUE(test::readFile(dir.file(c.file)) == earlier) << "the earlier file was lost";
  const std::string other = std::string(c.file) == "map.svg" ? "report.json" : "map.svg";
  EXPECT_FALSE(test::readFile(dir.file(other)) == earlier) << other << " was not written";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"lib", "map.svg", "movie.ac3", "movie_fix.ac3", "report.json"}))
      << "a half-written file was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportMapFailingDiskTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::cli
