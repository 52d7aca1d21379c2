// The command line's sinks: the run log goes to standard output, notices and the
// progress display to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/run/sinks.h"

namespace tolvane::cli {

inline constexpr std::string_view kProgramName = "tolvane-cli";
// The failure of a run whose log could not be written out.
inline constexpr const char* kStdoutFailure = "Cannot write the run log to standard output";

// Writes "tolvane-cli: " + text as one line on standard error.
void printNoticeLine(std::string_view text);

// A one-line percentage on standard error, drawn only when standard error is a terminal:
// redirected output must stay free of carriage returns and redraws.
class TerminalProgress : public engine::ProgressSink {
 public:
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}
  void setMinimum(std::int32_t value) override;
  void setMaximum(std::int32_t value) override;
  void setPosition(std::int32_t value) override;
  // Wipes the drawn line, so that the next line of output starts at the left margin.
  void erase();

 private:
  void draw();

  bool enabled_;
  std::int32_t minimum_ = 0;
  std::int32_t maximum_ = 0;
  std::int32_t position_ = 0;
  int shownPercent_ = -1;  // -1 while nothing is drawn
};

// Throws an IoError when standard output cannot take a line.
class StdoutLog : public engine::RunLogSink {
 public:
  explicit StdoutLog(TerminalProgress& progress) : progress_(progress) {}
  // Standard output cannot take back what it printed, and each run starts a fresh
  // process anyway, so there is nothing to clear.
  void clear() override {}
  void append(std::string_view line) override;

 private:
  TerminalProgress& progress_;
};

enum class QuestionPolicy {
  AnswerYes,    // --yes
  AskTerminal,  // standard input is a terminal
  AnswerNo,     // nobody there to answer
};

class StderrNotices : public engine::NoticeSink {
 public:
  StderrNotices(QuestionPolicy policy, TerminalProgress& progress)
      : policy_(policy), progress_(progress) {}
  void showError(std::string_view text) override;
  engine::Answer ask(std::string_view text) override;
  // The failure notice of an input/output failure that ended the run.
  void showFailure(std::string_view text);

 private:
  QuestionPolicy policy_;
  TerminalProgress& progress_;
};

}  // namespace tolvane::cli
