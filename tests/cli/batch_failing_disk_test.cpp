// A disk that fails under the batch's own files: the output folder or the batch's private
// folder cannot be made, a run's notice file cannot be created, or the batch's report cannot
// be opened, written, closed or placed. Each must name the file on standard error and end with
// exit status 2, run what it still can, keep a report that was there before unless it wrote a
// whole new one, and leave neither a half-written file nor its private folder behind. The
// runs themselves are other processes, whose files this file system does not see; their own
// failing disks are the single run's tables.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/batch_run.h"
#include "engine/io/file_system.h"
#include "tests/cli/captured_streams.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"

namespace tolvane::cli {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::FailingFileSystem;
using test::Stream;
using Op = FailingFileSystem::Op;

constexpr std::size_t kRepairedBytes = 202U * 1536;

struct BatchDiskCase {
  const char* name;
  const char* pathPart;  // of the folder or file whose call fails
  Op op;
  int err;
  // What standard error says after "tolvane-cli: ", with {dir} for the test's folder and
  // {private} for the batch's private folder, whose name is drawn at random.
  const char* notice;
  bool firstRun;   // a.ac3's run ran and placed its target
  bool secondRun;  // b.ac3's
  // The outcome the report gives a.ac3; null: no report was written, the earlier one stays.
  const char* firstOutcome;
};

const BatchDiskCase kCases[] = {
    {"OutputFolderCannotBeMade", "/fixed", Op::MakeFolder, ENOSPC,
     "{dir}/fixed/all: No space left on device.", false, false, nullptr},
    {"PrivateFolderCannotBeMade", "tolvane-batch", Op::MakeFolder, EACCES,
     "{dir}/tmp/tolvane-batch.XXXXXX: Permission denied.", false, false, nullptr},
    {"RunsNoticeFileCannotBeCreated", "0.err", Op::Open, ENOSPC,
     "{dir}/in/a.ac3: {private}/0.err: Disk full.", false, true, "input/output failure"},
    {"ReportCannotBeCreated", "batch.json", Op::Open, ENOSPC, "{dir}/batch.json: Disk full.", true,
     true, nullptr},
    {"ReportWriteFails", "batch.json", Op::Write, EIO, "{dir}/batch.json: I/O error 23.", true,
     true, nullptr},
    {"ReportCloseFails", "batch.json", Op::Close, EIO, "{dir}/batch.json: I/O error 23.", true,
     true, nullptr},
    {"ReportCannotBePlaced", "batch.json", Op::Place, EIO, "{dir}/batch.json: I/O error 23.", true,
     true, nullptr},
};

void PrintTo(const BatchDiskCase& c, std::ostream* os) { *os << c.name; }

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
  for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), by);
  return text;
}

// The batch looks for its private folder in TMPDIR; the test gives it one of its own.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& folder) {
    if (const char* was = std::getenv("TMPDIR")) previous_ = was;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> previous_;
};

class BatchFailingDiskTest : public ::testing::TestWithParam<BatchDiskCase> {};

TEST_P(BatchFailingDiskTest, NamesTheFileRunsWhatItCanAndLeavesNothingBehind) {
  const BatchDiskCase& c = GetParam();
  test::TempDir dir;
  test::TempDir streams;
  test::plantSilence(dir.path() / "lib", 48000, 384, test::silenceFrame(1536));
  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "tmp");
  const Bytes source = Stream().frames(100, 1536).cutFrame(1536, 1056).frames(100, 1536).data();
  test::writeFile(dir.path() / "in" / "a.ac3", source);
  test::writeFile(dir.path() / "in" / "b.ac3", source);
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  test::writeFile(dir.file("batch.json"), earlier);

  BatchRequest request;
  request.options.library = dir.file("lib");
  request.sources = {(dir.path() / "in" / "a.ac3").string(),
                     (dir.path() / "in" / "b.ac3").string()};
  request.outDir = (dir.path() / "fixed" / "all").string();
  request.reportPath = dir.file("batch.json");
  request.program = test::cliPath();
  FailingFileSystem disk;
  disk.fail(c.op, 1, c.err, c.pathPart);
  test::CapturedRun result;
  {
    const ScopedTmpdir tmp(dir.file("tmp"));
    const engine::ScopedFileSystem seam(disk);
    result = test::runCapturingStreams([&] { return runBatch(request); }, streams.path());
  }

  EXPECT_EQ(result.status, 2) << result.err;
  // The private folder's name is drawn at random: it is read from the notice where it shows.
  std::string expected =
      replaced("tolvane-cli: " + std::string(c.notice) + "\n", "{dir}", dir.path().string());
  const std::string privatePrefix = dir.file("tmp") + "/tolvane-batch.";
  if (expected.find("{private}") != std::string::npos) {
    const std::size_t at = result.err.find(privatePrefix);
    ASSERT_NE(at, std::string::npos) << result.err;
    expected = replaced(expected, "{private}", result.err.substr(at, privatePrefix.size() + 6));
  }
  EXPECT_EQ(result.err, expected);

  const fs::path out = dir.path() / "fixed" / "all";
  const auto placed = [&](const char* name) {
    return fs::exists(out / name) && test::readFile(out / name).size() == kRepairedBytes;
  };
  EXPECT_EQ(placed("a_fix.ac3"), c.firstRun);
  EXPECT_EQ(placed("b_fix.ac3"), c.secondRun);
  if (c.firstOutcome == nullptr) {
    EXPECT_TRUE(test::readFile(dir.file("batch.json")) == earlier) << "the earlier report was lost";
  } else {
    const Bytes text = test::readFile(dir.file("batch.json"));
    const nlohmann::json report = nlohmann::json::parse(text.begin(), text.end());
    EXPECT_EQ(report.at("sources").at(0).at("outcome"), c.firstOutcome);
    EXPECT_EQ(report.at("sources").at(0).at("exit_status"), 2);
    EXPECT_EQ(report.at("sources").at(1).at("outcome"), "finished");
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  std::set<std::string> expectedNames = {"batch.json", "in", "lib", "tmp"};
  if (fs::exists(dir.path() / "fixed")) expectedNames.insert("fixed");
  EXPECT_EQ(names, expectedNames) << "a half-written file was left";
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp")) << "the private folder was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchFailingDiskTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::cli
