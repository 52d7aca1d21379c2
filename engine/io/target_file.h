// The repaired file's way onto the disk. A regular target is written as a file without a name
// in its own folder and given its name only once it is complete, so that a failure or the
// process's death in any way (SIGKILL and power loss included) never leaves a partial file,
// and an existing file is never lost before its replacement is whole. Where the file system
// cannot make a file without a name, the target is written under a temporary name beside it
// instead, which an interrupt removes. /dev/null and /dev/full are written directly.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/io/byte_file.h"

namespace tolvane::engine {

class TargetFile {
 public:
  // replaceAllowed: the user has answered Yes to replacing a file at path. Without it, a
  // file found at path when the target is put in place is not replaced unless commit's
  // question says so.
  static TargetFile create(const std::string& path, bool replaceAllowed);

  TargetFile(TargetFile&& other) noexcept;
  TargetFile& operator=(TargetFile&&) = delete;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  // An uncommitted target is removed (or, unnamed, simply let go).
  ~TargetFile();

  ByteFile& file() { return file_; }

  // Closes the file and puts it in place. mayReplace is asked only when a file has appeared
  // at the path that nobody agreed to replace; on No that file stays as it is, the repair
  // is removed, and commit returns false.
  bool commit(const std::function<bool()>& mayReplace);

 private:
  TargetFile(ByteFile file, int anchor, std::string temporary, std::string finalPath,
             std::string displayPath, bool replaceAllowed);
  void discard() noexcept;
  // Gives the unnamed file the final name without replacing anything; false when a file is
  // there.
  bool linkNoReplace();
  // Gives the file the final name, replacing what is there in one step.
  void replace();

  ByteFile file_;
  // Unnamed: a second descriptor of the file, kept open past closing file_, through which
  // it gets its name. -1 when written under a temporary name or in place.
  int anchor_ = -1;
  std::string temporary_;    // written under this name; empty when unnamed or in place
  std::string finalPath_;    // the resolved path the file gets
  std::string displayPath_;  // the path as the user gave it, for failures
  bool replaceAllowed_ = false;
};

// Whether a path's last component is longer than its folder's file system takes: checked
// before a run reads anything, so that such a target fails at once rather than after a scan.
bool nameTooLong(const std::string& path);

// Removes the temporary files of unfinished targets when the process is ended by SIGINT,
// SIGTERM, SIGHUP, SIGQUIT or SIGPIPE, then ends it as the signal would have; a signal the
// process ignores stays ignored. Only targets written under a temporary name need it, but
// front ends call it once all the same.
void installTemporaryFileCleanup();

}  // namespace tolvane::engine
