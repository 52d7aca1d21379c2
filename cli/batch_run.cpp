#include "cli/batch_run.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_status.h"
#include "cli/proposed_target.h"
#include "cli/quoted_name.h"
#include "cli/run_report.h"
#include "cli/terminal_run.h"
#include "cli/terminal_sinks.h"
#include "engine/container/container_format.h"
#include "engine/container/container_repair.h"
#include "engine/format/ac3_header.h"
#include "engine/io/byte_file.h"
#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "engine/precise/eac3_detection.h"
#include "engine/run/output_names.h"

namespace tolvane::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// What the batch knows of one source before its run.
struct Planned {
  std::string source;
  std::string target;
  std::string log;  // empty without --log-each
  std::string map;  // empty without --map-each
  std::optional<std::int64_t> size;
  std::string group;       // the folder it was found in, or its own folder when given itself
  bool container = false;  // its target is its AC-3 track
  std::string refusal;     // why it is not run at all; empty when it is run
};

// How a source ended, in the batch's order.
struct Done {
  bool started = false;
  bool ended = false;
  // Without its log and stretches when its run wrote a report: those wait in runReport, so
  // that a batch holds no source's whole entry until its own report is written.
  json entry;
  std::string runReport;
  // A run on every track of a container reports each track apart: the tracks after the first.
  std::vector<json> more;
};

// ---- which files a folder search repairs --------------------------------------------------

enum class Recognised { Audio, NotAudio, Unreadable };

// Three AC-3 frames in a row, each where the one before says it ends.
bool holdsAc3Frames(const std::vector<std::uint8_t>& b) {
  for (std::size_t p = 0; p + 1 < b.size(); ++p) {
    if (b[p] != 0x0B || b[p + 1] != 0x77) continue;
    std::size_t at = p;
    int chain = 0;
    while (chain < 3 && at + 1 < b.size() && b[at] == 0x0B && b[at + 1] == 0x77) {
      const auto header = engine::parseAc3Header(b.data() + at, b.size() - at);
      if (!header || header->frameBytes == 0) break;
      at += header->frameBytes;
      ++chain;
    }
    if (chain == 3) return true;
  }
  return false;
}

// A program or transport stream is audio for us when it carries a track we repair (AC-3 or
// E-AC-3).
bool holdsRepairableTrack(const std::string& path, const engine::SourceProbe& probe) {
  std::string problem;
  return engine::chooseTrack(engine::surveyTracks(path, probe), 0, &problem) != nullptr;
}

// The one place that decides, by content, whether a file found in a folder is audio this
// program reads: a raw AC-3 or E-AC-3 stream, or a container with an AC-3 track, told apart
// as a single run tells them apart.
Recognised recognise(const std::string& path) {
  std::vector<std::uint8_t> head(64 * 1024);
  try {
    engine::ByteFile in = engine::ByteFile::openForReading(path);
    const engine::SourceProbe probe = engine::probeSourceFile(in);
    if (probe.kind != engine::SourceKind::Raw)
      return holdsRepairableTrack(path, probe) ? Recognised::Audio : Recognised::NotAudio;
    std::size_t got = 0;
    for (std::int64_t n;
         got < head.size() &&
         (n = in.readAt(head.data() + got, static_cast<std::int64_t>(head.size() - got),
                        static_cast<std::int64_t>(got))) > 0;)
      got += static_cast<std::size_t>(n);
    head.resize(got);
  } catch (const engine::IoError&) {
    return Recognised::Unreadable;
  }
  if (holdsAc3Frames(head) || engine::sourceLooksLikeEac3(path)) return Recognised::Audio;
  return Recognised::NotAudio;
}

std::optional<std::int64_t> sizeOf(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// NAME_fix.EXT of a source's file name; NAME_fix.ac3 (.eac3) for a container's track.
std::string fixedName(const Planned& p, bool raw, int track) {
  const std::string fileName = fs::path(p.source).filename().string();
  if (auto target = proposedTarget(p.source, raw, track))
    return fs::path(*target).filename().string();
  return fileName + "_fix";
}

// A container's name that keeps its extension, for when NAME_fix.ac3 is taken by a raw
// stream of the same name in the same folder (movie.vob beside movie.ac3): NAME_EXT_fix.ac3.
std::string containerNameKeepingExtension(const Planned& p, const std::string& fixed) {
  const fs::path name = fs::path(p.source).filename();
  std::string extension = name.extension().string();
  if (!extension.empty()) extension[0] = '_';
  return name.stem().string() + extension + "_fix" + fs::path(fixed).extension().string();
}

// NAME_fix.EXT gives NAME_fix.log, NAME_fix.svg and the like.
std::string besideTarget(const std::string& target, const char* extension) {
  const std::string name = fs::path(target).filename().string();
  const auto dot = name.find_last_of('.');
  return (fs::path(target).parent_path() /
          ((dot == std::string::npos ? name : name.substr(0, dot)) + extension))
      .string();
}

// Files and folders as given, folders searched recursively in name order, each source
// once. A file named on the command line is always run; files found in folders only when
// they match --glob and hold audio, or cannot be read (their run says why).
std::vector<Planned> collect(const BatchRequest& request, int& notRecognised) {
  std::vector<Planned> found;
  std::vector<std::string> seen;
  auto add = [&](const std::string& path, const std::string& group) {
    std::error_code error;
    const std::string key = fs::weakly_canonical(path, error).string();
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(key);
    Planned p;
    p.source = path;
    p.group = group;
    p.size = sizeOf(path);
    p.container =
        !request.options.raw && engine::probeSourceFile(path).kind != engine::SourceKind::Raw;
    found.push_back(std::move(p));
  };
  for (const std::string& argument : request.sources) {
    std::error_code error;
    if (!fs::is_directory(argument, error)) {
      add(argument, fs::path(argument).parent_path().string());
      continue;
    }
    std::vector<std::string> files;
    fs::recursive_directory_iterator it(argument, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code kindError;
      if (!it->is_regular_file(kindError)) continue;
      files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      const std::string name = fs::path(file).filename().string();
      if (request.glob && fnmatch(request.glob->c_str(), name.c_str(), 0) != 0) continue;
      if (recognise(file) == Recognised::NotAudio) {
        ++notRecognised;
        continue;
      }
      add(file, fs::path(file).parent_path().string());
    }
  }
  return found;
}

// Targets in the output folder: NAME_fix.EXT, except where two sources would share a name;
// those keep the folders they came from, below the folder all of them share.
void nameTargets(std::vector<Planned>& planned, const BatchRequest& request) {
  std::vector<std::string> names;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> inFolder;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    names.push_back(fixedName(planned[i], request.options.raw, request.options.track));
    std::error_code error;
    const fs::path folder =
        fs::weakly_canonical(fs::absolute(planned[i].source).parent_path(), error);
    inFolder[{folder.string(), names[i]}].push_back(i);
  }
  // No folder of theirs could tell apart sources that share one: the containers among them
  // keep their extension in their names.
  for (const auto& [key, users] : inFolder) {
    if (users.size() < 2) continue;
    for (std::size_t i : users)
      if (planned[i].container) names[i] = containerNameKeepingExtension(planned[i], names[i]);
  }
  std::map<std::string, std::vector<std::size_t>> byName;
  for (std::size_t i = 0; i < planned.size(); ++i) byName[names[i]].push_back(i);
  const fs::path out(request.outDir);
  for (const auto& [name, users] : byName) {
    if (users.size() == 1) {
      planned[users[0]].target = (out / name).string();
      continue;
    }
    std::vector<fs::path> folders;
    for (std::size_t i : users) {
      std::error_code error;
      folders.push_back(fs::weakly_canonical(fs::absolute(planned[i].source).parent_path(), error));
    }
    fs::path common = folders[0];
    for (const fs::path& f : folders) {
      fs::path shared;
      auto a = common.begin();
      auto b = f.begin();
      for (; a != common.end() && b != f.end() && *a == *b; ++a, ++b) shared /= *a;
      common = shared;
    }
    for (std::size_t k = 0; k < users.size(); ++k) {
      const fs::path relative = folders[k].lexically_relative(common);
      planned[users[k]].target = (out / relative / name).lexically_normal().string();
    }
  }
  for (Planned& p : planned) {
    if (request.logEach) p.log = besideTarget(p.target, ".log");
    if (request.mapEach) p.map = besideTarget(p.target, ".svg");
  }
}

// A run that wrote over another source of the batch would destroy it, or hand that source's
// run its repair instead of the file it was given, depending on which run came first. So
// every target, log and map is held against every source before any run starts, and a
// source whose output would land on one is refused: the outcome is the same in any order
// and with any number of jobs.
void refuseOutputsOverSources(std::vector<Planned>& planned) {
  std::set<std::pair<dev_t, ino_t>> existing;
  std::vector<engine::FileIdentity> missing;
  for (const Planned& p : planned) {
    engine::FileIdentity id = engine::identify(p.source);
    if (id.exists)
      existing.insert({id.dev, id.ino});
    else
      missing.push_back(std::move(id));
  }
  auto isASource = [&](const std::string& path) {
    const engine::FileIdentity id = engine::identify(path);
    if (id.exists) return existing.count({id.dev, id.ino}) > 0;
    return std::any_of(missing.begin(), missing.end(),
                       [&](const engine::FileIdentity& m) { return engine::sameFile(id, m); });
  };
  for (Planned& p : planned) {
    const std::pair<const std::string*, const char*> outputs[] = {
        {&p.target, "Target file"}, {&p.log, "Log file"}, {&p.map, "Map file"}};
    for (const auto& [path, what] : outputs) {
      if (path->empty() || !isASource(*path)) continue;
      p.refusal = std::string(what) + " is a source of this batch: " + *path + " (skipped)";
      break;
    }
  }
}

// ---- the batch's own folders ----------------------------------------------------------------
// Made and cleared through the engine's file-system seam, as its files are written, so that a
// disk that fails here is tested like one that fails under a report.

// Makes folder and each folder above it that is missing; the first failure, or none. A name
// that is there already and is no folder fails as create_directories fails it.
std::error_code makeFolders(const fs::path& folder) {
  if (folder.empty()) return std::make_error_code(std::errc::invalid_argument);
  engine::FileSystem& files = engine::fileSystem();
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (part.empty() || part == made.root_path()) continue;
    if (files.makeFolderAt(AT_FDCWD, made.c_str(), 0777) == 0) continue;
    const int err = errno;
    std::error_code kindError;
    if (err != EEXIST) return {err, std::generic_category()};
    if (!fs::is_directory(made, kindError)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

// A folder below base that only this batch uses, named as mkdtemp names one; empty with errno
// set when none could be made.
std::string makePrivateFolder(const fs::path& base, std::string& tried) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(
      (static_cast<std::uint64_t>(seed()) << 32) ^ static_cast<std::uint64_t>(::getpid()) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  tried = (base / "tolvane-batch.XXXXXX").string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = (base / "tolvane-batch.").string();
    for (int k = 0; k < 6; ++k) name += kLetters[random() % (sizeof kLetters - 1)];
    if (engine::fileSystem().makeFolderAt(AT_FDCWD, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

// Removes folder and all it holds, as far as it can: what is left behind costs no run.
void removeFolder(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> inside;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
       it.increment(error))
    inside.push_back(it->path());
  for (const fs::path& entry : inside) {
    std::error_code kindError;
    if (fs::is_directory(fs::symlink_status(entry, kindError))) {
      removeFolder(entry);
    } else {
      engine::fileSystem().removeAt(AT_FDCWD, entry.c_str(), 0);
    }
  }
  engine::fileSystem().removeAt(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
}

// ---- interrupts ---------------------------------------------------------------------------

volatile std::sig_atomic_t interruptSignal = 0;

extern "C" void noteInterrupt(int sig) { interruptSignal = sig; }

void installInterruptHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait for a run returns at once
    ::sigaction(sig, &action, nullptr);
  }
}

// ---- one run ------------------------------------------------------------------------------

std::string selfPath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("/proc/self/exe") : self.string();
}

struct Child {
  pid_t pid = -1;
  std::size_t index = 0;
  std::string reportFile;
  std::string errFile;
};

Child startRun(const std::string& self, const BatchRequest& request, const Planned& p,
               std::size_t index, const std::string& workFolder) {
  Child child;
  child.index = index;
  child.reportFile = workFolder + "/" + std::to_string(index) + ".json";
  child.errFile = workFolder + "/" + std::to_string(index) + ".err";
  std::vector<std::string> args = {self};
  const std::vector<std::string> options = request.options.words();
  args.insert(args.end(), options.begin(), options.end());
  if (!p.log.empty()) args.insert(args.end(), {"--log", p.log});
  if (!p.map.empty()) args.insert(args.end(), {"--map", p.map});
  args.insert(args.end(), {"--report", child.reportFile, "--", p.source, p.target});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  engine::FileSystem& files = engine::fileSystem();
  const int in = files.openAt(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0);
  const int out = files.openAt(AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC, 0);
  const int err =
      files.openAt(AT_FDCWD, child.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) {
    const int error = errno;
    for (const int fd : {in, out, err})
      if (fd >= 0) files.close(fd);
    throw engine::makeIoError(engine::codeFromErrno(error), child.errFile);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (const int fd : {in, out, err}) files.close(fd);
    throw engine::makeIoError(engine::codeFromErrno(error));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(kExitInternal);
  }
  files.close(in);
  files.close(out);
  files.close(err);
  child.pid = pid;
  return child;
}

// What a run left in the batch's folder; empty when it left nothing there, or it cannot be read
// (the run's entry then says it ended without a word).
std::string readText(const std::string& path) {
  std::string text;
  try {
    engine::ByteFile file = engine::ByteFile::openForReading(path);
    char chunk[64 << 10];
    for (std::int64_t n;
         (n = file.readAt(chunk, sizeof chunk, static_cast<std::int64_t>(text.size()))) > 0;)
      text.append(chunk, static_cast<std::size_t>(n));
  } catch (const engine::IoError&) {
    return {};
  }
  return text;
}

// The entry of a source whose run said nothing for itself.
json plainEntry(const Planned& p, std::string_view outcome, int status,
                std::vector<std::string> notices, bool raw) {
  SourceFacts facts;
  facts.path = p.source;
  if (!raw) facts.kind = engine::probeSourceFile(p.source).kind;
  facts.size = p.size;
  facts.outcome = outcome;
  facts.exitStatus = status;
  RunRecord record;
  record.notices = std::move(notices);
  return sourceReport(facts, record);
}

int statusOf(const json& entry) { return entry.at("exit_status").get<int>(); }

std::string damagedText(const json& entry) {
  const json& damaged = entry.at("totals").at("damaged");
  return damaged.is_object() ? damaged.at("time").get<std::string>() : std::string("-");
}

std::string resultLine(const json& entry) {
  char text[96];
  std::snprintf(text, sizeof text, "%-3d %6lld %6lld  %12s  ", statusOf(entry),
                static_cast<long long>(entry.at("totals").at("stretches").get<std::int64_t>()),
                static_cast<long long>(entry.at("totals").at("frames_added").get<std::int64_t>()),
                damagedText(entry).c_str());
  return text + quotedName(entry.at("path").get<std::string>());
}

// One line on the terminal: files done of all, bytes done, rate and time left.
class BatchProgress {
 public:
  BatchProgress(bool enabled, std::size_t files, std::int64_t bytes)
      : enabled_(enabled), files_(files), bytes_(bytes), start_(Clock::now()) {}
  void fileDone(std::int64_t bytes) {
    ++filesDone_;
    bytesDone_ += bytes;
    draw();
  }
  void draw() {
    if (!enabled_) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytesDone_) / seconds : 0;
    char text[160];
    const double left = rate > 0 ? static_cast<double>(bytes_ - bytesDone_) / rate : 0;
    std::snprintf(
        text, sizeof text, "\r%s: %zu of %zu files, %.1f of %.1f MB, %.1f MB/s, %s left ",
        std::string(kProgramName).c_str(), filesDone_, files_,
        static_cast<double>(bytesDone_) / 1e6, static_cast<double>(bytes_) / 1e6, rate / 1e6,
        rate > 0 ? engine::clockText(static_cast<std::int64_t>(left * 1000)).substr(0, 8).c_str()
                 : "--:--:--");
    shown_ = text;
    std::fflush(stdout);
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
  void erase() {
    if (!enabled_ || shown_.empty()) return;
    std::string blank(shown_.size(), ' ');
    blank[0] = '\r';
    std::fprintf(stderr, "%s\r", blank.c_str());
    std::fflush(stderr);
    shown_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  std::size_t files_;
  std::int64_t bytes_;
  std::size_t filesDone_ = 0;
  std::int64_t bytesDone_ = 0;
  Clock::time_point start_;
  std::string shown_;
};

// The notices of a run, each naming the source it is about. The run quoted the names in
// them already, so the source is looked for as it quoted it.
void passNotices(const std::string& errText, const Planned& p) {
  std::istringstream lines(errText);
  const std::string prefix = std::string(kProgramName) + ": ";
  const std::string source = quotedName(p.source);
  for (std::string line; std::getline(lines, line);) {
    std::string text = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
    if (text.find(source) == std::string::npos) text = source + ": " + text;
    printNoticeLine(text);
  }
}

}  // namespace

int defaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

int runBatch(const BatchRequest& request) {
  installInterruptHandlers();
  // A reader of the lines that goes away (tolvane-cli --out-dir ... | head) fails the write
  // instead of killing the batch without a word while its runs go on unwatched.
  std::signal(SIGPIPE, SIG_IGN);
  int notRecognised = 0;
  std::vector<Planned> planned = collect(request, notRecognised);
  nameTargets(planned, request);
  refuseOutputsOverSources(planned);
  if (request.reportPath && *request.reportPath != "-") {
    // Written once every run has ended: a name it cannot take would cost the whole batch's
    // report, and a source's name would cost the source.
    const std::string& report = *request.reportPath;
    if (namesAFolder(report)) {
      printNoticeLine(quotedName(report) + ": Report file is a folder. Choose a file to write");
      return kExitStopped;
    }
    const engine::FileIdentity id = engine::identify(report);
    for (const Planned& p : planned) {
      if (!engine::sameFile(id, engine::identify(p.source))) continue;
      printNoticeLine(quotedName(report) +
                      ": Report file is a source of this batch. Choose another report file");
      return kExitStopped;
    }
  }
  const bool reportOnStdout = request.reportPath && *request.reportPath == "-";
  // Standard output is the report's alone when it carries one; the lines go to standard
  // error then.
  FILE* lines = reportOnStdout ? stderr : stdout;

  std::error_code error = makeFolders(request.outDir);
  if (error) {
    printNoticeLine(quotedName(request.outDir) + ": " + error.message() + ".");
    return kExitIoFailure;
  }
  std::string tried;
  const std::string workFolder = makePrivateFolder(fs::temp_directory_path(error), tried);
  if (workFolder.empty()) {
    const int err = errno;
    printNoticeLine(quotedName(tried) + ": " + std::strerror(err) + ".");
    return kExitIoFailure;
  }

  std::int64_t totalBytes = 0;
  for (const Planned& p : planned) totalBytes += p.size.value_or(0);
  BatchProgress progress(isatty(STDERR_FILENO) == 1, planned.size(), totalBytes);
  std::vector<Done> done(planned.size());
  const std::string self = request.program.empty() ? selfPath() : request.program;
  std::map<pid_t, Child> running;
  std::size_t next = 0;
  bool forwarded = false;
  // Standard output could not take a line: nobody reads what the batch says, so no new run
  // starts. Those under way finish, since their targets are whole and no worse for it.
  bool linesLost = false;
  auto noteLostLines = [&] {
    if (lines == stdout && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) linesLost = true;
  };

  auto finish = [&](std::size_t i, json entry, std::string runReport = {}) {
    done[i].ended = true;
    done[i].entry = std::move(entry);
    done[i].runReport = std::move(runReport);
    progress.erase();
    std::fprintf(lines, "%s\n", resultLine(done[i].entry).c_str());
    for (const json& e : done[i].more) std::fprintf(lines, "%s\n", resultLine(e).c_str());
    std::fflush(lines);
    noteLostLines();
    progress.fileDone(planned[i].size.value_or(0));
  };

  progress.draw();
  while (true) {
    while (interruptSignal == 0 && !linesLost &&
           running.size() < static_cast<std::size_t>(request.jobs) && next < planned.size()) {
      const std::size_t i = next++;
      const Planned& p = planned[i];
      done[i].started = true;
      if (!p.refusal.empty()) {
        progress.erase();
        printNoticeLine(quotedName(p.source) + ": " + p.refusal);
        finish(i, plainEntry(p, "skipped", kExitStopped, {p.refusal}, request.options.raw));
        continue;
      }
      // No questions in a batch: an existing target is left alone unless --yes says otherwise.
      if (!request.options.answerYes && fs::exists(fs::symlink_status(p.target, error))) {
        finish(i, plainEntry(p, "skipped", kExitStopped,
                             {"Target file already exists: " + p.target + " (skipped)"},
                             request.options.raw));
        continue;
      }
      // A folder that cannot be made is the run's to report, as it reports a target's.
      makeFolders(fs::path(p.target).parent_path());
      try {
        Child child = startRun(self, request, p, i, workFolder);
        running.emplace(child.pid, child);
      } catch (const engine::IoError& failure) {
        // Without a place for its notices the run is not started; the batch goes on.
        const std::string notice =
            (failure.path().empty() ? std::string() : quotedName(failure.path()) + ": ") +
            engine::failureNoticeText(failure.what());
        progress.erase();
        printNoticeLine(quotedName(p.source) + ": " + notice);
        finish(i, plainEntry(p, outcomeText(engine::RunOutcome::Kind::IoFailure), kExitIoFailure,
                             {notice}, request.options.raw));
      }
    }
    if (running.empty()) break;
    if (interruptSignal != 0 && !forwarded) {
      // The runs under way stop as a single run stops on the signal: their unfinished
      // targets removed. A terminal's Ctrl-C has reached them already; kill(1) has not.
      for (const auto& [pid, child] : running) ::kill(pid, interruptSignal);
      forwarded = true;
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    const Child child = it->second;
    running.erase(it);
    const Planned& p = planned[child.index];
    passNotices(readText(child.errFile), p);
    json entry;
    std::string runReport;
    try {
      const json entries = runReportSummaries(child.reportFile);
      entry = entries.at(0);
      for (std::size_t k = 1; k < entries.size(); ++k)
        done[child.index].more.push_back(entries.at(k));
      runReport = child.reportFile;
    } catch (const std::exception&) {
      // The run ended before it could say anything: a signal, or a crash.
      const bool interrupted = WIFSIGNALED(status) && interruptSignal != 0;
      entry =
          plainEntry(p, interrupted ? "interrupted" : "internal failure",
                     interrupted ? 128 + WTERMSIG(status) : kExitInternal, {}, request.options.raw);
    }
    finish(child.index, std::move(entry), std::move(runReport));
  }
  progress.erase();

  // The summary: every source in the batch's order, then the totals.
  int worst = kExitCompleted;
  std::int64_t stretches = 0;
  std::int64_t added = 0;
  std::int64_t damagedMs = 0;
  std::map<std::string, int> outcomes;
  std::fprintf(lines, "\n%-3s %6s %6s  %12s  %s\n", "st", "bad", "added", "damaged", "source");
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (!done[i].ended)
      done[i].entry = plainEntry(planned[i], "not started",
                                 interruptSignal ? 128 + interruptSignal
                                 : linesLost     ? kExitIoFailure
                                                 : 128 + SIGINT,
                                 {}, request.options.raw);
    std::vector<json> entries{done[i].entry};
    entries.insert(entries.end(), done[i].more.begin(), done[i].more.end());
    for (const json& e : entries) {
      std::fprintf(lines, "%s  %s\n", resultLine(e).c_str(),
                   e.at("outcome").get<std::string>().c_str());
      const int s = statusOf(e);
      if (s == kExitStopped || s == kExitIoFailure || s == kExitInternal)
        worst = std::max(worst, s);
      stretches += e.at("totals").at("stretches").get<std::int64_t>();
      added += e.at("totals").at("frames_added").get<std::int64_t>();
      const json& damaged = e.at("totals").at("damaged");
      if (damaged.is_object())
        damagedMs += static_cast<std::int64_t>(damaged.at("seconds").get<double>() * 1000 + 0.5);
      ++outcomes[e.at("outcome").get<std::string>()];
    }
  }
  std::fprintf(lines, "Files: %zu", planned.size());
  for (const auto& [outcome, count] : outcomes)
    std::fprintf(lines, ", %s %d", outcome.c_str(), count);
  std::fprintf(lines, "\nBad stretches: %lld, frames added: %lld, damaged time: %s\n",
               static_cast<long long>(stretches), static_cast<long long>(added),
               engine::clockText(damagedMs).c_str());
  if (notRecognised > 0) std::fprintf(lines, "Not AC-3, left alone: %d files\n", notRecognised);
  std::fflush(lines);
  noteLostLines();
  if (linesLost) {
    // As for a single run whose log standard output could not take: a failure, whatever
    // the runs did.
    printNoticeLine(engine::failureNoticeText(kStdoutFailure));
    worst = std::max(worst, kExitIoFailure);
  }

  if (request.reportPath) {
    json opts = optionsReport(request.options);
    opts["out_dir"] = request.outDir;
    opts["jobs"] = request.jobs;
    opts["glob"] = request.glob ? json(*request.glob) : json(nullptr);
    opts["log_each"] = request.logEach;
    opts["map_each"] = request.mapEach;
    try {
      writeBatchReport(
          std::move(opts), planned.size(),
          [&done](std::size_t i) {
            return done[i].runReport.empty() ? BatchEntry{{}, done[i].entry}
                                             : BatchEntry{done[i].runReport, {}};
          },
          *request.reportPath);
    } catch (const engine::IoError& failure) {
      printNoticeLine(reportFailureNotice(failure));
      worst = std::max(worst, kExitIoFailure);
    }
  }
  removeFolder(workFolder);

  if (interruptSignal != 0) {
    const int sig = interruptSignal;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return worst;
}

}  // namespace tolvane::cli
