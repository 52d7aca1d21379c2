// Runs a front end's work in this process with standard output and standard error in files,
// as a terminal would show them, so that a test can put its own file system in front of it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/stream_builder.h"

namespace tolvane::test {

struct CapturedRun {
  int status = 0;
  std::string out;
  std::string err;
};

// run's status and what it wrote, its streams kept in files of folder. The streams as they
// were are kept where a child process started meanwhile does not inherit them.
inline CapturedRun runCapturingStreams(const std::function<int()>& run,
                                       const std::filesystem::path& folder) {
  const std::string outPath = (folder / "out").string();
  const std::string errPath = (folder / "err").string();
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const int savedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  CapturedRun result;
  result.status = run();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  const Bytes o = readFile(outPath);
  const Bytes e = readFile(errPath);
  result.out.assign(o.begin(), o.end());
  result.err.assign(e.begin(), e.end());
  return result;
}

}  // namespace tolvane::test
