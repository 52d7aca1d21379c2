/*
 * Connects the engine's sinks to Qt widgets: log lines go to a memo, progress to a bar, and error
 * notices and questions to modal message boxes. MessageBoxes builds each box, then shows it
 * through run(), which hands it to a test runner when one is set and runs it modally otherwise.
 * NoticeBox centres itself on the screen when shown and can be made to ignore Escape.
 */
#include "ui/qt_sinks.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QShowEvent>

#include "engine/io/io_error.h"

namespace tolvane::ui {

namespace {

// The run's text is read as UTF-8 with its explicit size, so a line need not be null-terminated.
QString fromRun(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void MemoLogSink::clear() { memo_.clear(); }

void MemoLogSink::append(std::string_view line) { memo_.appendPlainText(fromRun(line)); }

void ProgressBarSink::setMinimum(std::int32_t value) { bar_.setMinimum(value); }
void ProgressBarSink::setMaximum(std::int32_t value) { bar_.setMaximum(value); }
void ProgressBarSink::setPosition(std::int32_t value) { bar_.setPosition(value); }

void NoticeBox::keyPressEvent(QKeyEvent* event) {
  // Only Escape, and only while disabled, is swallowed; every other key, and Escape otherwise, is
  // handled as usual.
  if (escapeDisabled_ && event->matches(QKeySequence::Cancel)) {
    event->accept();
    return;
  }
  QMessageBox::keyPressEvent(event);
}

void NoticeBox::showEvent(QShowEvent* event) {
  QMessageBox::showEvent(event);
  // Centred on the screen rather than over the window that owns the box.
  centreOnScreen(*this);
}

QAbstractButton* MessageBoxes::run(NoticeBox& box) {
  // With a runner set, no box is shown: the runner's returned button counts as the one clicked.
  if (runner_) return runner_(box);
  box.exec();
  return box.clickedButton();
}

void MessageBoxes::errorNotice(const QString& text) {
  NoticeBox box(owner_);
  box.setWindowTitle(QStringLiteral("Error"));
  box.setIcon(QMessageBox::Critical);
  box.setText(text);
  QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  box.setDefaultButton(yes);
  // The close box still dismisses it; how it was dismissed does not matter.
  box.setEscapeButton(yes);
  // Escape does nothing, while the close box still selects Yes as the escape button.
  box.setEscapeDisabled(true);
  run(box);
}

engine::Answer MessageBoxes::question(const QString& text) {
  NoticeBox box(owner_);
  box.setWindowTitle(QStringLiteral("Warning"));
  box.setIcon(QMessageBox::Warning);
  box.setText(text);
  QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  // Anything but Yes answers No, including a box closed by Escape or its close box, which select
  // No.
  return run(box) == yes ? engine::Answer::Yes : engine::Answer::No;
}

void MessageBoxes::failureNotice(const QString& message) {
  NoticeBox box(owner_);
  box.setWindowTitle(applicationTitle());
  box.setIcon(QMessageBox::Critical);
  box.setText(QString::fromStdString(engine::failureNoticeText(message.toStdString())));
  QPushButton* ok = box.addButton(QMessageBox::Ok);
  box.setDefaultButton(ok);
  run(box);
}

void MessageBoxes::hintNotice(const QString& text) {
  NoticeBox box(owner_);
  box.setWindowTitle(QStringLiteral("Information"));
  box.setIcon(QMessageBox::Information);
  box.setText(text);
  QPushButton* ok = box.addButton(QMessageBox::Ok);
  box.setDefaultButton(ok);
  run(box);
}

void MessageBoxNotices::showError(std::string_view text) { boxes_.errorNotice(fromRun(text)); }

engine::Answer MessageBoxNotices::ask(std::string_view text) {
  return boxes_.question(fromRun(text));
}

QString applicationTitle(const QString& programFileName) {
  // For "TOLVANE.EXE", the text before the first dot is "TOLVANE", which becomes "Tolvane"; a
  // one-letter name is left as it is.
  QString title = programFileName.section(QLatin1Char('.'), 0, 0);
  if (title.size() > 1) title = title.left(1) + title.mid(1).toLower();
  return title;
}

QString applicationTitle() {
  return applicationTitle(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

}  // namespace tolvane::ui
