// Runs the built tolvane-cli as a child process and captures what it says, the way a
// shell script would see it: standard output, standard error and the exit status.
// Standard input and standard error can be a pseudo-terminal, for the behaviour that
// depends on a person being there.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::test {

struct CliResult {
  int exitStatus = -1;  // -1 when the child did not exit normally (killed by a signal)
  std::string out;
  std::string err;

  std::vector<std::string> outLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(out.substr(start, nl - start));
    if (start < out.size()) lines.push_back(out.substr(start) + "<no newline>");
    return lines;
  }
};

// How one standard stream reaches the child when it is not the usual one (standard input
// /dev/null or the terminal, standard output and standard error pipes read here).
enum class StreamSetup {
  Usual,
  Closed,      // started with the descriptor closed, as by "<&-" or ">&-"
  ReaderGone,  // a pipe whose reading end is closed, as after "| head" has exited
  DiskFull,    // /dev/full
};

struct CliOptions {
  std::string workingDirectory;  // empty: the test's own
  bool stdinTerminal = false;    // else /dev/null
  std::string terminalInput;     // typed on the terminal when stdinTerminal
  bool stderrTerminal = false;   // else a pipe
  // Run as the unprivileged user "nobody" when the tests run as root (as CI does), so that
  // access rights are checked at all.
  bool unprivileged = false;
  StreamSetup stdinSetup = StreamSetup::Usual;
  StreamSetup stdoutSetup = StreamSetup::Usual;
  StreamSetup stderrSetup = StreamSetup::Usual;
  // The folder bindFrom shown at bindOnto as well, by a bind mount that only the program
  // sees (a mount namespace of its own, so nothing outlives it). Needs root; where the mount
  // cannot be made the program is not started and the status is kCannotMount.
  std::string bindFrom;
  std::string bindOnto;
};

inline constexpr int kCannotMount = 125;

inline CliOptions inFolder(std::string folder) {
  CliOptions o;
  o.workingDirectory = std::move(folder);
  return o;
}

inline CliOptions typedOnTerminal(std::string typed) {
  CliOptions o;
  o.stdinTerminal = true;
  o.terminalInput = std::move(typed);
  return o;
}

inline CliOptions stderrOnTerminal() {
  CliOptions o;
  o.stderrTerminal = true;
  return o;
}

// A pseudo-terminal pair; the test keeps the master, the child gets the slave.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("cannot open pseudo-terminal slave");
  }
  ~PseudoTerminal() {
    closeSlave();
    close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Once only the child holds the slave, the master reports its end when the child exits.
  void closeSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The program built with the tests, unless TOLVANE_CLI names another one.
inline std::string cliPath() {
  const char* path = std::getenv("TOLVANE_CLI");
  if (path != nullptr && *path != '\0') return path;
  return TOLVANE_CLI_PATH;
}

inline CliResult runCli(const std::vector<std::string>& args, const CliOptions& options = {}) {
  const std::string program = cliPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec, so that the program gets its three streams and nothing else of ours.
  int outPipe[2];
  int errPipe[2];
  int orphanPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(orphanPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  close(orphanPipe[0]);
  const int devFull = open("/dev/full", O_WRONLY | O_CLOEXEC);
  PseudoTerminal terminal;
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int childIn = options.stdinTerminal ? terminal.slave() : devNull;
  const int childErr = options.stderrTerminal ? terminal.slave() : errPipe[1];

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (!options.bindOnto.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(options.bindFrom.c_str(), options.bindOnto.c_str(), nullptr, MS_BIND, nullptr) != 0))
      _exit(kCannotMount);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
      _exit(127);
    if (options.unprivileged && getuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    }
    dup2(childIn, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(childErr, STDERR_FILENO);
    const StreamSetup setups[] = {options.stdinSetup, options.stdoutSetup, options.stderrSetup};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (setups[fd] == StreamSetup::Closed) close(fd);
      if (setups[fd] == StreamSetup::ReaderGone) dup2(orphanPipe[1], fd);
      if (setups[fd] == StreamSetup::DiskFull) dup2(devFull, fd);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(devNull);
  close(devFull);
  close(orphanPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  terminal.closeSlave();
  if (options.stdinTerminal && !options.terminalInput.empty()) {
    if (write(terminal.master(), options.terminalInput.data(), options.terminalInput.size()) < 0)
      throw std::runtime_error("cannot type on the pseudo-terminal");
  }

  // Read all three at once: a child blocked on a full pipe or terminal would never exit.
  CliResult result;
  std::string terminalOutput;
  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> open = {
      {outPipe[0], &result.out}, {errPipe[0], &result.err}, {terminal.master(), &terminalOutput}};
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const Source& s : open) fds.push_back({s.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].sink->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of a pipe, or EIO from a terminal master whose slave has gone.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (options.stderrTerminal) result.err = terminalOutput;
  return result;
}

}  // namespace tolvane::test
