// Bad input through tolvane-cli, as a new user or an attacker would give it: each case must
// end with its exact message and exit status, leave the source byte for byte as it was, and
// leave no file behind that should not be there (no partial target, no temporary file).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"
#include "tests/support/prerequisite.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFrame = 1536;

// 20 good frames, one cut to 1,056 bytes, 20 more: a repair that writes a target.
Bytes damagedStream() {
  return Stream().frames(20, kFrame).cutFrame(kFrame, 1056).frames(20, kFrame).data();
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// What every row starts from: a folder that "nobody" may use, a damaged source, a library.
struct Scene {
  TempDir dir;
  std::string source = dir.file("movie.ac3");
  std::string target = dir.file("movie_fix.ac3");
  std::vector<std::string> args;
  bool unprivileged = false;
  std::string bindFrom;  // shown at bindOnto too, for the run alone
  std::string bindOnto;

  Scene() {
    fs::permissions(dir.path(), fs::perms::all);
    writeFile(source, damagedStream());
    fs::create_directories(dir.path() / "silence" / "48000");
    writeFile(dir.path() / "silence" / "48000" / "sil384.dat", makeFrame(kFrame, 0x1C, 0x0ABCDEF0));
    fs::permissions(dir.path() / "silence", fs::perms::all);
    fs::permissions(dir.path() / "silence" / "48000", fs::perms::all);
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

struct BadInputCase {
  const char* name;
  std::function<void(Scene&)> prepare;  // changes the setup and sets the arguments
  int exitStatus;
  // Exact standard error; $SOURCE, $TARGET and $DIR stand for the setup's paths.
  std::string err;
  // Names in the folder afterwards besides movie.ac3 and silence.
  std::set<std::string> leftBehind;
  bool logEndsBeforeClosingLines = false;  // stdout must not hold "Size of source file: "
  bool nothingScanned = false;             // stdout must not hold "Scanning..."
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> withLibrary(Scene& s, std::vector<std::string> args) {
  args.insert(args.begin(), {"--library", s.dir.path().string()});
  return args;
}

const BadInputCase kCases[] = {
    {"MissingSource",
     [](Scene& s) {
       fs::remove(s.source);
       s.args = withLibrary(s, {s.source, s.target});
     },
     1,
     "tolvane-cli: $SOURCE: Source file does not exist\n",
     {}},
    {"DirectoryAsSource",
     [](Scene& s) {
       const std::string folder = s.file("folder.ac3");
       fs::create_directory(folder);
       s.args = withLibrary(s, {folder, s.target});
     },
     1,
     "tolvane-cli: $DIR/folder.ac3: Source file does not exist\n",
     {"folder.ac3"}},
    {"EmptySource",
     [](Scene& s) {
       writeFile(s.source, {});
       s.args = withLibrary(s, {s.source, s.target});
     },
     2,
     "tolvane-cli: $SOURCE: Read beyond end of file.\n",
     {}},
    {"UnreadableSource",
     [](Scene& s) {
       fs::permissions(s.source, fs::perms::none);
       s.unprivileged = true;
       s.args = withLibrary(s, {s.source, s.target});
     },
     2,
     "tolvane-cli: $SOURCE: File access denied.\n",
     {}},
    {"SourceInAFolderThatCannotBeSearched",
     [](Scene& s) {
       const fs::path folder = s.file("locked");
       fs::create_directory(folder);
       fs::copy_file(s.source, folder / "movie.ac3");
       fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);
       s.unprivileged = true;
       s.args = withLibrary(s, {(folder / "movie.ac3").string(), s.target});
     },
     2,
     "tolvane-cli: $DIR/locked/movie.ac3: File access denied.\n",
     {"locked"}},
    {"FifoAsSourceIsRefusedWithoutWaiting",
     [](Scene& s) {
       const std::string fifo = s.file("pipe.ac3");
       ::mkfifo(fifo.c_str(), 0666);
       s.args = withLibrary(s, {fifo, s.target});
     },
     2,
     "tolvane-cli: $DIR/pipe.ac3: Not a regular file.\n",
     {"pipe.ac3"}},
    {"FifoAsTargetIsRefusedWithoutWaiting",
     [](Scene& s) {
       ::mkfifo(s.target.c_str(), 0666);
       s.args = withLibrary(s, {"--yes", s.source, s.target});
     },
     2,
     "tolvane-cli: Target file already exists. Replace it?\n"
     "tolvane-cli: $TARGET: Not a regular file.\n",
     {"movie_fix.ac3"}},
    {"FifoAsLogIsRefusedWithoutWaiting",
     [](Scene& s) {
       const std::string fifo = s.file("run.log");
       ::mkfifo(fifo.c_str(), 0666);
       s.args = withLibrary(s, {"--log", fifo, s.source, s.target});
     },
     2,
     "tolvane-cli: Cannot create file $DIR/run.log.\n",
     {"run.log", "movie_fix.ac3"}},
    {"DanglingLinkFromLogToTarget",
     [](Scene& s) {
       fs::create_symlink("movie_fix.ac3", s.file("run.log"));
       s.args = withLibrary(s, {"--log", s.file("run.log"), s.source, s.target});
     },
     1,
     "tolvane-cli: Log file is the target file. Choose another log file\n",
     {"run.log"}},
    {"DanglingLinkFromTargetToSourceSpelledOtherwise",
     [](Scene& s) {
       fs::create_symlink("./sub/../movie.ac3", s.file("link.ac3"));
       fs::create_directory(s.file("sub"));
       s.args = withLibrary(s, {s.source, s.file("link.ac3")});
     },
     1,
     "tolvane-cli: Target file is the source file. Choose another target file\n",
     {"link.ac3", "sub"}},
    // A folder reached by a second path: the log's name and the target's are one file to be,
    // whether a link or a mount makes the second path.
    {"LogIsTheTargetThroughALinkedFolder",
     [](Scene& s) {
       fs::create_directory_symlink(".", s.file("here"));
       s.args = withLibrary(s, {"--log", s.file("here/movie_fix.ac3"), s.source, s.target});
     },
     1,
     "tolvane-cli: Log file is the target file. Choose another log file\n",
     {"here"}},
    {"LogIsTheTargetThroughABindMount",
     [](Scene& s) {
       fs::create_directory(s.file("bm"));
       s.bindFrom = s.dir.path().string();
       s.bindOnto = s.file("bm");
       s.args = withLibrary(s, {"--log", s.file("bm/movie_fix.ac3"), s.source, s.target});
     },
     1,
     "tolvane-cli: Log file is the target file. Choose another log file\n",
     {"bm"}},
    {"TargetInAMissingFolder",
     [](Scene& s) {
       s.args = withLibrary(s, {s.source, s.file("no/such/x.ac3")});
     },
     2,
     "tolvane-cli: $DIR/no/such/x.ac3: File not found.\n",
     {}},
    {"ReadOnlyTargetFolder",
     [](Scene& s) {
       const fs::path folder = s.file("ro");
       fs::create_directory(folder);
       fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       s.unprivileged = true;
       s.args = withLibrary(s, {s.source, (folder / "x.ac3").string()});
     },
     2,
     "tolvane-cli: $DIR/ro/x.ac3: File access denied.\n",
     {"ro"}},
    {"FullDiskEndsTheRunBeforeTheClosingLines",
     [](Scene& s) {
       s.args = withLibrary(s, {"--yes", s.source, "/dev/full"});
     },
     2,
     "tolvane-cli: Target file already exists. Replace it?\n"
     "tolvane-cli: /dev/full: Disk full.\n",
     {},
     true},
    // Longer than any file system takes (255 bytes): refused before the source is read.
    {"TargetNameLongerThanTheFolderTakes",
     [](Scene& s) {
       s.target = s.file(std::string(256, 'x') + ".ac3");
       s.args = withLibrary(s, {s.source, s.target});
     },
     2,
     "tolvane-cli: $TARGET: Invalid filename.\n",
     {},
     false,
     true},
    // The longest name the folder takes works; the default target of a 251-byte source is one.
    {"TargetNameOfTheLongestLength",
     [](Scene& s) {
       const std::string source = s.file(std::string(247, 's') + ".ac3");
       fs::rename(s.source, source);
       s.source = source;
       s.args = withLibrary(s, {s.source});
     },
     0,
     "",
     {std::string(247, 's') + ".ac3", std::string(247, 's') + "_fix.ac3"}},
    {"LogThatCannotBeCreated",
     [](Scene& s) {
       s.args = withLibrary(s, {"--log", s.file("no/run.log"), s.source, s.target});
     },
     2,
     "tolvane-cli: Cannot create file $DIR/no/run.log.\n",
     {"movie_fix.ac3"}},
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, ClearMessageAndNothingLost) {
  const BadInputCase& c = GetParam();
  Scene s;
  c.prepare(s);
  const Bytes sourceBefore = fs::is_regular_file(s.source) ? readFile(s.source) : Bytes{};
  CliOptions options;
  options.unprivileged = s.unprivileged;

  options.bindFrom = s.bindFrom;
  options.bindOnto = s.bindOnto;
  const CliResult r = runCli(s.args, options);
  REQUIRE_PREREQUISITE(r.exitStatus != kCannotMount, "a bind mount (root)");
  // Let the test clean up whatever the case locked.
  for (const auto& entry : fs::recursive_directory_iterator(s.dir.path()))
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);

  std::string err = c.err;
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"$SOURCE", s.source},
                                   {"$TARGET", s.target},
                                   {"$DIR", s.dir.path().string()}}) {
    if (const auto at = err.find(name); at != std::string::npos) err.replace(at, name.size(), path);
  }
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(r.err, err);
  if (fs::is_regular_file(s.source)) {
    EXPECT_TRUE(readFile(s.source) == sourceBefore) << "the source changed";
  }
  std::set<std::string> expected = c.leftBehind;
  expected.insert("silence");
  if (c.name != std::string("MissingSource") && s.source == s.file("movie.ac3"))
    expected.insert("movie.ac3");
  EXPECT_EQ(namesIn(s.dir.path()), expected);
  if (c.logEndsBeforeClosingLines) {
    EXPECT_EQ(r.out.find("Size of source file: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fixing..."), std::string::npos) << r.out;
  }
  if (c.nothingScanned) {
    EXPECT_EQ(r.out.find("Scanning..."), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BadUsageTest, EmptyTargetOrLogNameIsAUsageError) {
  Scene s;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{s.source, ""}, std::vector<std::string>{"--log", "", s.source}}) {
    const CliResult r = runCli(args);
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_EQ(r.err.rfind("tolvane-cli: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(namesIn(s.dir.path()), (std::set<std::string>{"movie.ac3", "silence"}));
}

// Runs tolvane-cli with its output discarded and returns the raw wait status; limit, when
// set, caps the size of any file it writes (a disk that fills up), with SIGXFSZ ignored so
// that the write fails instead of the process dying.
int runDetached(const std::vector<std::string>& args, rlim_t limit = RLIM_INFINITY,
                const std::function<void(pid_t)>& whileRunning = {}) {
  const std::string program = cliPath();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    if (limit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit r{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (whileRunning) whileRunning(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A replaced target keeps its old contents until the repair is whole: a run that fails
// halfway (here the disk fills up) leaves the old file exactly as it was, and no
// temporary file.
TEST(BadInputTargetTest, FailedRunLeavesAnExistingTargetAsItWas) {
  Scene s;
  const Bytes old = {'o', 'l', 'd'};
  writeFile(s.target, old);
  const int status = runDetached(withLibrary(s, {"--yes", s.source, s.target}), 20000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_TRUE(readFile(s.target) == old);
  EXPECT_EQ(namesIn(s.dir.path()),
            (std::set<std::string>{"movie.ac3", "movie_fix.ac3", "silence"}));
}

// True once the process holds a file open in folder other than the source: the target being
// written, with a name or without one.
bool writesInto(pid_t pid, const fs::path& folder, const std::string& source) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string to = fs::read_symlink(fd.path(), ec).string();
    if (to.rfind(folder.string() + "/", 0) == 0 && to != source &&
        to.find("/silence/") == std::string::npos)
      return true;
  }
  return false;
}

// Killed halfway, in any way there is (SIGKILL included, which no process can act on), the
// run leaves neither a partial target nor a temporary file.
TEST(BadInputSignalTest, KilledRunLeavesNoFileBehind) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Scene s;
    Stream big;
    big.frames(2, kFrame).cutFrame(kFrame, 1056);
    for (int i = 0; i < 40; ++i) big.frames(1000, kFrame).cutFrame(kFrame, 1056);
    writeFile(s.source, big.data());
    const Bytes sourceBefore = readFile(s.source);
    const int status =
        runDetached(withLibrary(s, {s.source, s.target}), RLIM_INFINITY, [&](pid_t pid) {
          // Wait until the target is open, so the signal lands while it is written.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!writesInto(pid, s.dir.path(), s.source) &&
                 std::chrono::steady_clock::now() < deadline) {
          }
          ::kill(pid, sig);
        });
    const std::set<std::string> names = namesIn(s.dir.path());
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(names, (std::set<std::string>{"movie.ac3", "silence"}));
    } else {
      // The run finished before the signal: then the target is whole and nothing else is left.
      EXPECT_EQ(names, (std::set<std::string>{"movie.ac3", "movie_fix.ac3", "silence"}));
    }
    EXPECT_TRUE(readFile(s.source) == sourceBefore);
  }
}

// A target that is a symbolic link stays a link: the repair goes where it points, by the
// same temporary name and rename beside the file it points to.
TEST(BadInputTargetTest, LinkAsTargetIsWrittenWhereItPoints) {
  Scene s;
  fs::create_directory(s.file("out"));
  fs::create_symlink("out/real.ac3", s.target);
  const CliResult r = runCli(withLibrary(s, {s.source, s.target}));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(s.target));
  const Bytes repaired = readFile(s.file("out/real.ac3"));
  EXPECT_EQ(repaired.size(), 42u * kFrame) << "20 frames, two of silence, 20 frames";
  EXPECT_EQ(namesIn(s.file("out")), (std::set<std::string>{"real.ac3"}));
}

}  // namespace
}  // namespace tolvane::test
