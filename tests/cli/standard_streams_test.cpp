// tolvane-cli started with a standard stream closed or gone: its files must never take the
// stream's place, and a log or report that cannot be written ends the run as a failure (the
// log before the target is put in place), rather than killing the program without a word.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFrame = 1536;
const Bytes kOldTarget = {'o', 'l', 'd'};
constexpr const char* kQuestionLine = "tolvane-cli: Target file already exists. Replace it?\n";

// 200 damaged stretches: a log of several kilobytes, so that any of it written through a
// descriptor that a file of the run has taken shows in that file.
Bytes manyStretches() {
  Stream s;
  for (int i = 0; i < 200; ++i) s.frames(3, kFrame).cutFrame(kFrame, 1056);
  return s.frames(3, kFrame).data();
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

struct Scene {
  TempDir dir;
  std::string source = dir.file("movie.ac3");
  std::string target = dir.file("movie_fix.ac3");
  std::string log = dir.file("movie_fix.log");

  Scene() {
    writeFile(source, manyStretches());
    writeFile(target, kOldTarget);
    fs::create_directories(dir.path() / "silence" / "48000");
    writeFile(dir.path() / "silence" / "48000" / "sil384.dat", makeFrame(kFrame, 0x1C, 0x0ABCDEF0));
  }
  std::vector<std::string> args(bool reportOnStdout = false) const {
    std::vector<std::string> a = {"--yes", "--library", dir.path().string(), "--log", log};
    if (reportOnStdout) a.insert(a.end(), {"--report", "-"});
    a.insert(a.end(), {source, target});
    return a;
  }
};

// The same run with every stream open: the target and log every other row must match.
struct Reference {
  Bytes target;
  Bytes log;
  std::string out;
};

const Reference& reference() {
  static const Reference r = [] {
    Scene s;
    const CliResult run = runCli(s.args());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return Reference{readFile(s.target), readFile(s.log), run.out};
  }();
  return r;
}

enum class Expect {
  Repaired,    // exit 0, the target and log as the reference run's
  Refused,     // exit 2 on the log, the old target as it was, no log, nothing else left
  ReportLost,  // exit 2 on the report, written last: the target and log as the reference's
};

struct StreamCase {
  const char* name;
  StreamSetup in;
  StreamSetup out;
  StreamSetup err;
  Expect expect;
  std::string errText;          // standard error, when it is read here
  bool reportOnStdout = false;  // --report -: standard output carries the report alone
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const std::string kStdoutFailure = "tolvane-cli: Cannot write the run log to standard output.\n";
const std::string kReportFailure = "tolvane-cli: Cannot write the report to standard output.\n";

const StreamCase kCases[] = {
    {"InputAndOutputClosed", StreamSetup::Closed, StreamSetup::Closed, StreamSetup::Usual,
     Expect::Repaired, kQuestionLine},
    {"OutputClosed", StreamSetup::Usual, StreamSetup::Closed, StreamSetup::Usual, Expect::Repaired,
     kQuestionLine},
    {"ErrorClosed", StreamSetup::Usual, StreamSetup::Usual, StreamSetup::Closed, Expect::Repaired,
     ""},
    {"AllClosed", StreamSetup::Closed, StreamSetup::Closed, StreamSetup::Closed, Expect::Repaired,
     ""},
    {"OutputReaderGone", StreamSetup::Usual, StreamSetup::ReaderGone, StreamSetup::Usual,
     Expect::Refused, kQuestionLine + kStdoutFailure},
    {"OutputAndErrorReadersGone", StreamSetup::Usual, StreamSetup::ReaderGone,
     StreamSetup::ReaderGone, Expect::Refused, ""},
    {"OutputOnAFullDisk", StreamSetup::Usual, StreamSetup::DiskFull, StreamSetup::Usual,
     Expect::Refused, kQuestionLine + kStdoutFailure},
    {"ReportOutputClosed", StreamSetup::Usual, StreamSetup::Closed, StreamSetup::Usual,
     Expect::Repaired, kQuestionLine, true},
    {"ReportOutputReaderGone", StreamSetup::Usual, StreamSetup::ReaderGone, StreamSetup::Usual,
     Expect::ReportLost, kQuestionLine + kReportFailure, true},
    {"ReportOutputOnAFullDisk", StreamSetup::Usual, StreamSetup::DiskFull, StreamSetup::Usual,
     Expect::ReportLost, kQuestionLine + kReportFailure, true},
};

class StandardStreamsTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StandardStreamsTest, TargetAndLogAsWithEveryStreamOpen) {
  const StreamCase& c = GetParam();
  const Reference& expected = reference();
  Scene s;
  CliOptions options;
  options.stdinSetup = c.in;
  options.stdoutSetup = c.out;
  options.stderrSetup = c.err;

  const CliResult r = runCli(s.args(c.reportOnStdout), options);

  EXPECT_EQ(r.err, c.errText);
  switch (c.expect) {
    case Expect::Repaired:
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_TRUE(readFile(s.target) == expected.target) << "the target differs";
      EXPECT_TRUE(readFile(s.log) == expected.log) << "the saved log differs";
      if (c.out == StreamSetup::Usual) {
        EXPECT_EQ(r.out, expected.out);
      }
      break;
    case Expect::ReportLost:
      EXPECT_EQ(r.exitStatus, 2);  // not killed by SIGPIPE
      EXPECT_TRUE(readFile(s.target) == expected.target) << "the target differs";
      EXPECT_TRUE(readFile(s.log) == expected.log) << "the saved log differs";
      break;
    case Expect::Refused:
      EXPECT_EQ(r.exitStatus, 2);  // not killed by SIGPIPE
      EXPECT_EQ(readFile(s.target), kOldTarget);
      EXPECT_EQ(namesIn(s.dir.path()),
                (std::set<std::string>{"movie.ac3", "movie_fix.ac3", "silence"}));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, StandardStreamsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::test
