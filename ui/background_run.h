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

#include "engine/container/container_repair.h"
#include "engine/repair/repair_run.h"

namespace tolvane::ui {

class BackgroundRun : public QObject {
 public:
  struct Result {
    engine::RunOutcome outcome;
    // The message of a failure other than an input/output one (out of memory, say).
    std::optional<std::string> failure;
    // The log line of each stretch with a place on the map (engine::hasPlaceOnMap), in the
    // order the run's stretch sink was told of them; where each lies is its record's.
    std::vector<std::string> stretchLines;
    // The stream's extent, when the run read the whole source.
    std::optional<engine::DamagedStream> stream;
  };
  using Ended = std::function<void(const Result&)>;

  // Starts the run at once. sinks (a stretch sink among them, when given) must outlive the
  // run; ended is called on this object's thread once the run has ended and every call to
  // the sinks has been delivered.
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

// The audio tracks of a source that Open names, read on a worker thread of its own: the
// survey reads up to 64 MiB of a container, seconds on an optical drive, and the window goes
// on painting and answering meanwhile. A survey whose source the user has left is stopped.
class BackgroundSurvey : public QObject {
 public:
  struct Result {
    std::string source;
    // A program or transport stream, its tracks surveyed; none when it could not be read
    // (the run reports why, with its own notice).
    bool container = false;
    engine::TrackSurvey survey;
  };
  using Ended = std::function<void(const Result&)>;

  // Starts the survey at once; ended is called on this object's thread once it has read
  // what it needs.
  BackgroundSurvey(std::string source, Ended ended, QObject* parent = nullptr);
  // Stops a survey still going and waits for it; ended is not called then.
  ~BackgroundSurvey() override;
  BackgroundSurvey(const BackgroundSurvey&) = delete;
  BackgroundSurvey& operator=(const BackgroundSurvey&) = delete;

  // Stops the survey without waiting for it: it ends at its next step, without calling
  // ended, and deletes itself then, so that a window never waits for a read of a file the
  // user has left.
  void abandon();

 private:
  void work(const std::string& source);

  std::atomic<bool> stop_{false};
  Ended ended_;
  std::thread worker_;
};

}  // namespace tolvane::ui
