// A repair run on a worker thread of its own, so that a run of hours leaves the window
// painting and answering the desktop. The run talks to the window's own sinks: every call is
// carried over to the window's thread in the order the run made it, and a question or an
// error notice waits there for the user while the run waits for the answer.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>

#include "engine/run/repair_run.h"

namespace tolvane::ui {

class BackgroundRun : public QObject {
 public:
  struct Result {
    engine::RunOutcome outcome;
    // The message of a failure other than an input/output one (out of memory, say).
    std::optional<std::string> failure;
    // Where the damage lay, when the run read the whole source.
    std::vector<engine::DamagedStretch> stretches;
    std::optional<engine::DamagedStream> stream;
  };
  using Ended = std::function<void(const Result&)>;

  // Starts the run at once. sinks must outlive the run; ended is called on this object's
  // thread once the run has ended and every call to the sinks has been delivered.
  BackgroundRun(engine::RunInputs inputs, engine::RunSinks sinks, Ended ended);
  // Asks a run still going to stop and waits for it; ended is not called then.
  ~BackgroundRun() override;
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // The run ends as an interrupt ends it, at its next look at the request. From then on no
  // notice is shown and every question is answered No.
  void requestStop() { stop_ = true; }
  bool stopRequested() const { return stop_; }

 private:
  class CarriedSinks;

  void work(engine::RunInputs inputs, engine::RunSinks sinks);

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  Ended ended_;
  std::thread worker_;
};

}  // namespace tolvane::ui
