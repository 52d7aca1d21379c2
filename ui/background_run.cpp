#include "ui/background_run.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

#ifdef TOLVANE_MATROSKA
#include "remux/matroska_recording.h"
#endif
#include "cli/output_kind.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"

namespace tolvane::ui {

// The run's side of the window's sinks. Lines and progress are posted and the run goes on;
// a notice blocks the run until the user has answered it on the window's thread.
class BackgroundRun::CarriedSinks : public engine::RunLogSink,
                                    public engine::ProgressSink,
                                    public engine::NoticeSink,
                                    public engine::StretchSink {
 public:
  CarriedSinks(BackgroundRun& run, engine::RunSinks window) : run_(run), window_(window) {}

  void clear() override {
    post([w = window_] { w.log.clear(); });
  }
  void append(std::string_view line) override {
    post([w = window_, text = std::string(line)] { w.log.append(text); });
  }
  void setMinimum(std::int32_t value) override {
    post([w = window_, value] { w.progress.setMinimum(value); });
  }
  void setMaximum(std::int32_t value) override {
    post([w = window_, value] { w.progress.setMaximum(value); });
  }
  void setPosition(std::int32_t value) override {
    post([w = window_, value] { w.progress.setPosition(value); });
  }
  void showError(std::string_view text) override {
    waitFor([&] { window_.notices.showError(text); });
  }
  engine::Answer ask(std::string_view text) override {
    engine::Answer answer = engine::Answer::No;
    waitFor([&] { answer = window_.notices.ask(text); });
    return answer;
  }

  void stretch(const engine::StretchRecord& record) override {
    post([w = window_, record] { w.stretches->stretch(record); });
  }

  // A window that takes no stretches is not told of them, as a run on its own thread would
  // not tell it.
  engine::RunSinks sinks() {
    return {*this, *this, *this, window_.stretches != nullptr ? this : nullptr};
  }

 private:
  // Posted calls copy what they need: they may be delivered after the run has ended.
  template <typename Call>
  void post(Call call) {
    QMetaObject::invokeMethod(&run_, std::move(call), Qt::QueuedConnection);
  }
  // A run that is stopping asks nobody anything, not even a question already on its way.
  template <typename Call>
  void waitFor(Call call) {
    if (run_.stop_) return;
    QMetaObject::invokeMethod(
        &run_,
        [&] {
          if (!run_.stop_) call();
        },
        Qt::BlockingQueuedConnection);
  }

  BackgroundRun& run_;
  engine::RunSinks window_;
};

namespace {

// Written on the run's thread only; read once the run has ended.
class DamageRecorder : public engine::DamageObserver {
 public:
  explicit DamageRecorder(BackgroundRun::Result& result) : result_(result) {}
  void stretch(const engine::DamagedStretch& s) override { result_.stretchLines.push_back(s.line); }
  void streamScanned(const engine::DamagedStream& s) override { result_.stream = s; }

 private:
  BackgroundRun::Result& result_;
};

}  // namespace

BackgroundRun::BackgroundRun(engine::RunInputs inputs, engine::RunSinks sinks, Ended ended)
    : ended_(std::move(ended)) {
  inputs.stop = &stop_;
  worker_ = std::thread([this, inputs = std::move(inputs), sinks] { work(inputs, sinks); });
}

BackgroundRun::~BackgroundRun() {
  stop_ = true;
  ended_ = nullptr;
  // The run may be waiting for a notice to be answered here, or the window's thread may be
  // the one that would deliver it: deliver what the run has sent until it is done.
  while (!done_) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker_.join();
}

void BackgroundRun::work(engine::RunInputs inputs, engine::RunSinks sinks) {
  CarriedSinks carried(*this, sinks);
  engine::RunSinks runSinks = carried.sinks();
  Result result;
  DamageRecorder damage(result);
  inputs.damage = &damage;
#ifdef TOLVANE_MATROSKA
  // A target named .mkv is the whole recording; the run decides whether the source is one.
  remux::MatroskaRecording matroska;
  std::optional<std::string> missing;
  if (engine::outputKindOf(inputs.targetPath) == engine::OutputKind::Matroska) {
    inputs.recording = &matroska;
    missing = remux::matroskaMissing();
  }
#else
  const std::optional<std::string> missing;
#endif
  try {
    // Refused before the source is read, rather than failed after the whole repair.
    if (missing) throw std::runtime_error(*missing);
    result.outcome = engine::repairRun(inputs, runSinks);
  } catch (const std::exception& failure) {
    result.failure = failure.what();
  }
  // Posted after every call to the sinks, so it is delivered after them.
  QMetaObject::invokeMethod(
      this,
      [this, result] {
        if (ended_) ended_(result);
      },
      Qt::QueuedConnection);
  done_ = true;
}

BackgroundSurvey::BackgroundSurvey(std::string source, Ended ended, QObject* parent)
    : QObject(parent), ended_(std::move(ended)) {
  worker_ = std::thread([this, source = std::move(source)] { work(source); });
}

BackgroundSurvey::~BackgroundSurvey() {
  stop_ = true;
  ended_ = nullptr;
  // The worker never waits for this thread, so it ends by itself within one read.
  worker_.join();
}

void BackgroundSurvey::abandon() {
  stop_ = true;
  ended_ = [this](const Result&) { deleteLater(); };
}

void BackgroundSurvey::work(const std::string& source) {
  Result result;
  result.source = source;
  try {
    if (engine::probeFile(source) == engine::FileKind::Regular) {
      const engine::SourceProbe probe = engine::probeSourceFile(source);
      result.container = probe.kind != engine::SourceKind::Raw;
      if (result.container) result.survey = engine::surveyTracks(source, probe, &stop_);
    }
  } catch (const engine::RunInterrupted&) {
  } catch (const std::exception&) {
    // A source that cannot be read is the run's to report; Open only proposes names.
  }
  // Posted even when stopped, so that an abandoned survey is deleted once it is done.
  QMetaObject::invokeMethod(
      this,
      [this, result] {
        if (ended_) ended_(result);
      },
      Qt::QueuedConnection);
}

}  // namespace tolvane::ui
