// The run log of one run: the lines kept for saving, each also handed to the
// front end's sink as it is appended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/sinks.h"

namespace tolvane::engine {

class RunLog {
 public:
  explicit RunLog(RunLogSink& sink) : sink_(sink) {}
  void clear();
  void append(std::string line);
  const std::vector<std::string>& lines() const { return lines_; }
  // One line per log line, each ended by CR LF, the last one too. A path that cannot be
  // created raises "Cannot create file <path>".
  void saveTo(const std::string& path) const;

 private:
  RunLogSink& sink_;
  std::vector<std::string> lines_;
};

}  // namespace tolvane::engine
