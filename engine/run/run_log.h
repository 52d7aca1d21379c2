// The run log of one run: each line goes to the front end's sink as it is appended. The
// lines are kept for saving only when they are to be saved, and then in a temporary file,
// so that a long log costs no memory.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "engine/run/sinks.h"

namespace tolvane::engine {

class RunLog {
 public:
  explicit RunLog(RunLogSink& sink) : sink_(sink) {}
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void clear();
  void append(std::string line);
  // From now on, keep every line for saveTo.
  // From now on, keep every line for saveTo, in a file without a name in folder.
  void keepForSaving(const std::string& folder);
  // Hands the kept lines to their file, so that a full or failing folder is known before the
  // run puts its target in place; the failure names the folder.
  void flushKept() const;
  // One line per log line, each ended by CR LF, the last one too. A path that cannot be
  // created raises "Cannot create file <path>". check, when given, sees the file the path
  // opened before anything of it is cut, and what it throws ends the saving.
  void saveTo(const std::string& path,
              const std::function<void(const struct stat&)>& check = {}) const;

 private:
  RunLogSink& sink_;
  std::string keptFolder_;     // where kept_ lives, named in its failures
  std::FILE* kept_ = nullptr;  // the lines as saveTo writes them; null when not kept
};

}  // namespace tolvane::engine
