// tolvane-cli end to end: streams generated here, the built program run on them, and its
// standard output, standard error, exit status and files compared byte for byte.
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

// Frame length in bytes that every stream here is built from: 384,000 bit/s × 1,536 samples /
// 48,000 Hz / 8 gives 1,536, the "Framelength: 1536 bytes" line that kDetectionLines expect.
constexpr int kFrame = 1536;  // 384 kbit/s at 48 kHz, code byte 0x1C
// The usage tests look for this whole line as a substring, on standard error after a refused
// command line and on standard output for --help, so any change to the option list must be made
// here too.
constexpr const char* kUsageLine =
    "Usage: tolvane-cli [--mode silence|previous] [--precise] [--track N|all] [--raw] [--remux] "
    "[--library DIR] [--log FILE] [--yes] [--report FILE] [--map FILE] SOURCE [TARGET]\n";
// Printed on standard error whenever the target exists, even with --yes and even when the run ends
// up leaving the target alone, as the CleanSourceLeavesExistingTarget row shows.
constexpr const char* kQuestionLine = "tolvane-cli: Target file already exists. Replace it?\n";

// A silence frame that differs from every frame of the streams, so the target shows
// which frames came from the library.
Bytes silenceFrame() { return makeFrame(kFrame, 0x1C, 0x0ABCDEF0); }

// Copies the half-open range [from, to); callers keep from <= to <= b.size(). The casts give the
// signed difference type that iterator arithmetic takes.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Appends times copies of more; a count of zero or less appends nothing.
void append(Bytes& to, const Bytes& more, int times = 1) {
  for (int i = 0; i < times; ++i) to.insert(to.end(), more.begin(), more.end());
}

// Puts end after every line, the last one included, so {"a", "b"} with "\n" gives "a\nb\n" and an
// empty list gives "". Standard output uses "\n" and the saved log uses "\r\n".
std::string joinLines(const std::vector<std::string>& lines, const char* end) {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// a is taken by value, so the caller's vector is never changed; this lets the constants below be
// built from each other.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Walks the whole tree and stores paths relative to folder, such as "silence/48000/sil384.dat", so
// comparing two snapshots shows any file or folder created at any depth.
std::set<std::string> namesBelow(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(fs::relative(entry.path(), folder).string());
  return names;
}

const std::vector<std::string> kDetectionLines = {"Framelength: 1536 bytes", "Bitrate: 384 kbps",
                                                  "Sample rate: 48000 Hz"};

// 20 good frames, frame 21 cut to 1,056 bytes, 20 good frames: one stretch that the
// count rule turns into two frames.
constexpr std::size_t kCutAt = 20 * kFrame;
// kCutAt is 20 × 1,536 = 30,720, the "address 30720" of the scan line. The source is 40 × 1,536 +
// 1,056 = 62,496 bytes, the "Size of source file" line.
constexpr std::size_t kCutLength = 1056;
Bytes damagedStream() {
  return Stream().frames(20, kFrame).cutFrame(kFrame, kCutLength).frames(20, kFrame).data();
}
// Frame numbers count from 1, so the 21st entry is the stretch that starts right after the 20 good
// frames.
const std::vector<std::string> kDamagedScanLines = {"Scanning...", "Bad frame #21 at address 30720",
                                                    "Sum of the bad frames:1"};
const std::vector<std::string> kDamagedWriterLines = {"Fixing...", "Size of source file: 62496",
                                                      "Added frames: 1", "Finished."};
const std::vector<std::string> kDamagedLines =
    concat(concat(kDetectionLines, kDamagedScanLines), kDamagedWriterLines);

// Builds the expected target: the bytes before the cut, the replacement twice in place of the
// 1,056-byte stretch, then the rest. For damagedStream this gives 30,720 + 3,072 + 30,720 = 64,512
// bytes. It is only valid for sources cut at kCutAt.
Bytes repairedWith(const Bytes& source, const Bytes& replacement) {
  Bytes target = slice(source, 0, kCutAt);
  append(target, replacement, 2);
  append(target, slice(source, kCutAt + kCutLength, source.size()));
  return target;
}
Bytes repairedWithSilence(const Bytes& source) { return repairedWith(source, silenceFrame()); }
Bytes repairedWithPrevious(const Bytes& source) {
  // The replacement is the last good frame before the cut, bytes 29,184 to 30,720.
  return repairedWith(source, slice(source, kCutAt - kFrame, kCutAt));
}

// A folder with a source, an optional silence library below lib/ and room for a target.
struct Workspace {
  // dir is declared first because members are initialised in declaration order and the paths below
  // are built from it. None of these files or folders exists until a test writes it, and lib/ is
  // created only by addSilenceFile.
  TempDir dir;
  std::string source = dir.file("movie.ac3");
  std::string target = dir.file("movie_fix.ac3");
  std::string library = dir.file("lib");

  // root is either the lib/ folder or the workspace itself; the second case tests the default
  // library root.
  void addSilenceFile(const std::string& root) {
    fs::create_directories(fs::path(root) / "silence" / "48000");
    writeFile(fs::path(root) / "silence" / "48000" / "sil384.dat", silenceFrame());
  }
};

// --- Runs and their outcomes -------------------------------------------------------

enum class SourceKind {
  // Missing writes no file at all; Empty writes a zero-byte file. sourceBytes returns no bytes for
  // both, but the program reports them differently.
  Missing,
  Empty,
  NoSyncWord,
  Clean,
  Damaged,
  JunkBeforeFirstFrame,
  WrongBegin
};

Bytes sourceBytes(SourceKind kind) {
  switch (kind) {
    case SourceKind::Missing:
    case SourceKind::Empty:
      return {};
    case SourceKind::NoSyncWord:
      // 30,000 zero bytes hold no sync word, so the detected frame length is 0.
      return Stream().junk(30000, 0x00).data();
    case SourceKind::Clean:
      return Stream().frames(20, kFrame).data();
    case SourceKind::Damaged:
      return damagedStream();
    case SourceKind::JunkBeforeFirstFrame:
      // 100 junk bytes put the first frame boundary in the wrong place, so the first stretch, at
      // address 0, is bad.
      return Stream().junk(100).frames(20, kFrame).data();
    // The leading 1,536 bytes of 0xFF make entry 1 frame-sized without a valid start. The cut then
    // falls on entry 22, at 21 × 1,536 = 32,256.
    case SourceKind::WrongBegin:
      // Entry 1 has a sync word at its expected boundary but does not start with 0x0B.
      return Stream()
          .junk(kFrame, 0xFF)
          .frames(20, kFrame)
          .cutFrame(kFrame, kCutLength)
          .frames(5, kFrame)
          .data();
  }
  // Reached only for a value outside the enumerators; it gives the function a return on every
  // path.
  return {};
}

// EmptyFile is the zero-byte target that a writer which fails part way leaves behind.
enum class TargetAfter { Absent, Untouched, EmptyFile, RepairedWithSilence, RepairedWithPrevious };

// err may hold the placeholders $SOURCE, $TARGET and $LIBRARY, which the test replaces with this
// run's paths. out is compared after joining with "\n".
struct RunCase {
  const char* name;
  SourceKind source;
  bool silenceFile;
  bool targetExists;
  std::vector<std::string> options;
  int exitStatus;
  std::vector<std::string> out;
  std::string err;
  TargetAfter target;
};

// Makes googletest print a failing parameter by its name instead of dumping its fields.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Exit statuses in these rows: 0 is success, 1 is a refusal or failed check, and 2 is an I/O
// failure such as reading an empty source.
const RunCase kRunCases[] = {
    {"MissingSource",
     SourceKind::Missing,
     true,
     false,
     {},
     1,
     {},
     "tolvane-cli: $SOURCE: Source file does not exist\n",
     TargetAfter::Absent},
    {"EmptySourceIsAnIoFailure",
     SourceKind::Empty,
     true,
     false,
     {},
     2,
     {},
     "tolvane-cli: $SOURCE: Read beyond end of file.\n",
     TargetAfter::Absent},
    {"WrongFrameLength",
     SourceKind::NoSyncWord,
     true,
     false,
     {},
     1,
     {"Error: wrong framelength: 0 bytes"},
     "",
     TargetAfter::Absent},
    {"CleanSource",
     SourceKind::Clean,
     true,
     false,
     {},
     0,
     concat(kDetectionLines, {"Scanning...", "Sum of the bad frames:0",
                              "There is no bad frames to fix.", "Finished."}),
     "",
     TargetAfter::Absent},
    {"CleanSourceLeavesExistingTarget",
     SourceKind::Clean,
     true,
     true,
     {"--yes"},
     0,
     concat(kDetectionLines, {"Scanning...", "Sum of the bad frames:0",
                              "There is no bad frames to fix.", "Finished."}),
     kQuestionLine,
     TargetAfter::Untouched},
    {"ExistingTargetWithoutYes",
     SourceKind::Damaged,
     true,
     true,
     {},
     1,
     {},
     kQuestionLine,
     TargetAfter::Untouched},
    {"ExistingTargetWithYes",
     SourceKind::Damaged,
     true,
     true,
     {"--yes"},
     0,
     kDamagedLines,
     kQuestionLine,
     TargetAfter::RepairedWithSilence},
    {"RepairWithSilence",
     SourceKind::Damaged,
     true,
     false,
     {},
     0,
     kDamagedLines,
     "",
     TargetAfter::RepairedWithSilence},
    {"ExplicitSilenceMode",
     SourceKind::Damaged,
     true,
     false,
     {"--mode", "silence"},
     0,
     kDamagedLines,
     "",
     TargetAfter::RepairedWithSilence},
    {"RepairWithPreviousFrame",
     SourceKind::Damaged,
     true,
     false,
     {"--mode", "previous"},
     0,
     kDamagedLines,
     "",
     TargetAfter::RepairedWithPrevious},
    {"PreviousFrameWithoutSilenceFile",
     SourceKind::Damaged,
     false,
     false,
     {"--mode=previous"},
     0,
     concat(concat(kDetectionLines, {"Warning. Couldn't load silence file"}),
            concat(kDamagedScanLines, kDamagedWriterLines)),
     "",
     TargetAfter::RepairedWithPrevious},
    {"SilenceModeWithoutSilenceFile",
     SourceKind::Damaged,
     false,
     false,
     {},
     1,
     kDetectionLines,
     "tolvane-cli: $LIBRARY/silence/48000/sil384.dat: Couldn't load silence file (--library DIR "
     "names the folder that holds silence/)\n",
     TargetAfter::Absent},
    {"BadFirstFrameWithoutSilenceFile",
     SourceKind::JunkBeforeFirstFrame,
     false,
     false,
     {"--mode", "previous"},
     1,
     concat(kDetectionLines, {"Warning. Couldn't load silence file", "Scanning...",
                              "Bad frame #1 at address 0", "Sum of the bad frames:1", "Failed."}),
     "tolvane-cli: First frame has bad length. The program can not fix it without loading "
     "silence file\n",
     TargetAfter::Absent},
    // The writer's "Failed." is followed by its closing lines: ending in "Finished." is not
    // enough for success.
    {"FailedBeforeFinished",
     SourceKind::WrongBegin,
     true,
     false,
     {},
     1,
     concat(
         kDetectionLines,
         {"Scanning...", "Bad frame #22 at address 32256", "Sum of the bad frames:1", "Fixing...",
          "wrong begin of frame #1 at address 0 transfered 1536 bytes:  FF FF FF FF FF",
          "prev. frame #0 address: 0 size: 0", "Failed.", "Size of source file: 0",
          "Added frames: 0", "Finished."}),
     "",
     TargetAfter::EmptyFile},
};

class CliRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(CliRunTest, ExitStatusOutputAndTarget) {
  const RunCase& c = GetParam();
  Workspace ws;
  const Bytes source = sourceBytes(c.source);
  // A missing source is the only case that writes no file, so the program finds nothing at the
  // path.
  if (c.source != SourceKind::Missing) writeFile(ws.source, source);
  if (c.silenceFile) ws.addSilenceFile(ws.library);
  const Bytes oldTarget = {'o', 'l', 'd'};
  if (c.targetExists) writeFile(ws.target, oldTarget);

  std::vector<std::string> args = c.options;
  // The row's options come before --library and the two paths. This covers both "--mode previous"
  // and the joined form "--mode=previous".
  args.insert(args.end(), {"--library", ws.library, ws.source, ws.target});
  const CliResult r = runCli(args);

  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(r.out, joinLines(c.out, "\n"));
  // Failures name the file they are about; the rows say which one.
  std::string err = c.err;
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"$SOURCE", ws.source},
                                   {"$TARGET", ws.target},
                                   {"$LIBRARY", ws.library}}) {
    // Only the first occurrence of each placeholder is replaced; every row names each file at most
    // once.
    if (const auto at = err.find(name); at != std::string::npos) err.replace(at, name.size(), path);
  }
  EXPECT_EQ(r.err, err);
  switch (c.target) {
    case TargetAfter::Absent:
      EXPECT_FALSE(fs::exists(ws.target));
      break;
    case TargetAfter::Untouched:
      EXPECT_EQ(readFile(ws.target), oldTarget);
      break;
    case TargetAfter::EmptyFile:
      EXPECT_EQ(readFile(ws.target), Bytes{});
      break;
    case TargetAfter::RepairedWithSilence:
      // The expected target is rebuilt from the bytes generated for this run, not from a stored
      // copy.
      EXPECT_EQ(readFile(ws.target), repairedWithSilence(source));
      break;
    case TargetAfter::RepairedWithPrevious:
      EXPECT_EQ(readFile(ws.target), repairedWithPrevious(source));
      break;
  }
  // Every run, whatever its outcome, must leave the source byte for byte as it was written.
  if (c.source != SourceKind::Missing) {
    EXPECT_EQ(readFile(ws.source), source);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, CliRunTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return info.param.name; });

// The damaged place of a full-length stream: 5,000 good frames and one 1,056-byte
// stretch at entry 1,203.
TEST(CliRepairTest, OneDamagedFrameInAFullStream) {
  Workspace ws;
  // 5,000 good frames plus the stretch: 5,000 × 1,536 + 1,056 = 7,681,056 bytes. The stretch
  // starts at 1,202 × 1,536 = 1,846,272.
  const Bytes source =
      Stream().frames(1202, kFrame).cutFrame(kFrame, kCutLength).frames(3798, kFrame).data();
  ASSERT_EQ(source.size(), 7681056u);
  writeFile(ws.source, source);
  ws.addSilenceFile(ws.library);

  const CliResult r = runCli({"--library", ws.library, ws.source, ws.target});

  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.outLines(),
            (std::vector<std::string>{
                "Framelength: 1536 bytes", "Bitrate: 384 kbps", "Sample rate: 48000 Hz",
                "Scanning...", "Bad frame #1203 at address 1846272", "Sum of the bad frames:1",
                "Fixing...", "Size of source file: 7681056", "Added frames: 1", "Finished."}));
  Bytes expected = slice(source, 0, 1846272);
  append(expected, silenceFrame(), 2);
  append(expected, slice(source, 1846272 + kCutLength, source.size()));
  const Bytes target = readFile(ws.target);
  // 7,681,056 − 1,056 + 2 × 1,536 = 7,683,072: two silence frames take the place of the stretch.
  EXPECT_EQ(target.size(), 7683072u);
  EXPECT_TRUE(target == expected);  // not EXPECT_EQ: a mismatch would print megabytes
}

// --- Usage errors --------------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the workspace folder
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Each row must be refused before any file is read or written, with exit 64.
const UsageCase kUsageCases[] = {
    {"NoSource", {}},
    {"UnknownMode", {"--mode", "quiet", "@/movie.ac3", "@/out.ac3"}},
    {"ModeWithoutValue", {"@/movie.ac3", "@/out.ac3", "--mode"}},
    {"LogWithoutValue", {"@/movie.ac3", "@/out.ac3", "--log"}},
    {"UnknownOption", {"--fast", "@/movie.ac3", "@/out.ac3"}},
    {"ThreePaths", {"@/movie.ac3", "@/out.ac3", "@/third.ac3"}},
    // The "." of the folder name does not count.
    {"NoExtensionToDeriveTarget", {"@/my.files/movie"}},
    // A folder's name cannot be written as a file, whether the folder exists or not.
    {"TargetEndsInSlash", {"@/movie.ac3", "@/newdir/"}},
    {"TargetEndsInDot", {"@/movie.ac3", "@/newdir/."}},
    {"TargetIsTheCurrentFolder", {"@/movie.ac3", "."}},
    {"TargetIsAnExistingFolderWithSlash", {"@/movie.ac3", "@/my.files/"}},
    // Not the root's /silence: an empty folder name is a mistake, "." is the current folder.
    {"EmptyLibrary", {"--library", "", "@/movie.ac3", "@/out.ac3"}},
    {"EmptyLibraryInABatch", {"--library", "", "--out-dir", "@/out", "@/movie.ac3"}},
};

class CliUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsageTest, ExitsWithUsageAndTouchesNothing) {
  Workspace ws;
  // Real inputs, so that only the command line itself can be the reason to refuse.
  writeFile(ws.source, damagedStream());
  // my.files/movie exists and is a valid damaged stream, so NoExtensionToDeriveTarget can fail
  // only on how the target name is derived.
  fs::create_directory(ws.dir.path() / "my.files");
  writeFile(ws.dir.path() / "my.files" / "movie", damagedStream());
  // Silence at the workspace root is where the default library looks when the tests run in that
  // folder, so a missing library is never the reason for a refusal.
  ws.addSilenceFile(ws.dir.path().string());
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    // Only a leading "@" is expanded. For the empty "" argument, a[0] reads the string's
    // terminating null, so it passes unchanged.
    if (a[0] == '@') a = ws.dir.path().string() + a.substr(1);
    args.push_back(a);
  }

  // The snapshot is taken after the setup, so any entry that differs afterwards was made by the
  // program.
  const auto namesBefore = namesBelow(ws.dir.path());

  // The program runs with the workspace as its working folder, so "." and relative names resolve
  // inside it.
  const CliResult r = runCli(args, inFolder(ws.dir.path().string()));

  EXPECT_EQ(namesBelow(ws.dir.path()), namesBefore);
  EXPECT_EQ(r.exitStatus, 64);
  EXPECT_EQ(r.out, "");
  // rfind with start position 0 can only match at index 0, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("tolvane-cli: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(kUsageLine), std::string::npos) << r.err;
  // These paths are checked on their own as well, naming the targets that the rows would produce
  // if they were accepted.
  EXPECT_FALSE(fs::exists(ws.dir.path() / "out.ac3"));
  EXPECT_FALSE(fs::exists(ws.target));
  EXPECT_FALSE(fs::exists(ws.dir.path() / "my.files" / "movie_fix"));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, CliUsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return info.param.name; });

// --help prints the usage on standard output and exits 0, unlike the refused command lines, which
// use standard error and exit 64.
TEST(CliUsageTest, HelpPrintsUsageAndSucceeds) {
  const CliResult r = runCli({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find(kUsageLine), std::string::npos) << r.out;
  for (const char* option : {"--mode", "--library", "--log", "--yes", "SOURCE", "TARGET"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  EXPECT_EQ(r.err, "");
}

// --- Target derived from the source --------------------------------------------------

struct DerivedCase {
  const char* name;
  const char* source;  // relative to the workspace
  const char* target;
};

void PrintTo(const DerivedCase& c, std::ostream* os) { *os << c.name; }

// "_fix" goes before the last dot of the file name only, keeping the extension's case. A name
// without an extension is refused, as NoExtensionToDeriveTarget shows.
const DerivedCase kDerivedCases[] = {
    {"Plain", "film.ac3", "film_fix.ac3"},
    {"LastDotCounts", "film.part1.ac3", "film.part1_fix.ac3"},
    {"CaseKept", "CLIP.AC3", "CLIP_fix.AC3"},
    {"EndsInDot", "film.", "film_fix."},
    {"OnlyExtension", ".ac3", "_fix.ac3"},
    {"DotInFolderName", "my.files/film.ac3", "my.files/film_fix.ac3"},
};

class CliDerivedTargetTest : public ::testing::TestWithParam<DerivedCase> {};

TEST_P(CliDerivedTargetTest, WritesTheRepairNextToTheSource) {
  const DerivedCase& c = GetParam();
  Workspace ws;
  ws.addSilenceFile(ws.library);
  const fs::path source = ws.dir.path() / c.source;
  fs::create_directories(source.parent_path());
  const Bytes bytes = damagedStream();
  writeFile(source, bytes);

  // No target is given, so the program must derive it from the source path.
  const CliResult r = runCli({"--library", ws.library, source.string()});

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const fs::path target = ws.dir.path() / c.target;
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(readFile(target), repairedWithSilence(bytes));
  // Nothing but the source and its target next to each other.
  EXPECT_EQ(std::distance(fs::directory_iterator(source.parent_path()), fs::directory_iterator()),
            source.parent_path() == ws.dir.path() ? 3 : 2);  // + lib/ at the top
}

INSTANTIATE_TEST_SUITE_P(Names, CliDerivedTargetTest, ::testing::ValuesIn(kDerivedCases),
                         [](const auto& info) { return info.param.name; });

// --- The log file ----------------------------------------------------------------------

struct LogCase {
  const char* name;
  SourceKind source;
  const char* logName;  // relative to the workspace
  int exitStatus;
  // The path is put between the two parts because it is only known once the workspace exists.
  const char* errBeforePath;  // stderr is this + the log path + errAfterPath; "" for none
  const char* errAfterPath;
  bool logWritten;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// The log is saved only when there was something to repair. A log that cannot be created ends the
// run with exit 2.
const LogCase kLogCases[] = {
    {"SavedWithCrLf", SourceKind::Damaged, "movie_fix.log", 0, "", "", true},
    {"NotSavedWhenNothingToRepair", SourceKind::Clean, "movie_fix.log", 0, "", "", false},
    {"MissingFolder", SourceKind::Damaged, "missing/movie_fix.log", 2,
     "tolvane-cli: Cannot create file ", ".\n", false},
    // The failure notice adds "." only after a character that sorts after ".".
    {"MissingFolderNameEndsInDot", SourceKind::Damaged, "missing/movie_fix.", 2,
     "tolvane-cli: Cannot create file ", "\n", false},
};

class CliLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(CliLogTest, LogFileFollowsTheRun) {
  const LogCase& c = GetParam();
  Workspace ws;
  ws.addSilenceFile(ws.library);
  const Bytes source = sourceBytes(c.source);
  writeFile(ws.source, source);
  // The "missing/" folder is never created, so the program cannot open the log file there.
  const std::string logPath = ws.dir.file(c.logName);

  const CliResult r = runCli({"--log", logPath, "--library", ws.library, ws.source, ws.target});

  EXPECT_EQ(r.exitStatus, c.exitStatus);
  // *c.errBeforePath is non-zero only for a non-empty prefix. Adding a const char* to the
  // std::string path builds the full expected text.
  EXPECT_EQ(r.err, *c.errBeforePath ? c.errBeforePath + logPath + c.errAfterPath : "");
  EXPECT_EQ(fs::exists(logPath), c.logWritten);
  if (c.logWritten) {
    const Bytes log = readFile(logPath);
    // The saved log holds exactly the lines of standard output, each ending in "\r\n".
    EXPECT_EQ(std::string(log.begin(), log.end()), joinLines(r.outLines(), "\r\n"));
  }
  if (c.source == SourceKind::Damaged) {
    // The log is saved last: a log that cannot be written leaves the repair done.
    EXPECT_EQ(r.outLines(), kDamagedLines);
    EXPECT_EQ(readFile(ws.target), repairedWithSilence(source));
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, CliLogTest, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return info.param.name; });

// --- The silence library's default root ------------------------------------------------

TEST(CliLibraryTest, DefaultsToTheWorkingFolder) {
  // The library is put at the workspace root, and the run uses relative paths from that folder
  // with no --library.
  Workspace ws;
  writeFile(ws.source, damagedStream());
  ws.addSilenceFile(ws.dir.path().string());

  const CliResult r = runCli({"movie.ac3", "out.ac3"}, inFolder(ws.dir.path().string()));

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFile(ws.dir.path() / "out.ac3"), repairedWithSilence(damagedStream()));
}

TEST(CliLibraryTest, LibraryOptionOverridesTheWorkingFolder) {
  Workspace ws;
  writeFile(ws.source, damagedStream());
  ws.addSilenceFile(ws.dir.path().string());  // would be found if --library were ignored
  // lib/ exists but is empty, so a run that honours --library cannot find the silence file and
  // stops with exit 1 before writing out.ac3.
  fs::create_directory(ws.library);

  const CliResult r =
      runCli({"--library", ws.library, "movie.ac3", "out.ac3"}, inFolder(ws.dir.path().string()));

  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "tolvane-cli: " + ws.library +
                       "/silence/48000/sil384.dat: Couldn't load silence file (--library DIR names "
                       "the folder that holds silence/)\n");
  EXPECT_FALSE(fs::exists(ws.dir.path() / "out.ac3"));
}

// --- A person at the terminal ------------------------------------------------------------

struct AnswerCase {
  const char* name;
  const char* typed;
  int exitStatus;
  bool replaced;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Only "y" and "Yes" replace the target. An empty line or any other word refuses it, with exit 1.
const AnswerCase kAnswerCases[] = {
    {"Y", "y\n", 0, true},         {"Yes", "Yes\n", 0, true},     {"No", "n\n", 1, false},
    {"JustEnter", "\n", 1, false}, {"Other", "sure\n", 1, false},
};

class CliQuestionTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CliQuestionTest, AsksOnTheTerminal) {
  const AnswerCase& c = GetParam();
  Workspace ws;
  ws.addSilenceFile(ws.library);
  const Bytes source = damagedStream();
  writeFile(ws.source, source);
  const Bytes oldTarget = {'o', 'l', 'd'};
  writeFile(ws.target, oldTarget);

  // The answer is typed on a terminal rather than given through a pipe, so the program asks and
  // reads it.
  const CliResult r =
      runCli({"--library", ws.library, ws.source, ws.target}, typedOnTerminal(c.typed));

  EXPECT_EQ(r.exitStatus, c.exitStatus);
  // Only the start of standard error is pinned; what follows the question is not checked.
  EXPECT_EQ(r.err.rfind("tolvane-cli: Target file already exists. Replace it?", 0), 0u) << r.err;
  // On a refusal nothing reaches standard output, because the question comes before detection and
  // scanning.
  EXPECT_EQ(r.outLines(), c.replaced ? kDamagedLines : std::vector<std::string>{});
  EXPECT_EQ(readFile(ws.target), c.replaced ? repairedWithSilence(source) : oldTarget);
}

INSTANTIATE_TEST_SUITE_P(Answers, CliQuestionTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return info.param.name; });

TEST(CliProgressTest, DrawnOnATerminalAndKeptOffStandardOutput) {
  Workspace ws;
  ws.addSilenceFile(ws.library);
  writeFile(ws.source, damagedStream());

  // Only standard error is a terminal, so progress is drawn there while standard output still
  // carries the plain lines.
  const CliResult r = runCli({"--library", ws.library, ws.source, ws.target}, stderrOnTerminal());

  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, joinLines(kDamagedLines, "\n"));
  // A '%' shows that a progress figure was drawn at least once.
  EXPECT_NE(r.err.find('%'), std::string::npos) << r.err;
  // The drawn line is wiped at the end, leaving the cursor at the left margin.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\r');
}

}  // namespace
}  // namespace tolvane::test
