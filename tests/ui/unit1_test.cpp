// The main window and the about window, driven as a user would: file dialogs and
// message boxes are replaced by runners that answer at once, so nothing waits.
#include "ui/unit1.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include "cli/output_kind.h"
#include "engine/io/file_system.h"
#include "engine/repair/repair_run.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"

using tolvane::test::Bytes;
using tolvane::test::makeFrame;
using tolvane::test::readFile;
using tolvane::test::Stream;
using tolvane::test::TempDir;
using tolvane::test::writeFile;
using tolvane::ui::aboutform;
using tolvane::ui::form1;
using tolvane::ui::NoticeBox;
using tolvane::ui::Taboutform;
using tolvane::ui::TFileDialog;
using tolvane::ui::Tform1;

namespace {

constexpr int kFrameLength = 1536;
constexpr std::uint8_t kCodeByte = 0x1C;  // 48 kHz, 384 kbit/s
constexpr int kFramesBefore = 1202;       // good frames ahead of the damaged place
constexpr int kFramesAfter = 3798;
constexpr int kKeptOfCutFrame = 1056;

struct ShownBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
  bool onWindowThread;
};

// Start hands the run to a worker thread: the window's events are handled until it has ended.
bool runEnds() {
  QDeadlineTimer deadline(std::chrono::minutes(1));
  while (form1->running() && !deadline.hasExpired()) QTest::qWait(5);
  return !form1->running();
}

// Open reads a source's tracks on a worker thread: the window's events are handled until it
// has read them.
bool surveyEnds() {
  QDeadlineTimer deadline(std::chrono::minutes(1));
  while (form1->surveying() && !deadline.hasExpired()) QTest::qWait(5);
  return !form1->surveying();
}

// Holds the run's thread at a file call until the test lets it go on: what the window does
// meanwhile is what it does during a long run.
class Gate {
 public:
  // To be called on the run's thread; gives up after a minute, so that a window that never
  // lets the test open the gate fails the test instead of hanging it.
  void wait() {
    reached_ = true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!open_ && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool reached() const { return reached_; }
  void open() { open_ = true; }

 private:
  std::atomic<bool> reached_{false};
  std::atomic<bool> open_{false};
};

// Every control and menu item a user could change a run's inputs with or start anything with.
QList<QWidget*> inputs() {
  return {form1->Edit1,   form1->Edit2,   form1->Edit3,     form1->Button1,
          form1->Button2, form1->Button3, form1->ComboBox1, form1->CheckBox1};
}
QList<QAction*> menuItems() {
  QList<QAction*> items;
  for (QAction* menu : form1->MainMenu1->actions()) {
    items << menu;
    if (menu->menu() != nullptr) items << menu->menu()->actions();
  }
  return items;
}

// Drags urls onto target and drops them there, as a file manager would; true when the window
// took the drag and the drop.
bool dropOnto(QWidget* target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  // File managers offer the names as text too, which a field would take as typed text.
  QStringList names;
  for (const QUrl& url : urls) names << url.toString();
  data.setText(names.join('\n'));
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Where a window's frame, title bar and borders included, sits when centred on its screen.
QPoint centredFrameTopLeft(const QWidget& window) {
  const QRect area = window.screen()->availableGeometry();
  const QSize frame = window.frameGeometry().size();
  return {area.left() + (area.width() - frame.width()) / 2,
          area.top() + (area.height() - frame.height()) / 2};
}

Bytes silenceFrame() {
  Bytes frame(kFrameLength, 0xA5);
  frame[0] = 0x0B;
  frame[1] = 0x77;
  return frame;
}

// The stream the tests repair: 5,000 good frames and, after the first 1,202, one frame
// that lost its last 480 bytes.
Bytes damagedStream() {
  return Stream()
      .frames(kFramesBefore, kFrameLength, kCodeByte)
      .cutFrame(kFrameLength, kKeptOfCutFrame, kCodeByte)
      .frames(kFramesAfter, kFrameLength, kCodeByte)
      .data();
}

// The repaired stream: the cut frame becomes two copies of the replacement frame.
Bytes repairedStream(const Bytes& replacement) {
  Bytes out;
  auto add = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  std::uint32_t number = 0;
  for (; number < kFramesBefore; ++number) add(makeFrame(kFrameLength, kCodeByte, number));
  add(replacement);
  add(replacement);
  for (++number; number <= kFramesBefore + kFramesAfter; ++number)
    add(makeFrame(kFrameLength, kCodeByte, number));
  return out;
}

const QStringList kRepairLines = {
    "Framelength: 1536 bytes",
    "Bitrate: 384 kbps",
    "Sample rate: 48000 Hz",
    "Scanning...",
    "Bad frame #1203 at address 1846272",
    "Sum of the bad frames:1",
    "Fixing...",
    "Size of source file: 7681056",
    "Added frames: 1",
    "Finished.",
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void startsWithItsTitleSizeAndDefaults();
  void controlsSitAtTheirPixelPositions();
  void tabGoesFromSourceThroughButtonsToLogPath();
  void resizingMovesOnlyBevelAndPanel();
  void menuHoldsItsItems();
  void startHandsTheControlsToTheRun();
  void openDerivesTargetAndLog_data();
  void openDerivesTargetAndLog();
  void menuCommandsRepeatTheButtons();
  void cancelledDialogsChangeNothing();
  void saveAsChangesOnlyTargetAndAddsExtension();
  void dialogsRememberTheLastName();
  void dialogsHaveTheirFiltersModesAndSuffix();
  void checkBoxGreysLogPathAndKeepsText();
  void typedComboTextSelectsNoItem();
  void startRepairsTheStream_data();
  void startRepairsTheStream();
  void startNotices_data();
  void startNotices();
  void eac3SourceGetsTheHint_data();
  void eac3SourceGetsTheHint();
  void failureIsShownAndWindowStaysUsable_data();
  void failureIsShownAndWindowStaysUsable();
  void aboutShowsOneWindowAndReshowsItWhereItWas();
  void aboutComesBackFromMinimisedToTheFront();
  void mainWindowFrameIsCentred();
  void exitClosesBothWindows();
  void damageMapShowsTheLastRun();
  void damageMapShowsNoPictureOfARunThatPlacedNoRepair();
  void damageMapPlacesMarksByTheRunsStretchRecords();
  void droppedFileActsAsOpen_data();
  void droppedFileActsAsOpen();
  void runGoesOnWhileTheWindowAnswers();
  void closingDuringARunAsks_data();
  void closingDuringARunAsks();
  void containerOffersItsTracks();
  void eac3TrackIsNamedAsTheRawStreamItBecomes();
  void trackSurveyRunsBesideTheWindow_data();
  void trackSurveyRunsBesideTheWindow();

 private:
  void chooseInOpenDialog(const QString& name);

  TempDir library_;  // start directory of the window: holds silence/ and the source
  std::filesystem::path source_;
  std::vector<ShownBox> boxes_;
  QString answer_;  // button text the question runner presses; empty: the close box
};

void MainWindowTest::initTestCase() {
  const std::filesystem::path silenceDir = library_.path() / "silence" / "48000";
  std::filesystem::create_directories(silenceDir);
  writeFile(silenceDir / "sil384.dat", silenceFrame());
  source_ = library_.path() / "film.ac3";
  writeFile(source_, damagedStream());
}

void MainWindowTest::init() {
  QVERIFY(QDir::setCurrent(q(library_.path())));
  form1 = new Tform1();
  aboutform = new Taboutform();
  boxes_.clear();
  answer_.clear();
  form1->messageBoxes().setRunner([this](NoticeBox& box) -> QAbstractButton* {
    boxes_.push_back({box.windowTitle(), box.text(), box.icon(),
                      QThread::currentThread() == QCoreApplication::instance()->thread()});
    for (QAbstractButton* b : box.buttons())
      if (!answer_.isEmpty() && b->text() == answer_) return b;
    return nullptr;
  });
  // A test that wants a dialog sets its own runner; any other dialog is a cancel.
  auto cancel = [](const TFileDialog&) { return std::optional<QString>(); };
  form1->OpenDialog1->setRunner(cancel);
  form1->SaveDialog1->setRunner(cancel);
  std::filesystem::remove(library_.path() / "film_fix.ac3");
  std::filesystem::remove(library_.path() / "film_fix.log");
}

void MainWindowTest::cleanup() {
  delete aboutform;
  aboutform = nullptr;
  delete form1;
  form1 = nullptr;
}

void MainWindowTest::chooseInOpenDialog(const QString& name) {
  form1->OpenDialog1->setRunner([name](const TFileDialog&) { return std::optional(name); });
}

void MainWindowTest::startsWithItsTitleSizeAndDefaults() {
  QCOMPARE(form1->windowTitle(), QString("Tolvane ver. 1.2 build 1"));
  QCOMPARE(form1->clientArea()->size(), QSize(354, 403));
  QCOMPARE(tolvane::ui::startDirectory, library_.path().string());
  QCOMPARE(form1->ComboBox1->ItemIndex(), 0);
  QCOMPARE(form1->ComboBox1->currentText(), QString("silence"));
  QCOMPARE(form1->ComboBox1->count(), 2);
  QCOMPARE(form1->ComboBox1->itemText(1), QString("previous frame"));
  QCOMPARE(form1->ComboBox1->lineEdit()->maxLength(), 255);
  QVERIFY(form1->CheckBox1->isChecked());
  QVERIFY(form1->Edit3->isEnabled());
  QVERIFY(!form1->mmprecise->isChecked());
  QVERIFY(form1->Edit1->text().isEmpty() && form1->Edit2->text().isEmpty());
  QVERIFY(form1->Edit3->text().isEmpty() && form1->Memo1->lines().isEmpty());
  QCOMPARE(form1->ProgressBar1->minimum(), 0);
  QCOMPARE(form1->ProgressBar1->maximum(), 100);
  QCOMPARE(form1->ProgressBar1->value(), 0);
  for (const auto* button : {form1->Button1, form1->Button2, form1->Button3})
    QVERIFY(!button->isDefault());
  QVERIFY(!aboutform->isVisible());
  QCOMPARE(form1->windowIcon().availableSizes(), QList<QSize>{QSize(32, 32)});

  // Later changes of the current directory leave the start directory alone.
  QVERIFY(QDir::setCurrent(QDir::rootPath()));
  QCOMPARE(tolvane::ui::startDirectory, library_.path().string());
}

void MainWindowTest::controlsSitAtTheirPixelPositions() {
  struct Placed {
    const char* name;
    QWidget* control;
    QRect inClientArea;  // a zero size: only the position is fixed (labels fit their text)
  };
  const Placed placed[] = {
      {"Bevel1", form1->Bevel1, {0, 0, 354, 9}},
      {"Panel1", form1->Panel1, {0, 9, 354, 394}},
      {"GroupBox1", form1->GroupBox1, {8, 9, 337, 89}},
      {"Label1", form1->Label1, {16, 35, 0, 0}},
      {"Label2", form1->Label2, {16, 67, 0, 0}},
      {"GroupBox2", form1->GroupBox2, {8, 105, 337, 57}},
      {"Label3", form1->Label3, {16, 133, 0, 0}},
      {"ComboBox1", form1->ComboBox1, {80, 129, 169, 21}},
      {"GroupBox3", form1->GroupBox3, {8, 232, 337, 161}},
      {"Label4", form1->Label4, {104, 370, 0, 0}},
      {"CheckBox1", form1->CheckBox1, {16, 368, 73, 17}},
      {"Edit3", form1->Edit3, {136, 366, 201, 21}},
      {"Edit1", form1->Edit1, {80, 30, 169, 21}},
      {"Edit2", form1->Edit2, {80, 62, 169, 21}},
      {"Button1", form1->Button1, {256, 29, 75, 25}},
      {"Button2", form1->Button2, {256, 61, 75, 25}},
      {"ProgressBar1", form1->ProgressBar1, {16, 206, 321, 16}},
      {"Button3", form1->Button3, {136, 174, 73, 25}},
      {"Memo1", form1->Memo1, {16, 256, 321, 103}},
  };
  for (const Placed& p : placed) {
    const QPoint at = p.control->mapTo(form1->clientArea(), QPoint(0, 0));
    QVERIFY2(at == p.inClientArea.topLeft(), p.name);
    if (!p.inClientArea.size().isEmpty())
      QVERIFY2(p.control->size() == p.inClientArea.size(), p.name);
  }
  // Controls that lie on a group box without being its children are drawn above it.
  QWidget* client = form1->clientArea();
  for (QWidget* over : {static_cast<QWidget*>(form1->Edit1), static_cast<QWidget*>(form1->Button2)})
    QCOMPARE(client->childAt(over->geometry().center()), over);
  QWidget* onLogBox = client->childAt(form1->Memo1->geometry().center());
  QVERIFY(onLogBox == form1->Memo1 || form1->Memo1->isAncestorOf(onLogBox));
}

void MainWindowTest::tabGoesFromSourceThroughButtonsToLogPath() {
  form1->show();
  form1->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(form1));
  QCOMPARE(QApplication::focusWidget(), form1->Edit1);

  const QList<QWidget*> order = {form1->Edit2,     form1->Button1, form1->Button2,
                                 form1->Button3,   form1->Memo1,   form1->ComboBox1,
                                 form1->CheckBox1, form1->Edit3,   form1->Edit1};
  for (QWidget* expected : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    QVERIFY2(focus == expected || expected->isAncestorOf(focus),
             qPrintable(expected->metaObject()->className() + QString(" expected, got ") +
                        (focus ? focus->metaObject()->className() : "nothing")));
  }
  // Tab leaves the memo instead of typing a tab into it.
  QVERIFY(form1->Memo1->toPlainText().isEmpty());

  // No button is the default or the cancel button: Enter and Esc in a field press nothing.
  form1->Edit1->setText("/music/film.ac3");
  QTest::keyClick(form1->Edit1, Qt::Key_Return);
  QTest::keyClick(form1->Edit1, Qt::Key_Escape);
  QVERIFY(form1->isVisible());
  QVERIFY(form1->Memo1->toPlainText().isEmpty());
  QVERIFY(boxes_.empty());
}

void MainWindowTest::resizingMovesOnlyBevelAndPanel() {
  form1->resize(form1->width() + 100, form1->height() + 50);
  QCoreApplication::processEvents();
  const QSize client = form1->clientArea()->size();
  QCOMPARE(form1->Bevel1->geometry(), QRect(0, 0, client.width(), 9));
  QCOMPARE(form1->Panel1->geometry(), QRect(0, 9, client.width(), client.height() - 9));
  QCOMPARE(form1->Memo1->geometry(), QRect(16, 256, 321, 103));
  QCOMPARE(form1->GroupBox3->geometry(), QRect(8, 232, 337, 161));
}

void MainWindowTest::menuHoldsItsItems() {
  QStringList bar;
  for (QAction* a : form1->MainMenu1->actions()) bar << a->text();
  QCOMPARE(bar, QStringList({"File", "Options", "View", "Help"}));
  QCOMPARE(form1->MainMenu1->actions()[1], form1->mmoptions->menuAction());
  QCOMPARE(form1->MainMenu1->actions()[2], form1->mmview->menuAction());
  QCOMPARE(form1->mmview->actions(), QList<QAction*>{form1->mmdamagemap});
  QCOMPARE(form1->mmdamagemap->text(), QString("Damage map"));
  QCOMPARE(form1->mmdamagemap->shortcut(), QKeySequence("Ctrl+M"));

  QStringList file;
  for (QAction* a : form1->mmfile->actions()) file << a->text();
  QCOMPARE(file, QStringList({"Open...", "Save As...", "", "Exit"}));
  QVERIFY(!form1->mmdel->isSeparator());
  QVERIFY(form1->mmdel->isEnabled());
  QCOMPARE(form1->mmhelp->actions(), QList<QAction*>{form1->mmAbout});
  QCOMPARE(form1->mmAbout->text(), QString("About"));
  QCOMPARE(form1->mmoptions->actions(), QList<QAction*>{form1->mmprecise});
  QCOMPARE(form1->mmprecise->text(), QString("Precise repair"));
  QVERIFY(form1->mmprecise->isCheckable());

  // The new menu keeps the bar on one row, so the window keeps its height.
  form1->show();
  QVERIFY(QTest::qWaitForWindowExposed(form1));
  const QRect first = form1->MainMenu1->actionGeometry(form1->MainMenu1->actions().first());
  for (QAction* a : form1->MainMenu1->actions()) {
    const QRect item = form1->MainMenu1->actionGeometry(a);
    QVERIFY2(item.top() == first.top() && item.right() < form1->MainMenu1->width(),
             qPrintable(a->text()));
  }
  QCOMPARE(form1->clientArea()->size(), QSize(354, 403));

  // The empty item does nothing.
  form1->Edit2->setText("kept");
  form1->mmdel->trigger();
  QVERIFY(form1->isVisible());
  QCOMPARE(form1->Edit2->text(), QString("kept"));
  QVERIFY(boxes_.empty());
}

void MainWindowTest::startHandsTheControlsToTheRun() {
  form1->Edit1->setText("/music/film.ac3");
  form1->Edit2->setText("/out/film_fix.ac3");
  form1->Edit3->setText("/logs/film.log");
  form1->ComboBox1->setCurrentIndex(1);
  QTest::mouseClick(form1->CheckBox1, Qt::LeftButton);
  QVERIFY(!form1->runInputs().precise);

  // Choosing the item is what a user does; each choice flips the mark.
  form1->mmprecise->trigger();
  QVERIFY(form1->mmprecise->isChecked());
  const tolvane::engine::RunInputs inputs = form1->runInputs();
  QVERIFY(inputs.precise);
  QCOMPARE(inputs.sourcePath, std::string("/music/film.ac3"));
  QCOMPARE(inputs.targetPath, std::string("/out/film_fix.ac3"));
  QCOMPARE(inputs.logPath, std::string("/logs/film.log"));
  QVERIFY(inputs.replaceMode == tolvane::engine::ReplaceMode::PreviousFrame);
  QVERIFY(!inputs.autoSave);
  QCOMPARE(inputs.startDirectory, library_.path().string());

  form1->mmprecise->trigger();
  QVERIFY(!form1->mmprecise->isChecked());
  QVERIFY(!form1->runInputs().precise);
}

void MainWindowTest::openDerivesTargetAndLog_data() {
  QTest::addColumn<QString>("chosen");
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("log");
  QTest::newRow("plain") << "/music/film.ac3"
                         << "/music/film_fix.ac3"
                         << "/music/film_fix.log";
  QTest::newRow("last dot counts") << "/music/film.part1.ac3"
                                   << "/music/film.part1_fix.ac3"
                                   << "/music/film.part1_fix.log";
  QTest::newRow("case kept, log always .log") << "/A/CLIP.AC3"
                                              << "/A/CLIP_fix.AC3"
                                              << "/A/CLIP_fix.log";
  QTest::newRow("dot only in a folder") << "/my.files/film"
                                        << "old target"
                                        << "old log";
  QTest::newRow("ends in a dot") << "/music/film."
                                 << "/music/film_fix."
                                 << "/music/film_fix.log";
  QTest::newRow("name is only an extension") << "/music/.ac3"
                                             << "/music/_fix.ac3"
                                             << "/music/_fix.log";
  QTest::newRow("no folder and no dot") << "film"
                                        << "old target"
                                        << "old log";
  QTest::newRow("no folder") << "film.ac3"
                             << "film_fix.ac3"
                             << "film_fix.log";
}

void MainWindowTest::openDerivesTargetAndLog() {
  QFETCH(QString, chosen);
  QFETCH(QString, target);
  QFETCH(QString, log);
  form1->Edit2->setText("old target");
  form1->Edit3->setText("old log");
  form1->CheckBox1->setChecked(false);  // the log name is proposed even with auto save off
  chooseInOpenDialog(chosen);

  QTest::mouseClick(form1->Button1, Qt::LeftButton);
  // "film.ac3" is the test's own source in the current folder, whose kind Open reads.
  QVERIFY(surveyEnds());

  QCOMPARE(form1->Edit1->text(), chosen);
  QCOMPARE(form1->Edit2->text(), target);
  QCOMPARE(form1->Edit3->text(), log);
}

void MainWindowTest::menuCommandsRepeatTheButtons() {
  chooseInOpenDialog("/music/film.ac3");
  form1->mmopen->trigger();
  QCOMPARE(form1->Edit2->text(), QString("/music/film_fix.ac3"));

  form1->SaveDialog1->setRunner(
      [](const TFileDialog&) { return std::optional<QString>("/out/x.ac3"); });
  form1->mmsaveas->trigger();
  QCOMPARE(form1->Edit2->text(), QString("/out/x.ac3"));
  QCOMPARE(form1->Edit3->text(), QString("/music/film_fix.log"));
}

void MainWindowTest::cancelledDialogsChangeNothing() {
  chooseInOpenDialog("/music/film.ac3");
  form1->Button1->click();
  form1->Edit1->setText("typed source");  // typing derives nothing
  form1->OpenDialog1->setRunner([](const TFileDialog&) { return std::optional<QString>(); });

  form1->Button1->click();
  form1->Button2->click();

  QCOMPARE(form1->Edit1->text(), QString("typed source"));
  QCOMPARE(form1->Edit2->text(), QString("/music/film_fix.ac3"));
  QCOMPARE(form1->Edit3->text(), QString("/music/film_fix.log"));
  QCOMPARE(form1->OpenDialog1->fileName, QString("/music/film.ac3"));
  QVERIFY(form1->SaveDialog1->fileName.isEmpty());
}

void MainWindowTest::saveAsChangesOnlyTargetAndAddsExtension() {
  struct Case {
    const char* chosen;
    const char* target;
  };
  const Case cases[] = {
      {"/out/repaired", "/out/repaired.ac3"},
      {"/out/repaired.mp2", "/out/repaired.mp2"},
      {"/out.d/repaired", "/out.d/repaired.ac3"},
  };
  for (const Case& c : cases) {
    form1->Edit1->setText("source");
    form1->Edit3->setText("log");
    const QString chosen = c.chosen;
    form1->SaveDialog1->setRunner([chosen](const TFileDialog&) { return std::optional(chosen); });
    form1->Button2->click();
    QCOMPARE(form1->Edit2->text(), QString(c.target));
    QCOMPARE(form1->Edit1->text(), QString("source"));
    QCOMPARE(form1->Edit3->text(), QString("log"));
  }
}

void MainWindowTest::dialogsRememberTheLastName() {
  QStringList seen;
  int call = 0;
  form1->OpenDialog1->setRunner([&](const TFileDialog& d) {
    seen << d.fileName;
    return call++ == 0 ? std::optional<QString>("/a/one.ac3") : std::nullopt;
  });
  form1->Button1->click();
  form1->Button1->click();
  form1->Button1->click();
  QCOMPARE(seen, QStringList({"", "/a/one.ac3", "/a/one.ac3"}));

  // The system dialog opens on that name.
  const std::filesystem::path chosen = library_.path() / "film.ac3";
  form1->OpenDialog1->fileName = q(chosen);
  const auto dialog = form1->OpenDialog1->createDialog();
  QCOMPARE(dialog->selectedFiles(), QStringList{q(chosen)});
}

void MainWindowTest::dialogsHaveTheirFiltersModesAndSuffix() {
  const QStringList filters = {"Dolby digital files (*.ac3) (*.ac3)", "Any files (*.*) (*)"};
  const auto open = form1->OpenDialog1->createDialog();
  QCOMPARE(open->acceptMode(), QFileDialog::AcceptOpen);
  QCOMPARE(open->fileMode(), QFileDialog::AnyFile);  // the file need not exist
  // Open reads the containers too; the target is a raw stream whatever was opened.
  const QStringList openFilters = {
      filters[0], "Dolby Digital Plus files (*.eac3) (*.eac3)",
      "DVD and MPEG program streams (*.vob;*.mpg;*.mpeg) (*.vob *.mpg *.mpeg)",
      "MPEG transport streams (*.ts;*.m2ts;*.mts) (*.ts *.m2ts *.mts)", filters[1]};
  QCOMPARE(open->nameFilters(), openFilters);
  // What the user reads: each description exactly as written, the first one selected.
  QCOMPARE(open->selectedNameFilter(), QString("Dolby digital files (*.ac3)"));
  QVERIFY(open->testOption(QFileDialog::HideNameFilterDetails));
  QVERIFY(open->defaultSuffix().isEmpty());
  QVERIFY(open->windowTitle().isEmpty() || open->windowTitle() == "Open");

  const auto save = form1->SaveDialog1->createDialog();
  QCOMPARE(save->acceptMode(), QFileDialog::AcceptSave);
  QCOMPARE(save->nameFilters(), filters);
  QCOMPARE(save->defaultSuffix(), QString("ac3"));
  QVERIFY(save->testOption(QFileDialog::DontConfirmOverwrite));
}

void MainWindowTest::checkBoxGreysLogPathAndKeepsText() {
  form1->Edit3->setText("/music/film_fix.log");
  QTest::mouseClick(form1->CheckBox1, Qt::LeftButton);
  QVERIFY(!form1->CheckBox1->isChecked());
  QVERIFY(!form1->Edit3->isEnabled());
  QVERIFY(!form1->Label4->isEnabled());
  QCOMPARE(form1->Edit3->text(), QString("/music/film_fix.log"));

  QTest::mouseClick(form1->CheckBox1, Qt::LeftButton);
  QVERIFY(form1->CheckBox1->isChecked());
  QVERIFY(form1->Edit3->isEnabled());
  QVERIFY(form1->Label4->isEnabled());
  QCOMPARE(form1->Edit3->text(), QString("/music/film_fix.log"));
}

void MainWindowTest::typedComboTextSelectsNoItem() {
  QLineEdit* field = form1->ComboBox1->lineEdit();
  field->selectAll();
  QTest::keyClicks(field, "mute");
  QCOMPARE(form1->ComboBox1->currentText(), QString("mute"));
  QCOMPARE(form1->ComboBox1->ItemIndex(), -1);
  QTest::keyClick(field, Qt::Key_Return);
  QCOMPARE(form1->ComboBox1->ItemIndex(), -1);
  QCOMPARE(form1->ComboBox1->count(), 2);  // typed text does not become an item
  QVERIFY(form1->runInputs().replaceMode == tolvane::engine::ReplaceMode::PreviousFrame);

  form1->ComboBox1->setCurrentIndex(1);
  QCOMPARE(form1->ComboBox1->ItemIndex(), 1);
}

void MainWindowTest::startRepairsTheStream_data() {
  QTest::addColumn<int>("item");  // -1: text typed into the field
  QTest::addColumn<bool>("autoSave");
  QTest::addColumn<bool>("silence");  // replaced by silence, else by the previous frame
  QTest::newRow("silence, log saved") << 0 << true << true;
  QTest::newRow("previous frame") << 1 << true << false;
  QTest::newRow("typed text acts as previous frame") << -1 << true << false;
  QTest::newRow("auto save off") << 0 << false << true;
}

void MainWindowTest::startRepairsTheStream() {
  QFETCH(int, item);
  QFETCH(bool, autoSave);
  QFETCH(bool, silence);
  form1->show();
  chooseInOpenDialog(q(source_));
  form1->Button1->click();
  QVERIFY(surveyEnds());
  if (item >= 0) {
    form1->ComboBox1->setCurrentIndex(item);
  } else {
    form1->ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(form1->ComboBox1->lineEdit(), "repeat");
  }
  if (!autoSave) QTest::mouseClick(form1->CheckBox1, Qt::LeftButton);
  form1->Memo1->setPlainText("left over from an earlier run");

  QTest::mouseClick(form1->Button3, Qt::LeftButton);
  QVERIFY(runEnds());

  QVERIFY(boxes_.empty());
  QCOMPARE(form1->Memo1->lines(), kRepairLines);
  const Bytes replacement =
      silence ? silenceFrame() : makeFrame(kFrameLength, kCodeByte, kFramesBefore - 1);
  QVERIFY(readFile(library_.path() / "film_fix.ac3") == repairedStream(replacement));
  QCOMPARE(form1->ProgressBar1->maximum(), 5000);
  QCOMPARE(form1->ProgressBar1->value(), 5000);

  const std::filesystem::path log = library_.path() / "film_fix.log";
  QCOMPARE(std::filesystem::exists(log), autoSave);
  if (autoSave) {
    const Bytes saved = readFile(log);
    const QString expected = kRepairLines.join("\r\n") + "\r\n";
    QCOMPARE(QString::fromLatin1(reinterpret_cast<const char*>(saved.data()),
                                 static_cast<qsizetype>(saved.size())),
             expected);
  }
  // Nothing is read back from the run.
  QCOMPARE(form1->Edit1->text(), q(source_));
  QVERIFY(form1->Button3->isEnabled());
}

void MainWindowTest::startNotices_data() {
  QTest::addColumn<bool>("withSource");
  QTest::addColumn<QString>("answer");  // button pressed in the question; empty: close box
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("runs");
  const QString replace = "Target file already exists. Replace it?";
  QTest::newRow("no source") << false << ""
                             << "Error"
                             << "Source file does not exist" << false;
  QTest::newRow("target exists, No") << true << "&No"
                                     << "Warning" << replace << false;
  QTest::newRow("target exists, close box") << true << ""
                                            << "Warning" << replace << false;
  QTest::newRow("target exists, Yes") << true << "&Yes"
                                      << "Warning" << replace << true;
}

void MainWindowTest::startNotices() {
  QFETCH(bool, withSource);
  QFETCH(QString, answer);
  QFETCH(QString, title);
  QFETCH(QString, text);
  QFETCH(bool, runs);
  const std::filesystem::path target = library_.path() / "film_fix.ac3";
  const Bytes existing = {'k', 'e', 'e', 'p'};
  writeFile(target, existing);
  form1->Edit1->setText(withSource ? q(source_) : QString());
  form1->Edit2->setText(q(target));
  form1->CheckBox1->setChecked(false);
  answer_ = answer;

  form1->Button3->click();
  QVERIFY(runEnds());

  QCOMPARE(static_cast<int>(boxes_.size()), 1);
  QCOMPARE(boxes_[0].title, title);
  QCOMPARE(boxes_[0].text, text);
  // Asked over the window, on its thread, while the run waited for the answer.
  QVERIFY(boxes_[0].onWindowThread);
  QCOMPARE(form1->Memo1->lines().isEmpty(), !runs);
  if (runs) {
    QCOMPARE(form1->Memo1->lines(), kRepairLines);
    QCOMPARE(std::filesystem::file_size(target), std::uintmax_t{7683072});
  } else {
    QVERIFY(readFile(target) == existing);
  }
}

void MainWindowTest::eac3SourceGetsTheHint_data() {
  QTest::addColumn<bool>("eac3");
  QTest::addColumn<bool>("precise");
  QTest::addColumn<bool>("hint");
  QTest::newRow("E-AC-3, default rules") << true << false << true;
  QTest::newRow("E-AC-3, precise rules") << true << true << false;
  QTest::newRow("AC-3, default rules") << false << false << false;
}

void MainWindowTest::eac3SourceGetsTheHint() {
  QFETCH(bool, eac3);
  QFETCH(bool, precise);
  QFETCH(bool, hint);
  const std::filesystem::path source = library_.path() / "show.eac3";
  Bytes bytes;
  for (std::uint32_t n = 0; n < 40; ++n) {
    const Bytes f =
        eac3 ? tolvane::test::makeEac3Frame(tolvane::test::eac3Fields(0, 3, 7, 1), 1536, n)
             : tolvane::test::makeFrame(tolvane::test::fields(0, 28, 7, 1), n);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  bytes[bytes.size() / 2] ^= 0xFF;
  writeFile(source, bytes);
  form1->Edit1->setText(q(source));
  form1->Edit2->setText(q(library_.path() / "show_fix.eac3"));
  form1->CheckBox1->setChecked(false);
  if (precise) form1->mmprecise->trigger();

  form1->Button3->click();
  QVERIFY(runEnds());

  QVERIFY(!form1->Memo1->lines().isEmpty());
  if (eac3 && precise) {
    // The precise rules repair it, slot by slot, as on the command line.
    QCOMPARE(form1->Memo1->lines().first(), QString("Framelength: 1536 bytes"));
    QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));
    QVERIFY(std::filesystem::file_size(library_.path() / "show_fix.eac3") == bytes.size());
  }
  const QString text = q(source) + " looks like E-AC-3; repair it with Options, Precise repair";
  QCOMPARE(!boxes_.empty() && boxes_.back().title == "Information" && boxes_.back().text == text &&
               boxes_.back().icon == QMessageBox::Information,
           hint);
  std::filesystem::remove(source);
  std::filesystem::remove(library_.path() / "show_fix.eac3");
}

void MainWindowTest::failureIsShownAndWindowStaysUsable_data() {
  QTest::addColumn<QString>("target");  // relative to the library folder
  QTest::addColumn<QString>("log");
  QTest::addColumn<QString>("notice");  // %1: the library folder
  QTest::addColumn<QString>("lastLine");
  QTest::newRow("target cannot be created") << "missing/film_fix.ac3"
                                            << "film_fix.log"
                                            << "File not found."
                                            << "Fixing...";
  QTest::newRow("log cannot be created") << "film_fix.ac3"
                                         << "missing/film_fix.log"
                                         << "Cannot create file %1/missing/film_fix.log."
                                         << "Finished.";
}

void MainWindowTest::failureIsShownAndWindowStaysUsable() {
  QFETCH(QString, target);
  QFETCH(QString, log);
  QFETCH(QString, notice);
  QFETCH(QString, lastLine);
  const QString folder = q(library_.path());
  form1->show();
  form1->Edit1->setText(q(source_));
  form1->Edit2->setText(folder + "/" + target);
  form1->Edit3->setText(folder + "/" + log);

  form1->Button3->click();
  QVERIFY(runEnds());

  QCOMPARE(static_cast<int>(boxes_.size()), 1);
  QCOMPARE(boxes_[0].title, QString("unit1_test"));  // the program file's name
  QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
  QCOMPARE(boxes_[0].text, QString(notice).replace("%1", folder));
  QVERIFY(!form1->Memo1->lines().isEmpty());
  QCOMPARE(form1->Memo1->lines().last(), lastLine);
  QVERIFY(form1->isVisible());

  // The window goes on: the next Start with usable names completes.
  boxes_.clear();
  form1->Edit2->setText(folder + "/film_fix.ac3");
  form1->Edit3->setText(folder + "/film_fix.log");
  answer_ = "&Yes";
  form1->Button3->click();
  QVERIFY(runEnds());
  QCOMPARE(form1->Memo1->lines(), kRepairLines);
  QVERIFY(std::filesystem::exists(library_.path() / "film_fix.log"));
}

void MainWindowTest::aboutShowsOneWindowAndReshowsItWhereItWas() {
  auto aboutWindows = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += dynamic_cast<Taboutform*>(w) != nullptr;
    return n;
  };
  form1->show();
  form1->mmAbout->trigger();
  QVERIFY(QTest::qWaitForWindowExposed(aboutform));
  QVERIFY(aboutform->isVisible());
  QVERIFY(!aboutform->isModal());
  QCOMPARE(aboutform->windowTitle(), QString("About"));
  QCOMPARE(aboutform->Label1->text(), form1->windowTitle());
  QTRY_COMPARE(aboutform->frameGeometry().topLeft(), centredFrameTopLeft(*aboutform));

  form1->mmAbout->trigger();
  QCOMPARE(aboutWindows(), 1);
  QVERIFY(aboutform->isVisible());

  aboutform->move(40, 50);
  QCoreApplication::processEvents();
  const QPoint moved = aboutform->pos();
  QTest::mouseClick(aboutform->Button1, Qt::LeftButton);
  QVERIFY(!aboutform->isVisible());
  QVERIFY(form1->isVisible());  // closing it leaves the main window

  form1->mmAbout->trigger();
  QCOMPARE(aboutWindows(), 1);
  QVERIFY(aboutform->isVisible());
  QCOMPARE(aboutform->pos(), moved);

  // Its close box hides it as Close does; Esc does nothing; Enter presses Close.
  QTest::keyClick(aboutform, Qt::Key_Escape);
  QVERIFY(aboutform->isVisible());
  QVERIFY(aboutform->close());
  QVERIFY(!aboutform->isVisible());
  QCOMPARE(aboutWindows(), 1);
  form1->mmAbout->trigger();
  QTest::keyClick(aboutform->Button1, Qt::Key_Return);
  QVERIFY(!aboutform->isVisible());
}

void MainWindowTest::aboutComesBackFromMinimisedToTheFront() {
  form1->show();
  form1->mmAbout->trigger();
  QVERIFY(QTest::qWaitForWindowExposed(aboutform));
  QTRY_COMPARE(aboutform->frameGeometry().topLeft(), centredFrameTopLeft(*aboutform));
  const QPoint where = aboutform->pos();
  aboutform->showMinimized();
  QVERIFY(aboutform->isMinimized());
  form1->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(form1));

  form1->mmAbout->trigger();

  QVERIFY(!aboutform->isMinimized());
  QVERIFY(aboutform->isVisible());
  QVERIFY(QTest::qWaitForWindowActive(aboutform));
  QCOMPARE(QApplication::activeWindow(), aboutform);
  QCOMPARE(aboutform->pos(), where);
}

void MainWindowTest::mainWindowFrameIsCentred() {
  // As start-up does it: centred before it is first shown, when its frame is not known yet.
  tolvane::ui::centreOnScreen(*form1);
  form1->show();
  QVERIFY(QTest::qWaitForWindowExposed(form1));
  QVERIFY(form1->frameGeometry().size() != form1->size());  // the platform draws a frame
  QTRY_COMPARE(form1->frameGeometry().topLeft(), centredFrameTopLeft(*form1));

  // A window already on the screen is centred by its frame at once.
  form1->move(10, 20);
  QTRY_COMPARE(form1->pos(), QPoint(10, 20));
  tolvane::ui::centreOnScreen(*form1);
  QTRY_COMPARE(form1->frameGeometry().topLeft(), centredFrameTopLeft(*form1));
}

void MainWindowTest::exitClosesBothWindows() {
  form1->show();
  form1->mmAbout->trigger();
  QVERIFY(aboutform->isVisible());
  // Exit from inside the event loop, as a user would; the loop must end by itself.
  QTimer::singleShot(0, form1, [] { form1->mmexit->trigger(); });
  QTimer::singleShot(5000, form1, [] { QCoreApplication::exit(1); });  // a safety net only
  QCOMPARE(QCoreApplication::exec(), 0);
  QVERIFY(!form1->isVisible());
  QVERIFY(!aboutform->isVisible());
}

void MainWindowTest::damageMapShowsTheLastRun() {
  form1->show();
  QVERIFY(QTest::qWaitForWindowActive(form1));
  tolvane::ui::Tmapform* map = form1->damageMap();
  QVERIFY(!map->isVisible());
  QTest::keyClick(form1, Qt::Key_M, Qt::ControlModifier);
  QVERIFY(QTest::qWaitForWindowExposed(map));
  QCOMPARE(map->windowTitle(), QString("Damage map"));
  QVERIFY(!map->PaintBox1->hasStream());

  form1->Edit1->setText(q(source_));
  form1->Edit2->setText(q(library_.path() / "film_fix.ac3"));
  form1->CheckBox1->setChecked(false);
  form1->Button3->click();
  QVERIFY(runEnds());

  // One stretch, two frames written for it, in the 5,002 frames of the repaired stream.
  QVERIFY(map->PaintBox1->hasStream());
  const tolvane::map::Picture picture = map->PaintBox1->picture();
  QCOMPARE(picture.marks.size(), std::size_t{1});
  const tolvane::map::Mark mark = picture.marks[0];
  QVERIFY(std::abs(mark.x - (picture.lineLeft + 1202 * picture.lineWidth / 5002)) < 1e-6);
  QCOMPARE(picture.totals[0], std::string("Stretches: 1"));
  QCOMPARE(picture.totals[2], std::string("Frames added: 1"));

  // Clicking the mark selects its line in the log.
  form1->Memo1->moveCursor(QTextCursor::Start);
  const QPoint onMark(static_cast<int>(mark.x), static_cast<int>(picture.lineTop + 4));
  QTest::mouseClick(map->PaintBox1, Qt::LeftButton, Qt::NoModifier, onMark);
  QCOMPARE(form1->Memo1->textCursor().selectedText(),
           QString("Bad frame #1203 at address 1846272"));

  // Save as SVG... writes the picture shown.
  const std::filesystem::path svg = library_.path() / "film.svg";
  map->SaveDialog1->setRunner([&](const TFileDialog&) {
    return std::optional(q(library_.path() / "film"));  // the extension is added
  });
  QTest::mouseClick(map->Button1, Qt::LeftButton);
  const Bytes written = readFile(svg);
  QXmlStreamReader xml(QByteArray(reinterpret_cast<const char*>(written.data()),
                                  static_cast<qsizetype>(written.size())));
  QStringList titles;
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("title"))
      titles << xml.readElementText();
  }
  QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
  QCOMPARE(titles, QStringList{"Bad frame #1203 at address 1846272"});
  std::filesystem::remove(svg);
  map->close();
}

void MainWindowTest::damageMapShowsNoPictureOfARunThatPlacedNoRepair() {
  form1->show();
  QVERIFY(QTest::qWaitForWindowActive(form1));
  tolvane::ui::Tmapform* map = form1->damageMap();
  form1->CheckBox1->setChecked(false);
  form1->Edit1->setText(q(source_));
  form1->Edit2->setText(q(library_.path() / "film_fix.ac3"));
  form1->Button3->click();
  QVERIFY(runEnds());
  QVERIFY(map->PaintBox1->hasStream());

  // Five bad frames, the first of them with no frame before it to repeat and no silence to
  // load: the log lists them all, then "Failed.", and no repair is placed.
  TempDir elsewhere;
  const std::filesystem::path failing = elsewhere.path() / "lost.ac3";
  Stream stream;
  for (int i = 0; i < 5; ++i) stream.cutFrame(kFrameLength, 700).frames(5, kFrameLength);
  writeFile(failing, stream.data());
  const std::string savedStart = tolvane::ui::startDirectory;
  tolvane::ui::startDirectory = elsewhere.path().string();
  form1->ComboBox1->setCurrentIndex(1);
  form1->Edit1->setText(q(failing));
  form1->Edit2->setText(q(elsewhere.path() / "lost_fix.ac3"));
  form1->Button3->click();
  const bool ended = runEnds();
  tolvane::ui::startDirectory = savedStart;
  QVERIFY(ended);
  QCOMPARE(form1->Memo1->lines().filter(QStringLiteral("Bad frame #")).size(), 5);
  QCOMPARE(form1->Memo1->lines().last(), QString("Failed."));
  QVERIFY(!std::filesystem::exists(elsewhere.path() / "lost_fix.ac3"));
  QVERIFY(!map->PaintBox1->hasStream());
  QVERIFY(map->PaintBox1->stretches().empty());
  QCOMPARE(map->PaintBox1->emptyText(),
           QString("The last run placed no repair; its log says why."));
}

// The window's run tells the window every stretch record a run gives any front end, and the
// map puts each mark where its record puts it: a loss the clock counts lies at the frames
// written before it, not at its entry in the track.
void MainWindowTest::damageMapPlacesMarksByTheRunsStretchRecords() {
  tolvane::test::TsTrack track;
  for (int i = 0; i < 60; ++i)
    track.frames.push_back(makeFrame(tolvane::test::fields(0, 14, 2, 0), 900 + 7 * i));
  std::vector<tolvane::test::Piece> packets = tolvane::test::transportStreamPackets({track});
  // Frames 20 and 21 are lost with their PES packets, so only the clock can count them; the
  // first packet of frame 40 is lost too, which leaves the rest of that frame a stretch of
  // its own, counted by its bytes.
  std::erase_if(packets, [](const tolvane::test::Piece& p) {
    return p.pes == 20 || p.pes == 21 || (p.pes == 40 && p.unitStart);
  });
  const std::filesystem::path ts = library_.path() / "lost.ts";
  writeFile(ts, tolvane::test::joinPieces(packets));

  form1->show();
  QVERIFY(QTest::qWaitForWindowActive(form1));
  form1->CheckBox1->setChecked(false);
  form1->Edit1->setText(q(ts));
  form1->Edit2->setText(q(library_.path() / "lost_fix.ac3"));
  form1->Button3->click();
  QVERIFY(runEnds());
  QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));

  tolvane::engine::RunInputs alone = form1->runInputs();
  alone.targetPath = (library_.path() / "lost_alone.ac3").string();
  tolvane::test::RecordingSinks rec;
  tolvane::engine::RunSinks sinks = rec.sinks();
  QCOMPARE(tolvane::engine::repairRun(alone, sinks).kind,
           tolvane::engine::RunOutcome::Kind::Finished);
  const std::vector<tolvane::engine::StretchRecord>& shown = form1->stretchRecords();
  const auto fields = [](const tolvane::engine::StretchRecord& r) {
    return std::tie(r.index, r.entries, r.offset, r.length, r.reason, r.frames, r.counted,
                    r.accidental, r.dropped, r.taken, r.countedBy, r.position);
  };
  QCOMPARE(shown.size(), std::size_t{2});
  QCOMPARE(shown.size(), rec.stretches.size());
  for (std::size_t i = 0; i < shown.size(); ++i)
    QVERIFY(fields(shown[i]) == fields(rec.stretches[i]));
  QVERIFY(shown[0].countedBy == tolvane::engine::StretchCounting::Clock);
  QCOMPARE(shown[0].position, std::int64_t{20});
  QCOMPARE(shown[0].frames, std::int64_t{2});

  // 60 frames in the repaired stream; each mark starts at its record's position.
  const tolvane::map::Picture picture = form1->damageMap()->PaintBox1->picture();
  QCOMPARE(picture.marks.size(), shown.size());
  for (const tolvane::map::Mark& mark : picture.marks) {
    const double at = picture.lineLeft +
                      static_cast<double>(shown[mark.stretch].position) * picture.lineWidth / 60;
    QVERIFY2(std::abs(mark.x - at) < 1e-6, qPrintable(QString::number(mark.x)));
  }
  // Each mark still names its stretch's own line of the log.
  const std::vector<tolvane::engine::DamagedStretch>& marked =
      form1->damageMap()->PaintBox1->stretches();
  QVERIFY(marked[0].line != marked[1].line);
  for (const tolvane::engine::DamagedStretch& s : marked)
    QVERIFY2(form1->Memo1->lines().contains(QString::fromStdString(s.line)), s.line.c_str());
  for (const char* name : {"lost.ts", "lost_fix.ac3", "lost_alone.ac3"})
    std::filesystem::remove(library_.path() / name);
}

void MainWindowTest::droppedFileActsAsOpen_data() {
  QTest::addColumn<QString>("onto");
  QTest::addColumn<QStringList>("urls");
  QTest::addColumn<bool>("opened");
  const QString film = QUrl::fromLocalFile("/music/film.ac3").toString();
  QTest::newRow("on the window") << "window" << QStringList{film} << true;
  QTest::newRow("on the source field") << "Edit1" << QStringList{film} << true;
  QTest::newRow("on the log") << "Memo1" << QStringList{film} << true;
  QTest::newRow("two files") << "window"
                             << QStringList{film, QUrl::fromLocalFile("/music/b.ac3").toString()}
                             << false;
  // A field takes a dropped web address as text, as it takes any text; the window does not.
  QTest::newRow("a web address") << "window" << QStringList{"https://example.org/film.ac3"}
                                 << false;
}

void MainWindowTest::droppedFileActsAsOpen() {
  QFETCH(QString, onto);
  QFETCH(QStringList, urls);
  QFETCH(bool, opened);
  form1->show();
  form1->Edit1->setText("old source");
  form1->Edit2->setText("old target");
  form1->Edit3->setText("old log");
  QWidget* target = onto == "Edit1"   ? static_cast<QWidget*>(form1->Edit1)
                    : onto == "Edit2" ? static_cast<QWidget*>(form1->Edit2)
                    : onto == "Memo1" ? form1->Memo1->viewport()
                                      : static_cast<QWidget*>(form1);
  QList<QUrl> dropped;
  for (const QString& url : urls) dropped << QUrl(url);

  QCOMPARE(dropOnto(target, dropped), opened);

  QCOMPARE(form1->Edit1->text(), opened ? QString("/music/film.ac3") : QString("old source"));
  QCOMPARE(form1->Edit2->text(), opened ? QString("/music/film_fix.ac3") : QString("old target"));
  QCOMPARE(form1->Edit3->text(), opened ? QString("/music/film_fix.log") : QString("old log"));
  // The open dialog opens on a dropped file next time, as on one chosen in it.
  QCOMPARE(form1->OpenDialog1->fileName, opened ? QString("/music/film.ac3") : QString());
  QVERIFY(form1->Memo1->toPlainText().isEmpty());
}

void MainWindowTest::runGoesOnWhileTheWindowAnswers() {
  form1->show();
  form1->Edit1->setText(q(source_));
  form1->Edit2->setText(q(library_.path() / "film_fix.ac3"));
  // Auto save off: the log path stays greyed after the run, as the check box says.
  QTest::mouseClick(form1->CheckBox1, Qt::LeftButton);
  tolvane::test::FailingFileSystem disk;
  Gate gate;
  // Start reads the source's first bytes on the window's thread (whether the target fits),
  // and that read must not wait at the gate: only the run's first read does.
  std::atomic<bool> gated{false};
  for (const int nth : {1, 2}) {
    disk.before(tolvane::test::FailingFileSystem::Op::Read, nth, [&gate, &gated] {
      if (QThread::currentThread() != QCoreApplication::instance()->thread() &&
          !gated.exchange(true))
        gate.wait();
    });
  }
  tolvane::engine::ScopedFileSystem scoped(disk);
  // A timer of the window's thread opens the gate: the run can only go on if the window's
  // events are handled while it runs.
  int ticks = 0;
  bool inputsHeld = true;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Three ticks while the run waits at the gate, then the run is let go.
    if (!form1->running() || !gate.reached() || ticks == 3) return;
    ++ticks;
    for (QWidget* input : inputs()) inputsHeld = inputsHeld && !input->isEnabled();
    for (QAction* item : menuItems()) inputsHeld = inputsHeld && !item->isEnabled();
    inputsHeld = inputsHeld && form1->Memo1->isReadOnly() && form1->ProgressBar1->isEnabled();
    // Nor does a dropped file change the run's inputs.
    inputsHeld = inputsHeld && !dropOnto(form1, {QUrl::fromLocalFile("/music/other.ac3")});
    if (ticks == 3) gate.open();
  });
  timer.start(1);

  QTest::mouseClick(form1->Button3, Qt::LeftButton);
  QVERIFY(form1->running());
  QVERIFY(runEnds());

  QCOMPARE(ticks, 3);
  QVERIFY(inputsHeld);
  QCOMPARE(form1->Edit1->text(), q(source_));
  QCOMPARE(form1->Memo1->lines(), kRepairLines);
  QVERIFY(readFile(library_.path() / "film_fix.ac3") == repairedStream(silenceFrame()));
  QCOMPARE(form1->ProgressBar1->value(), 5000);
  QVERIFY(boxes_.empty());
  for (QWidget* input : inputs())
    QVERIFY2(input->isEnabled() != (input == form1->Edit3), input->metaObject()->className());
  QVERIFY(!form1->Label4->isEnabled());
  for (QAction* item : menuItems()) QVERIFY2(item->isEnabled(), qPrintable(item->text()));
  QVERIFY(!form1->Memo1->isReadOnly());
}

void MainWindowTest::closingDuringARunAsks_data() {
  QTest::addColumn<QString>("answer");
  QTest::addColumn<bool>("stops");
  QTest::newRow("Yes stops the run") << "&Yes" << true;
  QTest::newRow("No lets it go on") << "&No" << false;
}

void MainWindowTest::closingDuringARunAsks() {
  QFETCH(QString, answer);
  QFETCH(bool, stops);
  const std::filesystem::path target = library_.path() / "film_fix.ac3";
  const Bytes existing = {'k', 'e', 'e', 'p'};
  writeFile(target, existing);
  form1->show();
  form1->Edit1->setText(q(source_));
  form1->Edit2->setText(q(target));
  form1->Edit3->setText(q(library_.path() / "film_fix.log"));
  // The run is held at its first write or copy to the new target (nothing else is written
  // through the file layer), so closing comes while an unfinished target is on the disk.
  using Op = tolvane::test::FailingFileSystem::Op;
  tolvane::test::FailingFileSystem disk;
  Gate gate;
  disk.before(Op::Write, 1, [&gate] { gate.wait(); });
  disk.before(Op::Copy, 1, [&gate] { gate.wait(); });
  tolvane::engine::ScopedFileSystem scoped(disk);
  answer_ = "&Yes";  // to the question whether the existing target may be replaced

  form1->Button3->click();
  QTRY_VERIFY(gate.reached());
  answer_ = answer;
  QVERIFY(!form1->close());  // the window stays until the run has ended
  gate.open();
  QVERIFY(runEnds());

  QCOMPARE(static_cast<int>(boxes_.size()), 2);
  QCOMPARE(boxes_[1].title, QString("Warning"));
  QCOMPARE(boxes_[1].text, QString("Stop the repair?"));
  QCOMPARE(form1->isVisible(), !stops);
  if (stops) {
    QVERIFY(readFile(target) == existing);
    QCOMPARE(namesIn(library_.path()),
             (std::set<std::string>{"film.ac3", "film_fix.ac3", "silence"}));
  } else {
    QCOMPARE(form1->Memo1->lines(), kRepairLines);
    QVERIFY(readFile(target) == repairedStream(silenceFrame()));
    QVERIFY(std::filesystem::exists(library_.path() / "film_fix.log"));
  }
}

// A transport stream with two AC-3 tracks: Open lists both, the first chosen, and names the
// target as the raw stream the repair writes; the track picked is the one repaired, exactly
// as a run given that track number repairs it. A raw stream opened next hides the choice.
void MainWindowTest::containerOffersItsTracks() {
  auto track = [](int pid, int frmsizecod, int acmod, std::uint32_t seed) {
    tolvane::test::TsTrack t;
    t.pid = pid;
    for (int i = 0; i < 40; ++i)
      t.frames.push_back(makeFrame(tolvane::test::fields(0, frmsizecod, acmod, 0), seed + 7 * i));
    return t;
  };
  std::vector<tolvane::test::Piece> packets =
      tolvane::test::transportStreamPackets({track(0x100, 14, 2, 1), track(0x101, 30, 7, 500)});
  // The second track loses one packet in its middle, so its repair has a stretch to fill.
  for (std::size_t i = packets.size() / 2; i < packets.size(); ++i) {
    if (packets[i].track == 1 && !packets[i].unitStart) {
      packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  const std::filesystem::path ts = library_.path() / "show.ts";
  writeFile(ts, tolvane::test::joinPieces(packets));

  chooseInOpenDialog(q(ts));
  form1->show();
  form1->Button1->click();
  QVERIFY(surveyEnds());
  QVERIFY(form1->ComboBox2->isVisible());
  QCOMPARE(form1->ComboBox2->count(), 3);
  QVERIFY(
      form1->ComboBox2->itemText(0).startsWith("1: PID 0x0100, program 1, AC-3, 48000 Hz, 2/0"));
  QVERIFY(
      form1->ComboBox2->itemText(1).startsWith("2: PID 0x0101, program 1, AC-3, 48000 Hz, 3/2"));
  QCOMPARE(form1->ComboBox2->itemText(2), QString("All tracks"));
  QCOMPARE(form1->ComboBox2->currentIndex(), 0);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "show_fix.ac3"));
  QCOMPARE(form1->Edit3->text(), q(library_.path() / "show_fix.log"));
  QCOMPARE(form1->runInputs().track, 1);

  form1->ComboBox2->setCurrentIndex(1);
  form1->mmprecise->trigger();
  const tolvane::engine::RunInputs chosen = form1->runInputs();
  QCOMPARE(chosen.track, 2);
  answer_ = "&Yes";
  form1->Button3->click();
  QVERIFY(form1->running());
  QVERIFY(!form1->ComboBox2->isEnabled());
  QVERIFY(runEnds());
  QVERIFY(form1->ComboBox2->isEnabled());
  QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));
  const Bytes repaired = readFile(library_.path() / "show_fix.ac3");

  tolvane::engine::RunInputs same = chosen;
  same.targetPath = (library_.path() / "show_track2.ac3").string();
  same.autoSave = false;
  tolvane::test::RecordingSinks rec;
  tolvane::engine::RunSinks sinks = rec.sinks();
  QCOMPARE(tolvane::engine::repairRun(same, sinks).kind,
           tolvane::engine::RunOutcome::Kind::Finished);
  QVERIFY(repaired == readFile(same.targetPath));
  QCOMPARE(static_cast<int>(repaired.size()), 40 * 1792);  // 3/2 at 448 kbit/s, none missing

  // All tracks: the proposed name shows the pattern each track's target follows, and the run
  // writes each track as its own run writes it.
  form1->ComboBox2->setCurrentIndex(2);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "show_fix.N.ac3"));
  QCOMPARE(form1->runInputs().track, tolvane::engine::kAllTracks);
  form1->Button3->click();
  QVERIFY(runEnds());
  QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));
  QVERIFY(readFile(library_.path() / "show_fix.2.ac3") == repaired);
  // The first track is whole: nothing to repair, nothing written.
  QVERIFY(!std::filesystem::exists(library_.path() / "show_fix.1.ac3"));
  QVERIFY(!std::filesystem::exists(library_.path() / "show_fix.N.ac3"));
  // All tracks into the recording: the one transport stream the engine's run on every track
  // writes, and in a build with Matroska the one .mkv.
  form1->Edit2->setText(q(library_.path() / "show_fix.ts"));
  form1->Button3->click();
  QVERIFY(runEnds());
  QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));
  tolvane::engine::RunInputs every = form1->runInputs();
  QCOMPARE(every.track, tolvane::engine::kAllTracks);
  every.targetPath = (library_.path() / "every.ts").string();
  every.autoSave = false;
  {
    tolvane::test::RecordingSinks everyRec;
    tolvane::engine::RunSinks everySinks = everyRec.sinks();
    QCOMPARE(tolvane::engine::repairRun(every, everySinks).kind,
             tolvane::engine::RunOutcome::Kind::Finished);
  }
  QVERIFY(readFile(library_.path() / "show_fix.ts") == readFile(every.targetPath));
  if (tolvane::cli::matroskaBuilt()) {
    form1->Edit2->setText(q(library_.path() / "show_fix.mkv"));
    form1->Button3->click();
    QVERIFY(runEnds());
    QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));
    const Bytes mkv = readFile(library_.path() / "show_fix.mkv");
    QVERIFY(mkv.size() > 4 && mkv[0] == 0x1A && mkv[1] == 0x45 && mkv[2] == 0xDF && mkv[3] == 0xA3);
  }
  form1->Edit2->setText(q(library_.path() / "show_fix.N.ac3"));
  form1->ComboBox2->setCurrentIndex(0);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "show_fix.ac3"));

  // A raw stream has no tracks to choose from; neither has a name typed over the container's.
  chooseInOpenDialog(q(source_));
  form1->Button1->click();
  QVERIFY(surveyEnds());
  QVERIFY(form1->ComboBox2->isHidden());
  QCOMPARE(form1->runInputs().track, 0);
  chooseInOpenDialog(q(ts));
  form1->Button1->click();
  QVERIFY(surveyEnds());
  QVERIFY(form1->ComboBox2->isVisible());
  QTest::keyClick(form1->Edit1, Qt::Key_X);
  QVERIFY(form1->ComboBox2->isHidden());
  QCOMPARE(form1->runInputs().track, 0);
  for (const char* name : {"show.ts", "show_fix.ac3", "show_fix.log", "show_track2.ac3",
                           "show_fix.2.ac3", "show_fix.ts", "every.ts", "show_fix.mkv"})
    std::filesystem::remove(library_.path() / name);
}

// A transport stream whose only track is E-AC-3: the target Open proposes is the raw E-AC-3
// stream the repair writes.
void MainWindowTest::eac3TrackIsNamedAsTheRawStreamItBecomes() {
  tolvane::test::TsTrack track;
  track.streamType = 0x87;
  for (std::uint32_t i = 0; i < 20; ++i)
    track.frames.push_back(
        tolvane::test::makeEac3Frame(tolvane::test::eac3Fields(0, 3, 7, 1), 1536, 40 + i));
  const std::filesystem::path ts = library_.path() / "broadcast.ts";
  writeFile(ts, tolvane::test::joinPieces(tolvane::test::transportStreamPackets({track})));
  chooseInOpenDialog(q(ts));
  form1->Button1->click();
  QVERIFY(surveyEnds());
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "broadcast_fix.eac3"));
  QCOMPARE(form1->Edit3->text(), q(library_.path() / "broadcast_fix.log"));

  // Beside an AC-3 track, the name Open proposed follows the track chosen; a name the user
  // gave does not.
  tolvane::test::TsTrack ac3;
  ac3.pid = 0x101;
  for (std::uint32_t i = 0; i < 20; ++i)
    ac3.frames.push_back(makeFrame(tolvane::test::fields(0, 14, 2, 0), 90 + 3 * i));
  writeFile(ts, tolvane::test::joinPieces(tolvane::test::transportStreamPackets({ac3, track})));
  form1->Button1->click();
  QVERIFY(surveyEnds());
  QCOMPARE(form1->ComboBox2->count(), 3);  // the two tracks, then All tracks
  QCOMPARE(form1->ComboBox2->currentIndex(), 0);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "broadcast_fix.ac3"));
  form1->ComboBox2->setCurrentIndex(1);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "broadcast_fix.eac3"));
  form1->ComboBox2->setCurrentIndex(2);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "broadcast_fix.N.ac3"));
  form1->ComboBox2->setCurrentIndex(1);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "broadcast_fix.eac3"));
  form1->ComboBox2->setCurrentIndex(0);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "broadcast_fix.ac3"));
  form1->Edit2->setText(q(library_.path() / "mine.ac3"));
  form1->ComboBox2->setCurrentIndex(1);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "mine.ac3"));
  form1->ComboBox2->setCurrentIndex(2);
  QCOMPARE(form1->Edit2->text(), q(library_.path() / "mine.ac3"));
  std::filesystem::remove(ts);
}

void MainWindowTest::trackSurveyRunsBesideTheWindow_data() {
  QTest::addColumn<QString>("leave");  // how the user leaves the source opened; empty: waits
  QTest::newRow("waited for") << "";
  QTest::newRow("another file opened") << "open";
  QTest::newRow("a name typed over it") << "type";
  QTest::newRow("the window closed") << "close";
}

// Open reads a container's tracks on a worker thread: the window is the user's while the
// survey waits at a read, all but Start, which waits for the names the tracks give. A survey
// whose source the user leaves stops at its next step, reading nothing more, and its tracks
// are never listed.
void MainWindowTest::trackSurveyRunsBesideTheWindow() {
  QFETCH(QString, leave);
  tolvane::test::TsTrack track;
  for (std::uint32_t i = 0; i < 2000; ++i)
    track.frames.push_back(makeFrame(tolvane::test::fields(0, 30, 7, 0), 11 + 5 * i));
  const std::filesystem::path ts = library_.path() / "long.ts";
  writeFile(ts, tolvane::test::joinPieces(tolvane::test::transportStreamPackets({track})));
  QVERIFY(std::filesystem::file_size(ts) > 3 * (512 << 10));
  form1->show();
  form1->Edit2->setText("old target");
  form1->Edit3->setText("old log");
  using Op = tolvane::test::FailingFileSystem::Op;
  tolvane::test::FailingFileSystem disk;
  Gate gate;
  // The first read tells the source's kind; the survey's own come after it.
  disk.before(
      Op::Read, 3, [&gate] { gate.wait(); }, "long.ts");
  tolvane::engine::ScopedFileSystem scoped(disk);
  chooseInOpenDialog(q(ts));

  form1->Button1->click();
  QTRY_VERIFY(gate.reached());
  QVERIFY(form1->surveying());
  QCOMPARE(form1->Edit1->text(), q(ts));
  QVERIFY(!form1->Button3->isEnabled());
  form1->Button3->click();
  QVERIFY(!form1->running());
  // A name the user gives meanwhile is theirs; the one the survey proposes does not replace it.
  form1->Edit3->setText("my log");

  if (leave == "open") {
    chooseInOpenDialog("/music/film.ac3");
    form1->Button1->click();
  } else if (leave == "type") {
    form1->Edit1->setFocus();
    QTest::keyClick(form1->Edit1, Qt::Key_X);
  } else if (leave == "close") {
    QVERIFY(form1->close());
  }
  const int readsAtTheGate = disk.calls(Op::Read);
  gate.open();
  if (leave.isEmpty()) {
    QVERIFY(surveyEnds());
    QCOMPARE(form1->ComboBox2->count(), 1);
    QVERIFY(form1->ComboBox2->itemText(0).startsWith("1: PID 0x0100, program 1, AC-3"));
    QCOMPARE(form1->Edit2->text(), q(library_.path() / "long_fix.ac3"));
    QCOMPARE(form1->Edit3->text(), QString("my log"));
  } else {
    QVERIFY(!form1->surveying());
    QCOMPARE(form1->ComboBox2->count(), 0);
    QCOMPARE(form1->Edit2->text(),
             leave == "open" ? QString("/music/film_fix.ac3") : QString("old target"));
  }
  QVERIFY(form1->Button3->isEnabled());
  // The window waits for a survey it left as it goes; by then that survey has ended.
  delete form1;
  form1 = nullptr;
  if (!leave.isEmpty()) QCOMPARE(disk.calls(Op::Read), readsAtTheGate);
  std::filesystem::remove(ts);
}

QTEST_MAIN(MainWindowTest)
#include "unit1_test.moc"
