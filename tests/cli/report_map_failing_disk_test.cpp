// A disk that fails while the report or the damage map is written, after the run has placed
// its target: the opening, a write, the closing or the placing of the file fails. Each must
// name the file on standard error and end with exit status 2, leave the target the run
// placed, a report or map that was there before as it was, and no half-written file beside it.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/terminal_run.h"
#include "engine/io/file_system.h"
#include "tests/cli/captured_streams.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/engine_harness.h"
#include "tests/support/failing_file_system.h"

namespace tolvane::cli {
namespace {

using test::Bytes;
using test::FailingFileSystem;
using test::Stream;
using Op = FailingFileSystem::Op;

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
  test::CapturedRun result;
  {
    const engine::ScopedFileSystem seam(disk);
    result = test::runCapturingStreams([&] { return runInTerminal(request); }, streams.path());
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

// With every track at once each track has a map of its own, and none is placed before every
// one is whole: the second map's write failing leaves no map at all, the targets the run placed
// and nothing half-written, and names the map. A placing that fails leaves the maps placed
// before it, each whole, and names the one that failed.
TEST(TrackMapsFailingDiskTest, NoMapIsPlacedBeforeEveryOneIsWhole) {
  struct Case {
    const char* name;
    Op op;
    std::set<std::string> maps;  // the maps left
  };
  const Case cases[] = {
      {"SecondMapWriteFails", Op::Write, {}},
      {"SecondMapCannotBePlaced", Op::Place, {"m.1.svg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::TempDir streams;
    const Bytes silence = test::makeFrame(test::HeaderFields{}, 777);
    for (const auto& folder : {dir.path() / "lib" / "silence" / "48000",
                               dir.path() / "lib" / "silence" / "48000" / "2.0"}) {
      std::filesystem::create_directories(folder);
      test::writeFile(folder / "sil448.dat", silence);
    }
    std::vector<test::TsTrack> tracks(2);
    for (std::size_t t = 0; t < 2; ++t) {
      tracks[t].pid = 0x100 + static_cast<int>(t);
      for (std::uint32_t i = 0; i < 40; ++i)
        tracks[t].frames.push_back(
            test::makeFrame(test::HeaderFields{}, static_cast<std::uint32_t>(1000 + 4000 * t) + i));
    }
    std::vector<test::Piece> kept;
    for (const test::Piece& p : test::transportStreamPackets(tracks))
      if (!(p.unitStart && p.track >= 0 && p.pes == 10)) kept.push_back(p);
    const Bytes source = test::joinPieces(kept);
    test::writeFile(dir.file("movie.ts"), source);

    TerminalRunRequest request;
    request.options.library = dir.file("lib");
    request.options.track = engine::kAllTracks;
    request.inputs.sourcePath = dir.file("movie.ts");
    request.inputs.targetPath = dir.file("movie_fix.ac3");
    request.mapPath = dir.file("m.svg");
    FailingFileSystem disk;
    disk.fail(c.op, 1, EIO, "m.2.svg");
    test::CapturedRun result;
    {
      const engine::ScopedFileSystem seam(disk);
      result = test::runCapturingStreams([&] { return runInTerminal(request); }, streams.path());
    }

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "tolvane-cli: " + dir.file("m.2.svg") + ": I/O error 23.\n");
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    std::set<std::string> expected = {"lib", "movie.ts", "movie_fix.1.ac3", "movie_fix.2.ac3"};
    expected.insert(c.maps.begin(), c.maps.end());
    EXPECT_EQ(names, expected) << "a map was placed beside a missing one, or left half-written";
    EXPECT_TRUE(test::readFile(dir.file("movie.ts")) == source);
  }
}

}  // namespace
}  // namespace tolvane::cli
