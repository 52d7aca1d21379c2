// Batch runs (--out-dir): a folder tree with good, damaged, unreadable and non-AC-3 files,
// repaired a file at a time and four at a time with the same targets, logs and report; names
// that collide; targets that are the batch's own sources; existing targets with and without
// --yes; the exit status of a batch; and an interrupt in the middle, by each signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_runner.h"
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

Bytes damaged(int before, int cut, int after) {
  return Stream().frames(before, kFrame).cutFrame(kFrame, cut).frames(after, kFrame).data();
}

json readJson(const fs::path& path) {
  const Bytes bytes = readFile(path);
  return json::parse(bytes.begin(), bytes.end());
}

// Every file below root, by its path relative to root, with its bytes.
std::map<std::string, Bytes> tree(const fs::path& root) {
  std::map<std::string, Bytes> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = readFile(e.path());
  }
  return files;
}

Lines lines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The per-file lines a batch printed before its summary, in the order they came.
Lines resultLines(const std::string& out) {
  Lines all = lines(out);
  const auto blank = std::find(all.begin(), all.end(), "");
  return Lines(all.begin(), blank);
}

class BatchTest : public ::testing::Test {
 protected:
  BatchTest() {
    library = dir.file("lib");
    fs::create_directories(fs::path(library) / "silence" / "48000");
    writeFile(fs::path(library) / "silence" / "48000" / "sil384.dat",
              makeFrame(kFrame, 0x1C, 0x0ABCDEF0));
  }

  // A folder tree of every kind of file a batch meets, below root/in.
  void plantTree(const fs::path& root) {
    fs::create_directories(root / "in" / "a");
    fs::create_directories(root / "in" / "b");
    writeFile(root / "in" / "good.ac3", Stream().frames(20, kFrame).data());
    writeFile(root / "in" / "a" / "movie.ac3", damaged(20, 1056, 20));
    writeFile(root / "in" / "b" / "movie.ac3", damaged(10, 500, 30));
    writeFile(root / "in" / "b" / "notes.txt", Bytes(5000, 'x'));
    writeFile(root / "in" / "locked.ac3", damaged(5, 1056, 5));
    // Readable by nobody but its owner; the batch runs as another user when the tests
    // run as root.
    for (const auto& e : fs::recursive_directory_iterator(root))
      fs::permissions(e.path(), fs::perms::all);
    fs::permissions(root, fs::perms::all);
    fs::permissions(root / "in" / "locked.ac3", fs::perms::none);
  }

  CliResult batch(const fs::path& root, std::vector<std::string> options) {
    std::vector<std::string> args = {"--library", library};
    args.insert(args.end(), options.begin(), options.end());
    CliOptions o = inFolder(root.string());
    o.unprivileged = true;
    return runCli(args, o);
  }

  TempDir dir;
  std::string library;
};

TEST_F(BatchTest, OneAtATimeAndFourAtATimeGiveTheSameTargetsLogsAndReport) {
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(library, fs::perms::all);
  fs::permissions(fs::path(library) / "silence", fs::perms::all);
  fs::permissions(fs::path(library) / "silence" / "48000", fs::perms::all);
  const fs::path one = dir.path() / "one";
  const fs::path four = dir.path() / "four";
  plantTree(one);
  plantTree(four);
  const std::vector<std::string> options = {"--log-each", "--report", "report.json",
                                            "--out-dir",  "out",      "in"};
  std::vector<std::string> withOne = {"--jobs", "1"};
  withOne.insert(withOne.end(), options.begin(), options.end());
  std::vector<std::string> withFour = {"--jobs", "4"};
  withFour.insert(withFour.end(), options.begin(), options.end());
  const CliResult r1 = batch(one, withOne);
  const CliResult r4 = batch(four, withFour);

  // The unreadable file is the worst of the runs.
  EXPECT_EQ(r1.exitStatus, 2) << r1.err;
  EXPECT_EQ(r4.exitStatus, 2) << r4.err;
  const auto targets = tree(one / "out");
  EXPECT_EQ(targets, tree(four / "out"));
  // Same file names in two folders keep their folders; a clean source and the unreadable
  // one write nothing, and the text file is left alone.
  std::set<std::string> names;
  for (const auto& [name, bytes] : targets) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a/movie_fix.ac3", "a/movie_fix.log", "b/movie_fix.ac3",
                                          "b/movie_fix.log"}));

  // Each target is what a run of its own makes.
  writeFile(dir.file("single.ac3"), damaged(10, 500, 30));
  ASSERT_EQ(runCli({"--library", library, dir.file("single.ac3")}).exitStatus, 0);
  EXPECT_TRUE(targets.at("b/movie_fix.ac3") == readFile(dir.file("single_fix.ac3")));

  // The per-file lines come as the runs end; the set of them does not depend on the order.
  Lines l1 = resultLines(r1.out);
  Lines l4 = resultLines(r4.out);
  std::sort(l1.begin(), l1.end());
  std::sort(l4.begin(), l4.end());
  EXPECT_EQ(l1, l4);
  EXPECT_EQ(l1.size(), 4u) << r1.out;
  EXPECT_NE(r1.out.find("Not AC-3, left alone: 1 files"), std::string::npos) << r1.out;
  // The summary lists the sources in the batch's order, whatever the order they ended in.
  const std::string summary1 = r1.out.substr(r1.out.find("\n\n"));
  EXPECT_EQ(summary1, r4.out.substr(r4.out.find("\n\n")));

  json rep1 = readJson(one / "report.json");
  json rep4 = readJson(four / "report.json");
  EXPECT_EQ(rep1["options"]["jobs"], 1);
  rep1["options"].erase("jobs");
  rep4["options"].erase("jobs");
  EXPECT_EQ(rep1, rep4);
  Lines paths;
  Lines outcomes;
  for (const json& s : rep1["sources"]) {
    paths.push_back(s["path"]);
    outcomes.push_back(s["outcome"]);
  }
  EXPECT_EQ(paths, (Lines{"in/a/movie.ac3", "in/b/movie.ac3", "in/good.ac3", "in/locked.ac3"}));
  EXPECT_EQ(outcomes, (Lines{"finished", "finished", "nothing to repair", "input/output failure"}));
  EXPECT_EQ(rep1["sources"][3]["exit_status"], 2);
  EXPECT_EQ(rep1["sources"][0]["log_file"], "out/a/movie_fix.log");

  const std::string command = "python3 '" + sourceDir() + "/tests/cli/validate_report.py' '" +
                              sourceDir() + "/docs/report.schema.json' '" +
                              (one / "report.json").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  REQUIRE_PREREQUISITE(!WIFEXITED(status) || WEXITSTATUS(status) != 77, "python3-jsonschema");
  EXPECT_EQ(status, 0) << "the batch report does not match the schema";
}

// The batch's report is written from each run's own report, an entry at a time, rather than
// held whole: it must read exactly as the document built in memory would, each run's entry
// whole (a long log and 300 stretches, well past one block of the copy) beside entries the
// batch made itself (a skipped source), and each the entry a single run of it writes.
TEST_F(BatchTest, TheReportIsEveryRunsEntryLaidOutAsOneDocument) {
  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "out");
  Stream many;
  many.frames(20, kFrame);
  for (int i = 0; i < 300; ++i) many.frames(2, kFrame).cutFrame(kFrame, 700 + i);
  writeFile(dir.file("in/many.ac3"), many.frames(2, kFrame).data());
  writeFile(dir.file("in/once.ac3"), damaged(10, 500, 30));
  writeFile(dir.file("in/kept.ac3"), damaged(5, 1056, 5));
  writeFile(dir.file("out/kept_fix.ac3"), Bytes(10, 1));
  const CliResult r = runCli({"--library", library, "--jobs", "2", "--report", dir.file("r.json"),
                              "--out-dir", dir.file("out"), dir.file("in")});
  ASSERT_EQ(r.exitStatus, 1) << r.err << r.out;

  const Bytes bytes = readFile(dir.file("r.json"));
  const std::string text(bytes.begin(), bytes.end());
  const auto document = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, document.dump(2) + "\n");
  const auto& sources = document.at("sources");
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0]["outcome"], "skipped");
  EXPECT_EQ(sources[1]["stretches"].size(), 300u);
  EXPECT_EQ(sources[1]["totals"]["stretches"], 300);
  for (const std::size_t i : {1u, 2u}) {
    const std::string source = sources[i]["path"];
    const std::string single = dir.file("single" + std::to_string(i) + ".json");
    fs::remove(sources[i]["target"].get<std::string>());
    ASSERT_EQ(
        runCli({"--library", library, "--report", single, source, sources[i]["target"]}).exitStatus,
        0);
    const Bytes alone = readFile(single);
    EXPECT_EQ(sources[i], nlohmann::ordered_json::parse(alone.begin(), alone.end())["sources"][0])
        << source;
  }
}

TEST_F(BatchTest, AnExistingTargetIsSkippedWithoutYesAndReplacedWithIt) {
  writeFile(dir.file("movie.ac3"), damaged(20, 1056, 20));
  fs::create_directories(dir.path() / "out");
  const Bytes old = {1, 2, 3};
  writeFile(dir.path() / "out" / "movie_fix.ac3", old);

  const CliResult skipped = runCli({"--library", library, "--report", dir.file("r.json"),
                                    "--out-dir", dir.file("out"), dir.file("movie.ac3")});
  EXPECT_EQ(skipped.exitStatus, 1);
  EXPECT_TRUE(readFile(dir.path() / "out" / "movie_fix.ac3") == old) << "kept as it was";
  EXPECT_EQ(readJson(dir.file("r.json"))["sources"][0]["outcome"], "skipped");
  EXPECT_NE(skipped.out.find("skipped"), std::string::npos) << skipped.out;

  const CliResult replaced =
      runCli({"--library", library, "--yes", "--out-dir", dir.file("out"), dir.file("movie.ac3")});
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_EQ(readFile(dir.path() / "out" / "movie_fix.ac3").size(), 42u * kFrame);
}

struct StatusCase {
  const char* name;
  Lines sources;  // planted by name: clean, damaged, empty; anything else is missing
  Lines options;
  int status;
};

const StatusCase kStatusCases[] = {
    {"AllFinished", {"clean.ac3", "damaged.ac3"}, {}, 0},
    {"AMissingSourceStopsIt", {"clean.ac3", "missing.ac3"}, {}, 1},
    {"AnEmptySourceIsAnInputOutputFailure", {"missing.ac3", "empty.ac3", "clean.ac3"}, {}, 2},
    {"JobsOfZeroIsAUsageError", {"clean.ac3"}, {"--jobs", "0"}, 64},
    {"OneLogForManyIsAUsageError", {"clean.ac3"}, {"--log", "x.log"}, 64},
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class BatchStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(BatchStatusTest, TheWorstRunDecides) {
  const StatusCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir.path() / "lib" / "silence" / "48000");
  writeFile(dir.path() / "lib" / "silence" / "48000" / "sil384.dat",
            makeFrame(kFrame, 0x1C, 0x0ABCDEF0));
  std::vector<std::string> args = {"--library", dir.file("lib")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"--out-dir", dir.file("out")});
  for (const std::string& name : c.sources) {
    if (name == "clean.ac3") writeFile(dir.file(name), Stream().frames(20, kFrame).data());
    if (name == "damaged.ac3") writeFile(dir.file(name), damaged(20, 1056, 20));
    if (name == "empty.ac3") writeFile(dir.file(name), Bytes{});
    args.push_back(dir.file(name));
  }
  const CliResult r = runCli(args);
  EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchUsageTest, ManySourcesNeedAnOutputFolder) {
  const CliResult r = runCli({"a.ac3", "b.ac3", "c.ac3"});
  EXPECT_EQ(r.exitStatus, 64);
  EXPECT_NE(r.err.find("more than one SOURCE needs --out-dir"), std::string::npos) << r.err;
}

// Standard output closed or gone under a batch, as under a single run: a closed one is
// /dev/null; one whose reader has gone is a failure, with no new run started after it.
struct BatchStreamCase {
  const char* name;
  StreamSetup out;
  bool reportOnStdout;
  int exitStatus;
  std::string err;
  std::set<std::string> targets;
};

void PrintTo(const BatchStreamCase& c, std::ostream* os) { *os << c.name; }

const BatchStreamCase kBatchStreamCases[] = {
    {"OutputClosed", StreamSetup::Closed, false, 0, "", {"a_fix.ac3", "b_fix.ac3", "c_fix.ac3"}},
    // The first run has started when its line fails; the other two never do.
    {"ReaderGone",
     StreamSetup::ReaderGone,
     false,
     2,
     "tolvane-cli: Cannot write the run log to standard output.\n",
     {"a_fix.ac3"}},
    // The lines go to standard error then; only the report, written last, is lost.
    {"ReportReaderGone",
     StreamSetup::ReaderGone,
     true,
     2,
     "tolvane-cli: Cannot write the report to standard output.\n",
     {"a_fix.ac3", "b_fix.ac3", "c_fix.ac3"}},
};

class BatchStreamTest : public BatchTest, public ::testing::WithParamInterface<BatchStreamCase> {};

TEST_P(BatchStreamTest, AsASingleRunDoes) {
  const BatchStreamCase& c = GetParam();
  for (const char* name : {"a", "b", "c"})
    writeFile(dir.file(std::string(name) + ".ac3"), damaged(20, 1056, 20));
  const fs::path out = dir.path() / "out";
  std::vector<std::string> args = {"--library", library, "--jobs", "1", "--out-dir", out.string()};
  if (c.reportOnStdout) args.insert(args.end(), {"--report", "-"});
  for (const char* name : {"a", "b", "c"}) args.push_back(dir.file(std::string(name) + ".ac3"));
  CliOptions options;
  options.stdoutSetup = c.out;

  const CliResult r = runCli(args, options);

  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;  // -1: killed by SIGPIPE
  std::set<std::string> targets;
  for (const auto& [name, bytes] : tree(out)) targets.insert(name);
  EXPECT_EQ(targets, c.targets);
  // With the lines on standard output, standard error holds the notice alone; with the report
  // there, the lines and summary come first on standard error and the notice last.
  if (!c.reportOnStdout) {
    EXPECT_EQ(r.err, c.err);
  } else {
    EXPECT_TRUE(r.err.size() >= c.err.size() &&
                r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, BatchStreamTest, ::testing::ValuesIn(kBatchStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A target that is one of the batch's own sources: d/a.ac3 would be repaired over the
// damaged d/a_fix.ac3 found beside it. That source is refused, with the reason, before any
// run starts, so the other source is repaired from its own bytes with one job or two.
struct OwnSourceCase {
  const char* name;
  Lines options;         // before the sources
  Lines sources;         // relative to the test's folder
  std::string other;     // the other source, damaged; d/a.ac3 is the first
  std::string link;      // when set, a hard link to the other source made here
  std::string otherFix;  // where the other source's repair goes
  std::string refused;   // the path the notice names
};

const OwnSourceCase kOwnSourceCases[] = {
    {"FoundInTheOutputFolder",
     {"--out-dir", "d"},
     {"d"},
     "d/a_fix.ac3",
     "",
     "d/a_fix_fix.ac3",
     "d/a_fix.ac3"},
    {"NamedOnTheCommandLine",
     {"--out-dir", "out"},
     {"d/a.ac3", "out/a_fix.ac3"},
     "out/a_fix.ac3",
     "",
     "out/a_fix_fix.ac3",
     "out/a_fix.ac3"},
    // Another name of the same file is the same file.
    {"AHardLinkToASource",
     {"--out-dir", "out"},
     {"d/a.ac3", "out/b.ac3"},
     "out/b.ac3",
     "out/a_fix.ac3",
     "out/b_fix.ac3",
     "out/a_fix.ac3"},
};

void PrintTo(const OwnSourceCase& c, std::ostream* os) { *os << c.name; }

class BatchOwnSourceTest : public BatchTest, public ::testing::WithParamInterface<OwnSourceCase> {};

TEST_P(BatchOwnSourceTest, ATargetThatIsASourceIsRefusedWhateverTheOrderOrJobs) {
  const OwnSourceCase& c = GetParam();
  const Bytes a = damaged(20, 1056, 20);
  const Bytes other = damaged(5, 700, 30);
  writeFile(dir.file("alone.ac3"), other);
  ASSERT_EQ(runCli({"--library", library, dir.file("alone.ac3")}).exitStatus, 0);
  const Bytes otherRepaired = readFile(dir.file("alone_fix.ac3"));
  std::map<std::string, std::string> reports;
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    const fs::path root = dir.path() / jobs;
    fs::create_directories(root / "d");
    fs::create_directories(root / "out");
    writeFile(root / "d" / "a.ac3", a);
    writeFile(root / c.other, other);
    if (!c.link.empty()) fs::create_hard_link(root / c.other, root / c.link);
    std::vector<std::string> args = {"--library", library,    "--yes", "--jobs",
                                     jobs,        "--report", "r.json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), c.sources.begin(), c.sources.end());

    const CliResult r = runCli(args, inFolder(root.string()));

    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(readFile(root / c.other) == other) << "a source was written over";
    EXPECT_TRUE(readFile(root / "d" / "a.ac3") == a);
    EXPECT_TRUE(readFile(root / c.otherFix) == otherRepaired)
        << "the other source was not repaired from its own bytes";
    EXPECT_EQ(r.err, "tolvane-cli: d/a.ac3: Target file is a source of this batch: " + c.refused +
                         " (skipped)\n");
    const json report = readJson(root / "r.json");
    ASSERT_EQ(report["sources"].size(), 2u);
    for (const json& s : report["sources"]) {
      const bool first = s["path"] == "d/a.ac3";
      EXPECT_EQ(s["outcome"], first ? "skipped" : "finished") << s["path"];
      EXPECT_EQ(s["exit_status"], first ? 1 : 0) << s["path"];
    }
    json withoutJobs = report;
    withoutJobs["options"].erase("jobs");
    reports[jobs] = withoutJobs.dump();
  }
  EXPECT_EQ(reports["1"], reports["2"]) << "the outcome depends on --jobs";
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchOwnSourceTest, ::testing::ValuesIn(kOwnSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An interrupt in the middle of a batch: Ctrl-C on the terminal reaches the batch and its
// runs as one process group, kill(1) the batch alone, which passes it on; a terminal that
// hangs up sends SIGHUP to the group. The run under way stops without leaving a partial
// target, the files not started are listed, and the report, written before the batch ends
// by the signal, still matches its schema with the signal's own status.
struct InterruptCase {
  const char* name;
  int signal;
  bool toTheGroup;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const InterruptCase kInterruptCases[] = {
    {"CtrlC", SIGINT, true},
    {"Terminated", SIGTERM, false},
    {"HungUp", SIGHUP, true},
};

class BatchInterruptTest : public BatchTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(BatchInterruptTest, LeavesNoPartialTargetListsWhatDidNotStartAndReportsBySchema) {
  const InterruptCase& c = GetParam();
  // Large enough that the first run is still writing when the interrupt comes, even when a
  // loaded machine wakes this test late (at 61 MB a run took 0.3 s, and one late wake-up let
  // the whole batch finish first): damage at the start, so its target exists from the first
  // megabyte on.
  Bytes big = Stream().cutFrame(kFrame, 1056).frames(120000, kFrame).data();
  writeFile(dir.file("first.ac3"), big);
  writeFile(dir.file("second.ac3"), damaged(20, 1056, 20));
  writeFile(dir.file("third.ac3"), damaged(20, 1056, 20));
  const fs::path out = dir.path() / "out";
  const std::string report = dir.file("report.json");

  int outPipe[2];
  ASSERT_EQ(pipe(outPipe), 0);
  const std::string program = cliPath();
  std::vector<std::string> args = {program,
                                   "--library",
                                   library,
                                   "--jobs",
                                   "1",
                                   "--report",
                                   report,
                                   "--out-dir",
                                   out.string(),
                                   dir.file("first.ac3"),
                                   dir.file("second.ac3"),
                                   dir.file("third.ac3")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    dup2(outPipe[1], STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(outPipe[1]);
  // The first run is under way once its output folder exists and a while has passed.
  for (int i = 0; i < 2000 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(c.toTheGroup ? -pid : pid, c.signal);

  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(outPipe[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << text;
  EXPECT_EQ(WTERMSIG(status), c.signal);
  // Whatever is in the folder is a whole repair; the first one may or may not have made it.
  for (const auto& [name, bytes] : tree(out)) {
    EXPECT_EQ(name, "first_fix.ac3") << "only the first run had started";
    EXPECT_EQ(bytes.size(), big.size() + 2016) << "a partial target";
  }
  EXPECT_NE(text.find("not started"), std::string::npos) << text;
  EXPECT_NE(text.find("third.ac3  not started"), std::string::npos) << text;

  const json document = readJson(report);
  ASSERT_EQ(document["sources"].size(), 3u);
  EXPECT_EQ(document["sources"][2]["outcome"], "not started");
  EXPECT_EQ(document["sources"][2]["exit_status"], 128 + c.signal);
  const std::string command = "python3 '" + sourceDir() + "/tests/cli/validate_report.py' '" +
                              sourceDir() + "/docs/report.schema.json' '" + report + "' 2>&1";
  const int valid = std::system(command.c_str());
  REQUIRE_PREREQUISITE(!WIFEXITED(valid) || WEXITSTATUS(valid) != 77, "python3-jsonschema");
  EXPECT_EQ(valid, 0) << "the interrupted batch's report does not match the schema";
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchInterruptTest, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::test
