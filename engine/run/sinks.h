// What a run needs from its front end: a run log, a progress display and the two
// kinds of message box. Each front end backs these with its own widgets or streams.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane::engine {

enum class Answer { Yes, No };

class RunLogSink {
 public:
  virtual ~RunLogSink() = default;
  virtual void clear() = 0;
  virtual void append(std::string_view line) = 0;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void setMinimum(std::int32_t value) = 0;
  virtual void setMaximum(std::int32_t value) = 0;
  virtual void setPosition(std::int32_t value) = 0;
};

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  // Tells the user why the run stopped; returns once the user has seen it.
  virtual void showError(std::string_view text) = 0;
  // Asks a yes/no question; anything but an explicit yes is No.
  virtual Answer ask(std::string_view text) = 0;
};

struct RunSinks {
  RunLogSink& log;
  ProgressSink& progress;
  NoticeSink& notices;
};

}  // namespace tolvane::engine
