// The window's sinks and message boxes. Each box is shown without a modal loop and
// answered by key or close box from the test, so the real key handling is exercised
// and nothing waits for a user.
#include "ui/qt_sinks.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "engine/run/sinks.h"

using tolvane::engine::Answer;
using tolvane::ui::applicationTitle;
using tolvane::ui::MemoLogSink;
using tolvane::ui::MessageBoxes;
using tolvane::ui::MessageBoxNotices;
using tolvane::ui::NoticeBox;
using tolvane::ui::ProgressBarSink;
using tolvane::ui::TMemo;
using tolvane::ui::TProgressBar;

namespace {

// What the recording runner reads off a shown box, plus whether the box was still visible once the
// test's action was done.
struct Seen {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
  QString defaultButton;
  bool centred = false;
  bool visibleAfter = false;
};

// Kind picks which of the three box paths show() takes; Action is what the runner does to the box
// after recording it, and None leaves it open.
enum class Kind { Error, Question, Failure };
enum class Action { None, Escape, Return, CloseBox };

// Shows a box, records how it looks, performs the action and returns the button that
// closed it, as the real modal loop would.
MessageBoxes::Runner recordingRunner(Seen& seen, Action action) {
  // The runner keeps a reference to seen, so each test declares its Seen before calling setRunner
  // and keeps it alive until the box has been shown.
  return [&seen, action](NoticeBox& box) -> QAbstractButton* {
    // The box is shown first so that it has a screen and a frame to measure before any geometry is
    // read.
    box.show();
    seen.title = box.windowTitle();
    seen.text = box.text();
    seen.icon = box.icon();
    for (QAbstractButton* b : box.buttons()) seen.buttons << b->text();
    if (box.defaultButton() != nullptr) seen.defaultButton = box.defaultButton()->text();
    // The frame, title bar and borders included, is what sits in the middle.
    const QRect area = box.screen()->availableGeometry();
    const QSize frame = box.frameGeometry().size();
    // Example: an available area of 1920x1040 at (0,0) and a 400x200 frame give an expected
    // top-left of (760,420); if the frame equals the client size, no decoration was drawn and
    // centred stays false.
    seen.centred =
        frame != box.size() &&
        box.frameGeometry().topLeft() == QPoint(area.left() + (area.width() - frame.width()) / 2,
                                                area.top() + (area.height() - frame.height()) / 2);
    // The key or close request goes through the box's own handling; Escape on the error notice
    // does not close it, which that row expects.
    switch (action) {
      case Action::None:
        break;
      case Action::Escape:
        QTest::keyClick(&box, Qt::Key_Escape);
        break;
      case Action::Return:
        QTest::keyClick(&box, Qt::Key_Return);
        break;
      case Action::CloseBox:
        box.close();
        break;
    }
    // Read before hide(), so it tells whether the action itself closed the box.
    seen.visibleAfter = box.isVisible();
    // Null when no button closed the box, as after None; the rows expect a question answered that
    // way to give No.
    QAbstractButton* clicked = box.clickedButton();
    // Hidden whatever the action was, so no box is left on screen when the runner returns.
    box.hide();
    return clicked;
  };
}

// Shows one box of the kind through the window's notice sink where it has one.
Answer show(Kind kind, MessageBoxes& boxes, const QString& text) {
  // Errors and questions go through MessageBoxNotices and failure notices go straight to
  // MessageBoxes; the error and failure paths return No only so that every row has an answer to
  // compare.
  MessageBoxNotices notices(boxes);
  switch (kind) {
    case Kind::Error:
      notices.showError(text.toStdString());
      return Answer::No;
    case Kind::Question:
      return notices.ask(text.toStdString());
    case Kind::Failure:
      boxes.failureNotice(text);
      return Answer::No;
  }
  // Reached only for a value outside the three kinds.
  return Answer::No;
}

}  // namespace

// These declarations let QTest data columns and QFETCH hold the test's own enums and the engine's
// Answer.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(Answer)

class QtSinksTest : public QObject {
  Q_OBJECT

 private slots:
  void boxesShowTitleIconButtonsCentred_data();
  void boxesShowTitleIconButtonsCentred();
  void boxesAnswerKeysAndCloseBox_data();
  void boxesAnswerKeysAndCloseBox();
  void failureNoticeText_data();
  void failureNoticeText();
  void applicationTitleRule_data();
  void applicationTitleRule();
  void memoHoldsTheRunLog();
  void progressBarStaysInsideItsRange();
};

void QtSinksTest::boxesShowTitleIconButtonsCentred_data() {
  QTest::addColumn<Kind>("kind");
  QTest::addColumn<QString>("title");
  QTest::addColumn<int>("icon");
  QTest::addColumn<QStringList>("buttons");
  QTest::addColumn<QString>("defaultButton");
  // The icon is stored as an int, so the column needs no metatype for QMessageBox::Icon.
  QTest::newRow("error notice") << Kind::Error << "Error" << int(QMessageBox::Critical)
                                << QStringList{"&Yes"} << "&Yes";
  QTest::newRow("question") << Kind::Question << "Warning" << int(QMessageBox::Warning)
                            << QStringList{"&Yes", "&No"} << "&Yes";
  // A failure notice is titled with the application title, which is taken from the program file's
  // name, here the test binary's.
  QTest::newRow("failure notice") << Kind::Failure << "qt_sinks_test" << int(QMessageBox::Critical)
                                  << QStringList{"OK"} << "OK";
}

void QtSinksTest::boxesShowTitleIconButtonsCentred() {
  QFETCH(Kind, kind);
  QFETCH(QString, title);
  QFETCH(int, icon);
  QFETCH(QStringList, buttons);
  QFETCH(QString, defaultButton);
  QWidget owner;
  MessageBoxes boxes(&owner);
  Seen seen;
  // Return presses the default button, so every box closes and show() returns.
  boxes.setRunner(recordingRunner(seen, Action::Return));

  show(kind, boxes, "Source file does not exist");

  QCOMPARE(seen.title, title);
  QCOMPARE(int(seen.icon), icon);
  QCOMPARE(seen.buttons, buttons);
  QCOMPARE(seen.defaultButton, defaultButton);
  // startsWith rather than an exact match, because the failure notice's text can gain a final dot.
  QVERIFY(seen.text.startsWith("Source file does not exist"));
  QVERIFY(seen.centred);
}

void QtSinksTest::boxesAnswerKeysAndCloseBox_data() {
  QTest::addColumn<Kind>("kind");
  QTest::addColumn<Action>("action");
  QTest::addColumn<bool>("stillShown");
  QTest::addColumn<Answer>("answer");
  QTest::newRow("error notice ignores Esc") << Kind::Error << Action::Escape << true << Answer::No;
  QTest::newRow("error notice: Enter") << Kind::Error << Action::Return << false << Answer::No;
  QTest::newRow("error notice: close box")
      << Kind::Error << Action::CloseBox << false << Answer::No;
  QTest::newRow("question: Enter is Yes")
      << Kind::Question << Action::Return << false << Answer::Yes;
  QTest::newRow("question: Esc is No") << Kind::Question << Action::Escape << false << Answer::No;
  QTest::newRow("question: close box is No")
      << Kind::Question << Action::CloseBox << false << Answer::No;
  // The box stays open with no button clicked; the question must still come back as No.
  QTest::newRow("question: dismissed otherwise is No")
      << Kind::Question << Action::None << true << Answer::No;
  QTest::newRow("failure notice: Enter") << Kind::Failure << Action::Return << false << Answer::No;
}

void QtSinksTest::boxesAnswerKeysAndCloseBox() {
  QFETCH(Kind, kind);
  QFETCH(Action, action);
  QFETCH(bool, stillShown);
  QFETCH(Answer, answer);
  QWidget owner;
  MessageBoxes boxes(&owner);
  Seen seen;
  boxes.setRunner(recordingRunner(seen, action));

  QCOMPARE(show(kind, boxes, "Target file already exists. Replace it?"), answer);
  QCOMPARE(seen.visibleAfter, stillShown);
}

void QtSinksTest::failureNoticeText_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("text");
  // A dot is added only when the last character sorts after '.': letters, digits and '/' (0x2F
  // after 0x2E) get one; a blank (0x20) and '-' (0x2D) do not; an existing dot is not doubled, and
  // empty text stays empty.
  QTest::newRow("letter gets a dot") << "Disk full"
                                     << "Disk full.";
  QTest::newRow("digit gets a dot") << "I/O error 5"
                                    << "I/O error 5.";
  QTest::newRow("slash sorts after the dot") << "Cannot create file /a/"
                                             << "Cannot create file /a/.";
  QTest::newRow("dot stays single") << "Read beyond end of file."
                                    << "Read beyond end of file.";
  QTest::newRow("blank sorts before the dot") << "Cannot create file "
                                              << "Cannot create file ";
  QTest::newRow("minus sorts before the dot") << "range -"
                                              << "range -";
  QTest::newRow("empty stays empty") << ""
                                     << "";
}

void QtSinksTest::failureNoticeText() {
  QFETCH(QString, message);
  QFETCH(QString, text);
  // No owner window: a failure notice must work without a parent.
  MessageBoxes boxes(nullptr);
  Seen seen;
  boxes.setRunner(recordingRunner(seen, Action::Return));
  boxes.failureNotice(message);
  QCOMPARE(seen.text, text);
  QCOMPARE(seen.title, applicationTitle());
}

void QtSinksTest::applicationTitleRule_data() {
  QTest::addColumn<QString>("fileName");
  QTest::addColumn<QString>("title");
  // The title is the text before the first dot, with the first character kept and the rest
  // lower-cased: "TOLVANE.EXE" gives "Tolvane", "tOLVANE" gives "tolvane", and ".hidden" gives an
  // empty title.
  QTest::newRow("lower case name") << "tolvane"
                                   << "tolvane";
  QTest::newRow("upper case with extension") << "TOLVANE.EXE"
                                             << "Tolvane";
  QTest::newRow("first dot ends the title") << "my.app.bin"
                                            << "my";
  QTest::newRow("first character unchanged") << "tOLVANE"
                                             << "tolvane";
  QTest::newRow("one character") << "T"
                                 << "T";
  QTest::newRow("leading dot") << ".hidden"
                               << "";
  QTest::newRow("empty") << ""
                         << "";
}

void QtSinksTest::applicationTitleRule() {
  QFETCH(QString, fileName);
  QFETCH(QString, title);
  QCOMPARE(applicationTitle(fileName), title);
}

void QtSinksTest::memoHoldsTheRunLog() {
  TMemo memo(nullptr, {0, 0, 321, 103});
  MemoLogSink sink(memo);
  // The text is set after the sink is made, so clear() has to remove text the sink never wrote.
  memo.setPlainText("from an earlier run");
  sink.clear();
  QVERIFY(memo.lines().isEmpty());
  sink.append("Framelength: 1536 bytes");
  // An empty line is kept as a line of its own, not dropped.
  sink.append("");
  sink.append("Finished.");
  QCOMPARE(memo.lines(), QStringList({"Framelength: 1536 bytes", "", "Finished."}));
}

void QtSinksTest::progressBarStaysInsideItsRange() {
  TProgressBar bar(nullptr, {0, 0, 321, 16});
  ProgressBarSink sink(bar);
  sink.setMinimum(0);
  sink.setMaximum(5000);
  sink.setPosition(2500);
  QCOMPARE(bar.value(), 2500);
  // Positions are clamped into the bar's range: 7000 becomes the maximum of 5000, and -3 becomes
  // the minimum of 0.
  sink.setPosition(7000);
  QCOMPARE(bar.value(), 5000);
  sink.setPosition(-3);
  QCOMPARE(bar.value(), 0);
  // With the maximum at INT_MAX, a position equal to it must come through exactly, with no
  // overflow in the clamp.
  sink.setMaximum(2147483647);
  sink.setPosition(2147483647);
  QCOMPARE(bar.value(), 2147483647);
}

// QTEST_MAIN supplies main() with the application object that widgets and message boxes need.
QTEST_MAIN(QtSinksTest)
#include "qt_sinks_test.moc"
