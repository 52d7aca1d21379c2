// A file system in front of the real one that fails the calls a test chooses, as a worn
// disk, a full one or a network share would: the Nth read, write, copy, open, placement,
// folder made or file removed, of one file or of any, with the errno the test picks. A test can
// also act just before a call (change the source under the run, say). Every call is counted.
#pragma once

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/io/file_system.h"
#include "engine/repair/repair_run.h"
#include "tests/support/recording_sinks.h"

namespace tolvane::test {

class FailingFileSystem : public engine::FileSystem {
 public:
  enum class Op { Open, Read, Write, Copy, Place, Close, MakeFolder, Remove };

  // The nth call of op from now on (1 = the next one) fails with err; with every, that call
  // and all after it. pathPart, when set, counts only calls on files opened by a path that
  // contains it (a file opened without a name, in a folder, counts as that folder's path).
  void fail(Op op, int nth, int err, std::string pathPart = {}, bool every = false) {
    rules_.push_back(Rule{op, nth, err, std::move(pathPart), every, {}, 0});
  }
  // Runs action just before the nth call of op (on a file whose path contains pathPart).
  void before(Op op, int nth, std::function<void()> action, std::string pathPart = {}) {
    rules_.push_back(Rule{op, nth, 0, std::move(pathPart), false, std::move(action), 0});
  }
  int calls(Op op) const { return counts_[static_cast<std::size_t>(op)]; }

  int openAt(int dirFd, const char* path, int flags, mode_t mode) override {
    if (refused(Op::Open, path)) return -1;
    const int fd = FileSystem::openAt(dirFd, path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  ssize_t readAt(int fd, void* buffer, std::size_t n, off_t offset) override {
    return refused(Op::Read, pathOf(fd)) ? -1 : FileSystem::readAt(fd, buffer, n, offset);
  }
  ssize_t writeAt(int fd, const void* buffer, std::size_t n, off_t offset) override {
    return refused(Op::Write, pathOf(fd)) ? -1 : FileSystem::writeAt(fd, buffer, n, offset);
  }
  ssize_t write(int fd, const void* buffer, std::size_t n) override {
    return refused(Op::Write, pathOf(fd)) ? -1 : FileSystem::write(fd, buffer, n);
  }
  ssize_t copyRange(int in, loff_t* inOffset, int out, loff_t* outOffset, std::size_t n) override {
    if (refused(Op::Copy, pathOf(out))) return -1;
    return FileSystem::copyRange(in, inOffset, out, outOffset, n);
  }
  int linkAt(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    return refused(Op::Place, to) ? -1 : FileSystem::linkAt(fromDir, from, toDir, to, flags);
  }
  int renameAt(int fromDir, const char* from, int toDir, const char* to,
               unsigned int flags) override {
    return refused(Op::Place, to) ? -1 : FileSystem::renameAt(fromDir, from, toDir, to, flags);
  }
  int makeFolderAt(int dirFd, const char* path, mode_t mode) override {
    return refused(Op::MakeFolder, path) ? -1 : FileSystem::makeFolderAt(dirFd, path, mode);
  }
  int removeAt(int dirFd, const char* path, int flags) override {
    return refused(Op::Remove, path) ? -1 : FileSystem::removeAt(dirFd, path, flags);
  }
  int close(int fd) override {
    const std::string path = pathOf(fd);
    paths_.erase(fd);
    const int r = FileSystem::close(fd);
    return refused(Op::Close, path) ? -1 : r;
  }

 private:
  struct Rule {
    Op op;
    int nth;
    int err;
    std::string pathPart;
    bool every;
    std::function<void()> action;
    int seen;
  };

  std::string pathOf(int fd) const {
    const auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  // Counts the call and applies the rules that match it; true when it is to fail (errno set).
  bool refused(Op op, const std::string& path) {
    ++counts_[static_cast<std::size_t>(op)];
    int err = 0;
    for (Rule& r : rules_) {
      if (r.op != op || path.find(r.pathPart) == std::string::npos) continue;
      ++r.seen;
      if (r.seen < r.nth || (r.seen > r.nth && !r.every)) continue;
      if (r.action) {
        r.action();
      } else {
        err = r.err;
      }
    }
    if (err != 0) errno = err;
    return err != 0;
  }

  std::vector<Rule> rules_;
  std::map<int, std::string> paths_;
  std::array<int, 8> counts_{};
};

// One whole run with every file access of the engine going through fs.
inline engine::RunOutcome repairThrough(engine::FileSystem& fs, const engine::RunInputs& inputs,
                                        RecordingSinks& rec) {
  const engine::ScopedFileSystem seam(fs);
  engine::RunSinks sinks = rec.sinks();
  return engine::repairRun(inputs, sinks);
}

}  // namespace tolvane::test
