// --report: the JSON document a run writes for programs. Streams generated here, the built
// program run on them, and each report held to the committed schema and to the run's own
// log: the same lines, the same stretches, and totals that add up to the log's.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_report.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/prerequisite.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Lines = std::vector<std::string>;

constexpr int kFrame = 1536;  // 384 kbit/s at 48 kHz

std::string sourceDir() {
  const char* dir = std::getenv("TOLVANE_SOURCE_DIR");
  return dir != nullptr ? dir : TOLVANE_SOURCE_DIR_PATH;
}

// Runs the committed validator on report files: "" when they are valid, else what it said.
// A missing python3-jsonschema skips, except under CI=true, where the validator fails.
std::string schemaErrors(const std::vector<std::string>& reports) {
  std::string command = "python3 '" + sourceDir() + "/tests/cli/validate_report.py' '" +
                        sourceDir() + "/docs/report.schema.json'";
  for (const std::string& r : reports) command += " '" + r + "'";
  command += " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot start python3";
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skip";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return output.empty() ? "validator failed" : output;
}

json readJson(const std::string& path) {
  const Bytes bytes = readFile(path);
  return json::parse(bytes.begin(), bytes.end());
}

// The number a log line "<prefix><number>" gives, or -1 when there is no such line.
long long logged(const Lines& log, const std::string& prefix) {
  for (const std::string& line : log)
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  return -1;
}

// The report's stretches say what the log says: each "Bad frame #" line in order (under the
// precise rules with the time the report gives its start), the sum, the added frames (which
// the default rules count without accidental stretches) and the damaged time.
void expectStretchesAddUpToTheLog(const json& source, bool precise) {
  const Lines log = source["log"].get<Lines>();
  Lines listed;
  long long inSum = 0;
  long long added = 0;
  long long written = 0;
  for (const json& s : source["stretches"]) {
    for (long long i = 0; i < s["frame_numbers"].get<long long>(); ++i) {
      const std::string number =
          "Bad frame #" + std::to_string(s["first_frame"].get<long long>() + i);
      const std::string address = std::to_string(s["address"].get<long long>());
      listed.push_back(precise ? number + " at " + s["start"]["time"].get<std::string>() +
                                     ", address " + address
                               : number + " at address " + address);
    }
    if (s["in_sum"].get<bool>()) ++inSum;
    if (precise || !s["accidental"].get<bool>())
      added += s["frames_written"].get<long long>() - s["frame_numbers"].get<long long>();
    written += s["frames_written"].get<long long>();
  }
  Lines badLines;
  for (const std::string& line : log) {
    if (line.rfind("Bad frame #", 0) != 0) continue;
    // The precise rules say more after the address; the report's own fields say it.
    const std::size_t address = line.find("address ");
    badLines.push_back(line.substr(0, line.find(',', address)));
  }
  EXPECT_EQ(badLines, listed);
  const auto damagedLine = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Damaged time: ", 0) == 0;
  });
  const bool repaired = std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Added frames: ", 0) == 0;
  });
  if (precise && repaired) {
    ASSERT_NE(damagedLine, log.end());
    EXPECT_EQ(damagedLine->substr(0, damagedLine->find(" (")),
              "Damaged time: " + source["totals"]["damaged"]["time"].get<std::string>() + " of " +
                  source["totals"]["duration"]["time"].get<std::string>());
  } else {
    EXPECT_EQ(damagedLine, log.end()) << "the default rules' log has no such line";
  }
  const long long sum = logged(log, "Sum of the bad frames:");
  if (sum >= 0) {
    EXPECT_EQ(source["totals"]["stretches"].get<long long>(), sum);
  }
  EXPECT_EQ(source["totals"]["stretches"].get<long long>(), inSum);
  EXPECT_EQ(source["totals"]["frames_replaced"].get<long long>(), written);
  const long long addedLine = logged(log, "Added frames: ");
  if (addedLine >= 0) {
    EXPECT_EQ(added, addedLine);
  }
}

// A precise stream: 48 kHz, 448 kbit/s stereo frames whose CRC words check.
Bytes preciseFrames(int first, int last) {
  Bytes out;
  for (int n = first; n <= last; ++n) {
    const Bytes f = makeFrame(HeaderFields{}, static_cast<std::uint32_t>(n));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes withFlippedByte(Bytes b, std::size_t at) {
  b[at] ^= 0x40;
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ReportCase {
  const char* name;
  bool sourceExists;
  Bytes source;
  Lines options;
  int exitStatus;
  const char* outcome;
  int stretches;  // entries of the report's list
  bool hasFormat;
};

// E-AC-3 slots of two blocks (512 samples at 44.1 kHz), the sixth failing its CRC: the log and
// the report must count time in slots, not in AC-3 frames.
Bytes eac3TwoBlockStream() {
  const Eac3Fields stereo = eac3Fields(1, 1, 2, 0);
  Bytes out;
  for (std::uint32_t n = 0; n < 10; ++n) {
    Bytes slot = makeEac3Slot({stereo}, {400}, 100 + n);
    if (n == 5) slot[200] ^= 0x40;
    out = out + slot;
  }
  return out;
}

// 20 frames, frame 21 cut to 1,056 bytes, 20 frames: one stretch, two frames in its place.
Bytes damagedStream() {
  return Stream().frames(20, kFrame).cutFrame(kFrame, 1056).frames(20, kFrame).data();
}

const ReportCase kCases[] = {
    {"DamagedWithSilence", true, damagedStream(), {}, 0, "finished", 1, true},
    // An accidental stretch, a frame cut short at the end and the last byte's frame.
    {"SeveralKindsWithThePreviousFrame",
     true,
     Stream()
         .frames(5, kFrame)
         .cutFrame(kFrame, 1000)
         .frames(5, kFrame)
         .cutFrame(kFrame, 700)
         .data(),
     {"--mode", "previous"},
     0,
     "finished",
     2,
     true},
    {"PendingFragmentsAndSavedLog",
     true,
     Stream()
         .frames(20, kFrame)
         .cutFrame(kFrame, 1056)
         .frames(3, kFrame)
         .bytes(Bytes{0x0B, 0x77})
         .junk(1000)
         .bytes(Bytes{0x0B, 0x77})
         .junk(1000)
         .bytes(Bytes{0x0B, 0x77})
         .junk(1000)
         .data(),
     {"--log", "LOG"},
     0,
     "finished",
     3,
     true},
    {"PreciseCrcErrorAndJunkAtTheEnd",
     true,
     preciseFrames(1, 5) + withFlippedByte(preciseFrames(6, 6), 900) + preciseFrames(7, 12) +
         Bytes(300, 0),
     {"--precise"},
     0,
     "finished",
     2,
     true},
    {"PreciseEac3TwoBlocks", true, eac3TwoBlockStream(), {"--precise"}, 0, "finished", 1, true},
    {"Clean", true, Stream().frames(20, kFrame).data(), {}, 0, "nothing to repair", 0, true},
    {"MissingSource", false, {}, {}, 1, "stopped by check", 0, false},
    {"NoAudio", true, Stream().junk(30000, 0x00).data(), {}, 1, "stopped on data", 0, false},
    {"EmptySource", true, {}, {}, 2, "input/output failure", 0, false},
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportCaseTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  ReportCaseTest() {
    fs::create_directories(dir.path() / "lib" / "silence" / "48000" / "2.0");
    writeFile(dir.path() / "lib" / "silence" / "48000" / "sil384.dat",
              makeFrame(kFrame, 0x1C, 0x0ABCDEF0));
    writeFile(dir.path() / "lib" / "silence" / "48000" / "2.0" / "sil448.dat",
              ::tolvane::test::makeFrame(HeaderFields{}, 777));
  }
  TempDir dir;
};

TEST_P(ReportCaseTest, ReportMatchesTheRunAndTheSchema) {
  const ReportCase& c = GetParam();
  const std::string source = dir.file("movie.ac3");
  const std::string report = dir.file("report.json");
  if (c.sourceExists) writeFile(source, c.source);
  std::vector<std::string> args = {"--library", dir.file("lib"), "--report", report};
  for (const std::string& o : c.options) args.push_back(o == "LOG" ? dir.file("movie_fix.log") : o);
  args.push_back(source);

  const CliResult r = runCli(args);
  ASSERT_EQ(r.exitStatus, c.exitStatus) << r.err;
  const json doc = readJson(report);
  EXPECT_EQ(doc["tool"]["name"], "tolvane-cli");
  ASSERT_EQ(doc["sources"].size(), 1u);
  const json& s = doc["sources"][0];
  EXPECT_EQ(s["path"], source);
  EXPECT_EQ(s["exit_status"].get<int>(), c.exitStatus);
  EXPECT_EQ(s["outcome"], c.outcome);
  EXPECT_EQ(s["kind"], "raw");
  EXPECT_EQ(s["stretches"].size(), static_cast<std::size_t>(c.stretches));
  EXPECT_EQ(s["format"].is_object(), c.hasFormat);
  if (c.sourceExists) {
    EXPECT_EQ(s["size"].get<std::size_t>(), c.source.size());
  }
  if (!c.sourceExists) {
    EXPECT_TRUE(s["size"].is_null());
  }
  // The log in the report is the one standard output carried.
  EXPECT_EQ(s["log"].get<Lines>(), r.outLines());
  const bool targetWritten = fs::exists(dir.file("movie_fix.ac3"));
  EXPECT_EQ(s["target"].is_string(), targetWritten);
  EXPECT_EQ(s["log_file"].is_string(), fs::exists(dir.file("movie_fix.log")));
  expectStretchesAddUpToTheLog(
      s, std::find(c.options.begin(), c.options.end(), "--precise") != c.options.end());

  const std::string errors = schemaErrors({report});
  REQUIRE_PREREQUISITE(errors != "skip", "python3-jsonschema");
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ReportTest : public ReportCaseTest {};

TEST_F(ReportTest, FormatAndTimePositionsOfAStretch) {
  writeFile(dir.file("movie.ac3"), damagedStream());
  const CliResult r =
      runCli({"--library", dir.file("lib"), "--report", dir.file("r.json"), dir.file("movie.ac3")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const json s = readJson(dir.file("r.json"))["sources"][0];
  EXPECT_EQ(s["format"], json::parse(R"({"codec": "AC-3", "frame_length": 1536,
      "bitrate_kbps": 384, "sample_rate": 48000, "layout": null})"));
  // Frame 21 starts after 20 frames of 32 ms; its two frames last 64 ms.
  EXPECT_EQ(s["stretches"][0], json::parse(R"({"first_frame": 21, "frame_numbers": 1,
      "address": 30720, "length": 1056, "reason": "no sync word", "frames_written": 2,
      "counted_by": "bytes", "in_sum": true, "accidental": false, "dropped": false,
      "start": {"seconds": 0.64, "time": "00:00:00.640"},
      "end": {"seconds": 0.704, "time": "00:00:00.704"}})"));
  EXPECT_EQ(s["totals"], json::parse(R"({"stretches": 1, "frames_replaced": 2, "frames_added": 1,
      "damaged_bytes": 1056, "percent_of_file": 1.6897081413210446,
      "damaged": {"seconds": 0.064, "time": "00:00:00.064"},
      "duration": {"seconds": 1.344, "time": "00:00:01.344"}})"));
}

TEST_F(ReportTest, LaterStretchesSitAfterTheFramesPutInPlaceOfEarlierOnes) {
  // Two cut frames, each becoming two frames: the second one's place moves by one frame.
  writeFile(dir.file("movie.ac3"), Stream()
                                       .frames(10, kFrame)
                                       .cutFrame(kFrame, 1056)
                                       .frames(10, kFrame)
                                       .cutFrame(kFrame, 1056)
                                       .frames(10, kFrame)
                                       .data());
  const CliResult r =
      runCli({"--library", dir.file("lib"), "--report", dir.file("r.json"), dir.file("movie.ac3")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const json st = readJson(dir.file("r.json"))["sources"][0]["stretches"];
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]["start"]["time"], "00:00:00.320");  // after frames 1 to 10
  EXPECT_EQ(st[1]["first_frame"], 22);
  EXPECT_EQ(st[1]["start"]["time"], "00:00:00.704");  // 21 frames, then the two put in
}

TEST_F(ReportTest, OnStandardOutputTheReportIsAllThereIs) {
  writeFile(dir.file("movie.ac3"), damagedStream());
  const CliResult plain = runCli({"--library", dir.file("lib"), "--log", dir.file("a.log"),
                                  dir.file("movie.ac3"), dir.file("a.ac3")});
  const CliResult reported = runCli({"--library", dir.file("lib"), "--log", dir.file("b.log"),
                                     "--report", "-", dir.file("movie.ac3"), dir.file("b.ac3")});
  ASSERT_EQ(reported.exitStatus, 0) << reported.err;
  const json doc = json::parse(reported.out);  // throws on anything but one document
  EXPECT_EQ(doc["sources"][0]["log"].get<Lines>(), plain.outLines());
  EXPECT_EQ(reported.err, plain.err);
  // The report changes nothing else: the same target and the same saved log.
  EXPECT_TRUE(readFile(dir.file("a.ac3")) == readFile(dir.file("b.ac3")));
  EXPECT_TRUE(readFile(dir.file("a.log")) == readFile(dir.file("b.log")));
}

TEST_F(ReportTest, AReportOverTheSourceOrTheTargetIsRefusedBeforeTheRun) {
  const Bytes stream = damagedStream();
  writeFile(dir.file("movie.ac3"), stream);
  for (const char* over : {"movie.ac3", "movie_fix.ac3"}) {
    SCOPED_TRACE(over);
    if (std::string(over) == "movie_fix.ac3") writeFile(dir.file(over), Bytes{1, 2, 3});
    const CliResult r = runCli(
        {"--library", dir.file("lib"), "--yes", "--report", dir.file(over), dir.file("movie.ac3")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Report file is the"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(readFile(dir.file("movie.ac3")) == stream);
  EXPECT_TRUE(readFile(dir.file("movie_fix.ac3")) == (Bytes{1, 2, 3}));
}

// A run with more stretches than the report keeps in memory: the rest go on to a file and are
// written out from there, in the document's own layout, on standard output as to a file.
TEST_F(ReportTest, ALongRunsStretchesAreWrittenOutWhole) {
  constexpr int kStretches = 4500;
  Stream stream;
  for (int i = 0; i < kStretches; ++i) stream.frames(1, kFrame).cutFrame(kFrame, 1056);
  writeFile(dir.file("movie.ac3"), stream.data());
  const std::string report = dir.file("r.json");
  const CliResult r = runCli({"--library", dir.file("lib"), "--yes", "--report", report,
                              dir.file("movie.ac3"), dir.file("a.ac3")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  fs::remove(dir.file("a.ac3"));  // else the second run's notices hold the question
  const CliResult onStdout = runCli({"--library", dir.file("lib"), "--yes", "--report", "-",
                                     dir.file("movie.ac3"), dir.file("a.ac3")});
  ASSERT_EQ(onStdout.exitStatus, 0) << onStdout.err;

  const Bytes bytes = readFile(report);
  const std::string text(bytes.begin(), bytes.end());
  // Not EXPECT_EQ: GoogleTest's difference of two texts this long would take minutes.
  EXPECT_TRUE(onStdout.out == text) << "standard output's report differs from the file's";
  // Laid out as the whole document would be.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(text == document.dump(2) + "\n") << "the layout differs from one document's";
  const json s = json::parse(text)["sources"][0];
  ASSERT_EQ(s["stretches"].size(), static_cast<std::size_t>(kStretches));
  EXPECT_EQ(s["log"].get<Lines>(), r.outLines());
  EXPECT_EQ(s["stretches"][kStretches - 1]["first_frame"], 2 * kStretches);
  EXPECT_EQ(s["totals"]["stretches"], kStretches);
  expectStretchesAddUpToTheLog(s, false);
  const std::string errors = schemaErrors({report});
  REQUIRE_PREREQUISITE(errors != "skip", "python3-jsonschema");
  EXPECT_EQ(errors, "");
}

// Names a report or a map cannot take, found before the run rather than after it: a folder
// (which would fail only once the run was spent), and standard output under two names (the
// report written over the saved log). "DIR" stands for the test's folder.
struct RefusalCase {
  const char* name;
  Lines options;
  std::string notice;  // standard error, whole
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusalCases[] = {
    {"ReportIsAFolder",
     {"--report", "DIR/folder", "movie.ac3"},
     "tolvane-cli: DIR/folder: Report file is a folder. Choose a file to write\n"},
    {"ReportNamesAFolder",
     {"--report", "DIR/new/", "movie.ac3"},
     "tolvane-cli: DIR/new/: Report file is a folder. Choose a file to write\n"},
    {"MapIsAFolder",
     {"--map", "DIR/folder", "movie.ac3"},
     "tolvane-cli: DIR/folder: Map file is a folder. Choose a file to write\n"},
    {"BatchReportIsAFolder",
     {"--report", "DIR/folder", "--out-dir", "DIR/out", "movie.ac3"},
     "tolvane-cli: DIR/folder: Report file is a folder. Choose a file to write\n"},
    {"BatchReportIsASource",
     {"--report", "DIR/movie.ac3", "--out-dir", "DIR/out", "movie.ac3"},
     "tolvane-cli: DIR/movie.ac3: Report file is a source of this batch. Choose another report "
     "file\n"},
    {"ReportOnStandardOutputLogThere",
     {"--report", "-", "--log", "/dev/stdout", "movie.ac3"},
     "tolvane-cli: Report file is the log file (both standard output). Choose another report "
     "file\n"},
    {"ReportOnStandardOutputLogThereByNumber",
     {"--report", "-", "--log", "/proc/self/fd/1", "movie.ac3"},
     "tolvane-cli: Report file is the log file (both standard output). Choose another report "
     "file\n"},
    {"ReportOnStandardOutputMapThere",
     {"--report", "-", "--map", "/dev/stdout", "movie.ac3"},
     "tolvane-cli: Map file is the report file (both standard output). Choose another map "
     "file\n"},
};

class ReportRefusalTest : public ::testing::TestWithParam<RefusalCase> {
 protected:
  TempDir dir;
};

TEST_P(ReportRefusalTest, IsRefusedBeforeTheRunNamingTheFile) {
  const RefusalCase& c = GetParam();
  const Bytes stream = damagedStream();
  writeFile(dir.file("movie.ac3"), stream);
  fs::create_directories(dir.path() / "folder");
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;)
      text.replace(at, 3, dir.path().string());
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& o : c.options) args.push_back(o == "movie.ac3" ? dir.file(o) : expand(o));

  const CliResult r = runCli(args);

  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, expand(c.notice));
  EXPECT_EQ(r.out, "") << "the run went ahead";
  EXPECT_FALSE(fs::exists(dir.file("movie_fix.ac3")));
  EXPECT_FALSE(fs::exists(dir.file("out")));
  EXPECT_TRUE(readFile(dir.file("movie.ac3")) == stream);
}

INSTANTIATE_TEST_SUITE_P(Names, ReportRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTest, AReportThatCannotBeWrittenFailsTheRunAndNamesTheFile) {
  writeFile(dir.file("movie.ac3"), damagedStream());
  const std::string report = dir.file("no/such/folder/r.json");
  const CliResult r =
      runCli({"--library", dir.file("lib"), "--report", report, dir.file("movie.ac3")});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("tolvane-cli: " + report + ": "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir.file("movie_fix.ac3"))) << "the repair itself stands";
  // Nothing half-written is left beside it either.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".r.json"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::test
