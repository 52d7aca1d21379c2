#include "cli/terminal_sinks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/quoted_name.h"
#include "engine/io/io_error.h"

namespace tolvane::cli {
namespace {

constexpr int kBarWidth = 30;  // characters

// stdout is block-buffered when redirected; flushing it before anything goes to stderr
// keeps the two in the order the run said them when both end up in one file.
void flushStdout() { std::fflush(stdout); }

void writeStderr(const std::string& text) {
  flushStdout();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string noticeLine(std::string_view text) {
  std::string line(kProgramName);
  line += ": ";
  // Names are quoted where the line is made; anything else must not break the line either.
  line += withEscapedControls(text);
  return line;
}

bool isYes(std::string answer) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  answer.erase(answer.begin(), std::find_if_not(answer.begin(), answer.end(), blank));
  answer.erase(std::find_if_not(answer.rbegin(), answer.rend(), blank).base(), answer.end());
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

}  // namespace

void printNoticeLine(std::string_view text) { writeStderr(noticeLine(text) + "\n"); }

void TerminalProgress::setMinimum(std::int32_t value) {
  minimum_ = value;
  draw();
}

void TerminalProgress::setMaximum(std::int32_t value) {
  maximum_ = value;
  draw();
}

void TerminalProgress::setPosition(std::int32_t value) {
  position_ = value;
  draw();
}

void TerminalProgress::draw() {
  if (!enabled_ || maximum_ <= minimum_) return;
  // 64-bit: the range of a 32-bit display times 100 does not fit in 32 bits.
  const std::int64_t span = std::int64_t{maximum_} - minimum_;
  const std::int64_t done = std::clamp<std::int64_t>(std::int64_t{position_} - minimum_, 0, span);
  const int percent = static_cast<int>(done * 100 / span);
  // The phases report every 5,000 entries; redrawing only on a new percentage keeps a
  // slow terminal from holding up the run.
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  const int filled = percent * kBarWidth / 100;
  // Appended piece by piece: g++ 12 reports a false -Wrestrict overlap for
  // "literal" + std::string in an optimised build.
  std::string line(1, '\r');
  line += noticeLine("[");
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBarWidth - filled), ' ');
  line += "] ";
  if (percent < 100) line += ' ';
  if (percent < 10) line += ' ';
  line += std::to_string(percent) + "%";
  writeStderr(line);
}

void TerminalProgress::erase() {
  if (shownPercent_ < 0) return;
  shownPercent_ = -1;
  // Overwrite with blanks rather than a terminal control sequence, which not every
  // terminal understands.
  const std::size_t width = noticeLine("[").size() + kBarWidth + 6;
  std::string blank(1, '\r');
  blank.append(width, ' ');
  blank += '\r';
  writeStderr(blank);
}

void StdoutLog::append(std::string_view line) {
  progress_.erase();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Each line goes out at once, so that a reader that has gone (a closed pipe) or a full
  // disk ends the run here, as any failed write does, before the target is put in place.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
    throw engine::IoError(engine::codeFromErrno(errno), kStdoutFailure);
}

void StderrNotices::showError(std::string_view text) {
  progress_.erase();
  printNoticeLine(text);
}

engine::Answer StderrNotices::ask(std::string_view text) {
  progress_.erase();
  engine::Answer answer = engine::Answer::No;
  switch (policy_) {
    case QuestionPolicy::AnswerYes:
      printNoticeLine(text);
      answer = engine::Answer::Yes;
      break;
    case QuestionPolicy::AnswerNo:
      printNoticeLine(text);
      break;
    case QuestionPolicy::AskTerminal: {
      writeStderr(noticeLine(text) + " [y/N] ");
      std::string reply;
      if (std::getline(std::cin, reply)) {
        if (isYes(reply)) answer = engine::Answer::Yes;
      } else {
        // End of input is a No; finish the prompt's line so later output starts afresh.
        writeStderr("\n");
      }
      break;
    }
  }
  return answer;
}

void StderrNotices::showFailure(std::string_view text) {
  progress_.erase();
  printNoticeLine(text);
}

}  // namespace tolvane::cli
