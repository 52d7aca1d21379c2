// The repaired file's way onto the disk. A regular target is written under a temporary
// name in its own folder and put in place by rename only once it is complete, so that a
// failure or an interrupt never leaves a partial file that looks like a repair, and an
// existing file is never lost before its replacement is whole. /dev/null and /dev/full
// are written directly.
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
  // An uncommitted temporary file is removed.
  ~TargetFile();

  ByteFile& file() { return file_; }

  // Closes the file and puts it in place. mayReplace is asked only when a file has appeared
  // at the path that nobody agreed to replace; on No that file stays as it is, the repair
  // is removed, and commit returns false.
  bool commit(const std::function<bool()>& mayReplace);

 private:
  TargetFile(ByteFile file, std::string temporary, std::string finalPath, std::string displayPath,
             bool replaceAllowed);
  void discard() noexcept;

  ByteFile file_;
  std::string temporary_;    // empty when written in place
  std::string finalPath_;    // the resolved path the temporary file becomes
  std::string displayPath_;  // the path as the user gave it, for failures
  bool replaceAllowed_ = false;
};

// Removes the temporary files of unfinished targets when the process is ended by SIGINT,
// SIGTERM or SIGHUP, then ends it as the signal would have. Front ends call it once.
void installTemporaryFileCleanup();

}  // namespace tolvane::engine
