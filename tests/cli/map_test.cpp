// --map and --map-each: the damage map a run leaves as an SVG picture. Streams generated here,
// the built program run on them, and each picture read back with python3's XML parser: a
// well-formed document with one mark per stretch the log lists, each mark's title that
// stretch's log line. A map that cannot be written names its file and costs nothing of the
// repair.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int kFrame = 1536;  // 384 kbit/s at 48 kHz

// What python3's XML parser makes of an SVG file: "marks N" and each mark's title on a line,
// or the parser's complaint. Without python3 the test cannot judge the file, and fails.
Lines readMarks(const std::string& svg) {
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "root = E.parse(sys.argv[1]).getroot()\n"
      "ns = '{http://www.w3.org/2000/svg}'\n"
      "assert root.tag == ns + 'svg', root.tag\n"
      "marks = [r for r in root.iter(ns + 'rect') if r.get('class') == 'mark']\n"
      "print('marks', len(marks))\n"
      "for m in marks: print(m.find(ns + 'title').text)\n";
  const std::string command = "python3 -c \"$TOLVANE_MAP_SCRIPT\" '" + svg + "' 2>&1";
  ::setenv("TOLVANE_MAP_SCRIPT", script.c_str(), 1);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"cannot start python3"};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  Lines lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(output.substr(start, nl - start));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("python3 failed");
  return lines;
}

// "marks N" and the log's "Bad frame" lines: what a picture of that run must hold.
Lines expectedMarks(const Lines& log) {
  Lines bad;
  for (const std::string& line : log)
    if (line.rfind("Bad frame #", 0) == 0) bad.push_back(line);
  Lines expected = {"marks " + std::to_string(bad.size())};
  expected.insert(expected.end(), bad.begin(), bad.end());
  return expected;
}

Bytes preciseFrames(int first, int last) {
  Bytes out;
  for (int n = first; n <= last; ++n) {
    const Bytes f = makeFrame(HeaderFields{}, static_cast<std::uint32_t>(n));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x40;
  return b;
}

class MapTest : public ::testing::Test {
 protected:
  MapTest() {
    fs::create_directories(dir.path() / "lib" / "silence" / "48000" / "2.0");
    writeFile(dir.path() / "lib" / "silence" / "48000" / "sil384.dat",
              makeFrame(kFrame, 0x1C, 0x0ABCDEF0));
    writeFile(dir.path() / "lib" / "silence" / "48000" / "2.0" / "sil448.dat",
              makeFrame(HeaderFields{}, 777));
  }
  TempDir dir;
};

struct MapCase {
  const char* name;
  Bytes source;
  Lines options;
  std::size_t marks;
};

const MapCase kCases[] = {
    // Two cut frames under the default rules, and characters XML must escape in no line.
    {"DefaultRules",
     Stream()
         .frames(10, kFrame)
         .cutFrame(kFrame, 1056)
         .frames(10, kFrame)
         .cutFrame(kFrame, 700)
         .frames(5, kFrame)
         .data(),
     {},
     2},
    // A CRC error, a zeroed stretch and junk after the last frame: the lines carry their
    // times, and a stretch dropped at the end is a mark too.
    {"PreciseRules",
     preciseFrames(1, 5) + flipped(preciseFrames(6, 6), 900) + preciseFrames(7, 12) +
         Bytes(3 * 1792, 0) + preciseFrames(16, 20) + Bytes(300, 0),
     {"--precise"},
     3},
    {"Clean", Stream().frames(20, kFrame).data(), {}, 0},
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MapCaseTest : public MapTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapCaseTest, OneMarkPerStretchTitledWithItsLogLine) {
  const MapCase& c = GetParam();
  writeFile(dir.file("movie.ac3"), c.source);
  std::vector<std::string> args = {"--library", dir.file("lib"), "--map", dir.file("movie.svg")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dir.file("movie.ac3"));
  const CliResult r = runCli(args);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Lines marks = readMarks(dir.file("movie.svg"));
  EXPECT_EQ(marks, expectedMarks(r.outLines()));
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks[0], "marks " + std::to_string(c.marks));
}

INSTANTIATE_TEST_SUITE_P(Runs, MapCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapTest, TheMapChangesNothingElseOfTheRun) {
  writeFile(dir.file("movie.ac3"), Stream().frames(10, kFrame).cutFrame(kFrame, 1056).data());
  const CliResult plain = runCli({"--library", dir.file("lib"), "--log", dir.file("a.log"),
                                  dir.file("movie.ac3"), dir.file("a.ac3")});
  const CliResult mapped =
      runCli({"--library", dir.file("lib"), "--log", dir.file("b.log"), "--map", dir.file("b.svg"),
              dir.file("movie.ac3"), dir.file("b.ac3")});
  ASSERT_EQ(mapped.exitStatus, plain.exitStatus);
  EXPECT_EQ(mapped.out, plain.out);
  EXPECT_EQ(mapped.err, plain.err);
  EXPECT_TRUE(readFile(dir.file("a.ac3")) == readFile(dir.file("b.ac3")));
  EXPECT_TRUE(readFile(dir.file("a.log")) == readFile(dir.file("b.log")));
}

TEST_F(MapTest, AMapThatCannotBeWrittenNamesItsFileAndKeepsTheTarget) {
  const Bytes stream = Stream().frames(10, kFrame).cutFrame(kFrame, 1056).frames(5, kFrame).data();
  writeFile(dir.file("movie.ac3"), stream);
  runCli({"--library", dir.file("lib"), dir.file("movie.ac3"), dir.file("plain.ac3")});
  const std::string map = dir.file("no/such/folder/movie.svg");
  const CliResult r = runCli({"--library", dir.file("lib"), "--map", map, dir.file("movie.ac3")});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("tolvane-cli: " + map + ": "), std::string::npos) << r.err;
  // The target was in place before the picture was tried, and stays.
  EXPECT_TRUE(readFile(dir.file("movie_fix.ac3")) == readFile(dir.file("plain.ac3")));
  EXPECT_TRUE(readFile(dir.file("movie.ac3")) == stream);
  EXPECT_EQ(r.outLines().back(), "Finished.");
}

TEST_F(MapTest, AMapOverTheSourceTargetOrReportIsRefusedBeforeTheRun) {
  const Bytes stream = Stream().frames(10, kFrame).cutFrame(kFrame, 1056).data();
  writeFile(dir.file("movie.ac3"), stream);
  writeFile(dir.file("movie_fix.ac3"), Bytes{1, 2, 3});
  writeFile(dir.file("r.json"), Bytes{4, 5});
  for (const char* over : {"movie.ac3", "movie_fix.ac3", "r.json"}) {
    SCOPED_TRACE(over);
    const CliResult r =
        runCli({"--library", dir.file("lib"), "--yes", "--report", dir.file("r.json"), "--map",
                dir.file(over), dir.file("movie.ac3")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Map file is the"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(readFile(dir.file("movie.ac3")) == stream);
  EXPECT_TRUE(readFile(dir.file("movie_fix.ac3")) == (Bytes{1, 2, 3}));
  EXPECT_TRUE(readFile(dir.file("r.json")) == (Bytes{4, 5}));
}

TEST_F(MapTest, ARunThatNeverReadTheStreamLeavesNoMapAndSaysSo) {
  writeFile(dir.file("noise.ac3"), Bytes(30000, 0));
  const CliResult r =
      runCli({"--library", dir.file("lib"), "--map", dir.file("noise.svg"), dir.file("noise.ac3")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(fs::exists(dir.file("noise.svg")));
  EXPECT_NE(r.err.find(dir.file("noise.svg") + ": no damage map"), std::string::npos) << r.err;
}

// A map pictures its target, so a run that places none leaves none, and says why in words
// that are true of that run.
struct NoTargetCase {
  const char* name;
  Bytes source;
  Lines options;  // "DIR" stands for the test's folder
  bool targetExists;
  int exitStatus;
  std::string why;
};

void PrintTo(const NoTargetCase& c, std::ostream* os) { *os << c.name; }

const NoTargetCase kNoTargetCases[] = {
    // The default rules list five bad frames, then fail: the first has no frame to repeat.
    {"FirstFrameBadWithoutSilence",
     Stream()
         .cutFrame(kFrame, 1056)
         .frames(5, kFrame)
         .cutFrame(kFrame, 700)
         .frames(5, kFrame)
         .cutFrame(kFrame, 700)
         .frames(5, kFrame)
         .cutFrame(kFrame, 700)
         .frames(5, kFrame)
         .cutFrame(kFrame, 700)
         .frames(5, kFrame)
         .data(),
     {"--mode", "previous", "--library", "DIR/empty"},
     false,
     1,
     "no damage map, the run placed no target"},
    // The whole stream read, then the target could not be made.
    {"TargetCannotBeMade",
     Stream().frames(10, kFrame).cutFrame(kFrame, 1056).frames(5, kFrame).data(),
     {"--library", "DIR/lib", "DIR/movie.ac3", "DIR/no/such/folder/movie_fix.ac3"},
     false,
     2,
     "no damage map, the run placed no target"},
    {"ReplaceDeclined",
     Stream().frames(10, kFrame).cutFrame(kFrame, 1056).frames(5, kFrame).data(),
     {"--library", "DIR/lib"},
     true,
     1,
     "no damage map, the run ended before it read the stream"},
};

class MapNoTargetTest : public MapTest, public ::testing::WithParamInterface<NoTargetCase> {};

TEST_P(MapNoTargetTest, LeavesNoMapAndSaysWhyTruly) {
  const NoTargetCase& c = GetParam();
  writeFile(dir.file("movie.ac3"), c.source);
  fs::create_directories(dir.path() / "empty");
  if (c.targetExists) writeFile(dir.file("movie_fix.ac3"), Bytes{1, 2, 3});
  std::vector<std::string> args = {"--map", dir.file("movie.svg")};
  bool targetGiven = false;
  for (std::string o : c.options) {
    if (o.rfind("DIR/", 0) == 0) o = dir.file(o.substr(4));
    targetGiven = targetGiven || o == dir.file("movie.ac3");
    args.push_back(o);
  }
  if (!targetGiven) args.push_back(dir.file("movie.ac3"));

  const CliResult r = runCli(args);

  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("movie.svg")));
  const std::string notice = "tolvane-cli: " + dir.file("movie.svg") + ": " + c.why + "\n";
  EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, MapNoTargetTest, ::testing::ValuesIn(kNoTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapTest, ABatchLeavesAMapBesideEachLog) {
  fs::create_directories(dir.path() / "in");
  writeFile(dir.path() / "in" / "one.ac3",
            Stream().frames(10, kFrame).cutFrame(kFrame, 1056).frames(5, kFrame).data());
  writeFile(dir.path() / "in" / "two.ac3",
            Stream().frames(3, kFrame).cutFrame(kFrame, 700).frames(3, kFrame).data());
  const CliResult r = runCli({"--library", dir.file("lib"), "--out-dir", dir.file("out"),
                              "--log-each", "--map-each", "--jobs", "2", dir.file("in")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  for (const std::string name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const fs::path log = dir.path() / "out" / (name + "_fix.log");
    const fs::path svg = dir.path() / "out" / (name + "_fix.svg");
    ASSERT_TRUE(fs::exists(log));
    const Bytes logBytes = readFile(log);
    Lines logLines;
    std::string text(logBytes.begin(), logBytes.end());
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find("\r\n", start)) != std::string::npos; start = nl + 2)
      logLines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(readMarks(svg.string()), expectedMarks(logLines));
  }
}

TEST(MapUsageTest, EachFormBelongsToItsKindOfRun) {
  struct Case {
    Lines args;
    const char* message;
  };
  const Case cases[] = {
      {{"--map-each", "a.ac3"}, "--map-each and --jobs need --out-dir"},
      {{"--out-dir", "out", "--map", "m.svg", "a.ac3"}, "with --out-dir use --map-each"},
      {{"--map", "", "a.ac3"}, "--map needs a file name"},
      {{"--map", "-", "a.ac3"}, "--map needs a file name"},
  };
  for (const Case& c : cases) {
    const CliResult r = runCli(c.args);
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tolvane::test
