// Sinks that record what a run says, and answer the question as the test tells them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/run/sinks.h"

namespace tolvane::test {

class RecordingSinks : public engine::RunLogSink,
                       public engine::ProgressSink,
                       public engine::NoticeSink,
                       public engine::StretchSink {
 public:
  enum class Call { Minimum, Maximum, Position };

  void clear() override { lines.clear(); }
  void append(std::string_view line) override {
    lines.emplace_back(line);
    if (onLine) onLine(line);
  }
  void setMinimum(std::int32_t v) override { progress.emplace_back(Call::Minimum, v); }
  void setMaximum(std::int32_t v) override {
    progress.emplace_back(Call::Maximum, v);
    if (onMaximum) onMaximum(v);
  }
  void setPosition(std::int32_t v) override { progress.emplace_back(Call::Position, v); }
  void showError(std::string_view text) override { errors.emplace_back(text); }
  engine::Answer ask(std::string_view text) override {
    questions.emplace_back(text);
    return answer;
  }

  void stretch(const engine::StretchRecord& record) override { stretches.push_back(record); }

  engine::RunSinks sinks() { return engine::RunSinks{*this, *this, *this, this}; }
  std::vector<std::int32_t> positions() const;

  engine::Answer answer = engine::Answer::No;
  // Called after each line is recorded, for tests that change the world while a run goes on.
  std::function<void(std::string_view)> onLine;
  // Called after each new progress maximum is recorded.
  std::function<void(std::int32_t)> onMaximum;
  std::vector<std::string> lines;
  std::vector<std::pair<Call, std::int32_t>> progress;
  std::vector<std::string> errors;
  std::vector<std::string> questions;
  std::vector<engine::StretchRecord> stretches;
};

}  // namespace tolvane::test
