// The window's side of a run: the memo takes the run log, the progress bar the
// progress, the message boxes the notices and a list the stretches. The message boxes are also how
// the window shows a failure that leaves one of its handlers.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include "engine/run/sinks.h"
#include "ui/controls.h"

namespace tolvane::ui {

class MemoLogSink : public engine::RunLogSink {
 public:
  explicit MemoLogSink(TMemo& memo) : memo_(memo) {}
  void clear() override;
  void append(std::string_view line) override;

 private:
  TMemo& memo_;
};

class ProgressBarSink : public engine::ProgressSink {
 public:
  explicit ProgressBarSink(TProgressBar& bar) : bar_(bar) {}
  void setMinimum(std::int32_t value) override;
  void setMaximum(std::int32_t value) override;
  void setPosition(std::int32_t value) override;

 private:
  TProgressBar& bar_;
};

// A modal message box centred on the screen. With Esc disabled the key does nothing,
// for boxes whose one button must be pressed or the box closed.
class NoticeBox : public QMessageBox {
 public:
  explicit NoticeBox(QWidget* owner) : QMessageBox(owner) {}
  void setEscapeDisabled(bool disabled) { escapeDisabled_ = disabled; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool escapeDisabled_ = false;
};

// The three message boxes of the windows. Each is built completely, then handed to a
// runner that shows it and returns the button that closed it (nullptr for none).
class MessageBoxes {
 public:
  using Runner = std::function<QAbstractButton*(NoticeBox&)>;

  explicit MessageBoxes(QWidget* owner) : owner_(owner) {}

  // Caption "Error", stop icon, one default button "&Yes"; Esc does nothing.
  void errorNotice(const QString& text);
  // Caption "Warning", exclamation icon, "&Yes" (default) and "&No" (Esc, close box);
  // only the Yes button answers Yes.
  engine::Answer question(const QString& text);
  // Stop icon, one OK button, the application's title as caption, and the failure's
  // message with a "." where the message asks for one.
  void failureNotice(const QString& message);

  // Caption "Information", information icon, one OK button: something the user should
  // know that is no error.
  void hintNotice(const QString& text);

  // Tests hand in their own runner so that no box ever waits for a user.
  void setRunner(Runner runner) { runner_ = std::move(runner); }

 private:
  QAbstractButton* run(NoticeBox& box);

  QWidget* owner_;
  Runner runner_;
};

// The stretches of the window's last run, each record as the run decided it: what the damage
// map places its marks by, the same records a report for programs is made from.
class StretchList : public engine::StretchSink {
 public:
  void clear() { records_.clear(); }
  void stretch(const engine::StretchRecord& record) override { records_.push_back(record); }
  const std::vector<engine::StretchRecord>& records() const { return records_; }

 private:
  std::vector<engine::StretchRecord> records_;
};

class MessageBoxNotices : public engine::NoticeSink {
 public:
  explicit MessageBoxNotices(MessageBoxes& boxes) : boxes_(boxes) {}
  void showError(std::string_view text) override;
  engine::Answer ask(std::string_view text) override;

 private:
  MessageBoxes& boxes_;
};

// The program's title from its file name: the name up to its first ".", the first
// character as it is and the rest in lower case.
QString applicationTitle(const QString& programFileName);

// The title of the running program.
QString applicationTitle();

}  // namespace tolvane::ui
