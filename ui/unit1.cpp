#include "ui/unit1.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QIcon>
#include <QKeySequence>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include "cli/output_kind.h"
#include "engine/container/container_format.h"
#include "engine/container/container_reader.h"
#include "engine/container/container_repair.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/io/target_file.h"
#include "engine/repair/repair_run.h"
#include "engine/run/output_names.h"
#include "ui/Unit2.h"
#include "ui/version.h"

namespace tolvane::ui {

std::string startDirectory;
Tform1* form1 = nullptr;

namespace {

// The client area below the menu bar, in pixels.
constexpr int kClientWidth = 354;
constexpr int kClientHeight = 403;
constexpr int kComboBoxMaxLength = 255;

const QString kFileFilter = QStringLiteral("Dolby digital files (*.ac3)|*.ac3|Any files (*.*)|*.*");
// Where the track box keeps each track's codec, beside its number.
constexpr int kCodecRole = Qt::UserRole + 1;
// Save As offers what the source can become: a raw stream only the raw track; a recording
// its track, or itself repaired (in its own container where its reader says it can be, any
// recording in Matroska where this build writes it).
const QString kMatroskaFilter = QStringLiteral("Matroska files (*.mkv)|*.mkv|");
const QString kRawStreamsFilter =
    QStringLiteral("Dolby digital files (*.ac3)|*.ac3|Dolby Digital Plus files (*.eac3)|*.eac3|");
const QString kAnyFilesFilter = QStringLiteral("Any files (*.*)|*.*");

QString readerFilter(const engine::ContainerReader& reader) {
  const QString patterns = QString::fromUtf8(reader.filePatterns);
  return QStringLiteral("%1 (%2)|%2|").arg(QString::fromUtf8(reader.filesLabel), patterns);
}

// Open reads every container there is a reader for, listed by their labels: the order the
// readers are tried in is the probe's concern, not the user's.
QString openFilter() {
  std::vector<const engine::ContainerReader*> readers;
  for (const engine::ContainerReader* reader : engine::containerReaders())
    readers.push_back(reader);
  std::ranges::sort(readers,
                    [](const engine::ContainerReader* a, const engine::ContainerReader* b) {
                      return std::string_view(a->filesLabel) < std::string_view(b->filesLabel);
                    });
  QString filter = kRawStreamsFilter;
  for (const engine::ContainerReader* reader : readers) filter += readerFilter(*reader);
  return filter + kAnyFilesFilter;
}

// Field texts become file names in the system's own encoding, byte for byte.
// The one local file a drag carries, or nothing: several files or a web address name no
// single source.
std::optional<QString> droppedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return std::nullopt;
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return std::nullopt;
  return urls.first().toLocalFile();
}

std::string toPath(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString fromPath(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

// What the source is, read from its first bytes; nothing for a source that cannot be read
// now, which the run reports in its own words.
std::optional<engine::SourceKind> sourceKindOf(const std::string& source) {
  try {
    if (engine::probeFile(source) != engine::FileKind::Regular) return std::nullopt;
    return engine::probeSourceFile(source).kind;
  } catch (const engine::IoError&) {
    return std::nullopt;
  }
}

QString saveFilterFor(std::optional<engine::SourceKind> kind) {
  const engine::ContainerReader* reader = kind ? engine::containerReader(*kind) : nullptr;
  if (reader == nullptr) return kFileFilter;
  const qsizetype anyFiles = kFileFilter.indexOf(QStringLiteral("Any files"));
  QString filter = kFileFilter.left(anyFiles);
  if (reader->ownRecording != engine::OutputKind::Track) filter += readerFilter(*reader);
  if (cli::matroskaBuilt()) filter += kMatroskaFilter;
  return filter + kFileFilter.mid(anyFiles);
}

// The map's stretches: each record with a place on it, where the record puts it, with the
// log line the run wrote for it.
std::vector<engine::DamagedStretch> mapStretches(const std::vector<engine::StretchRecord>& records,
                                                 const std::vector<std::string>& lines) {
  std::vector<engine::DamagedStretch> stretches;
  for (const engine::StretchRecord& record : records) {
    if (!engine::hasPlaceOnMap(record)) continue;
    const std::size_t k = stretches.size();
    stretches.push_back(engine::damagedStretchOf(record, k < lines.size() ? lines[k] : ""));
  }
  return stretches;
}

}  // namespace

Tform1::Tform1(QWidget* parent)
    : QMainWindow(parent),
      client_(new QWidget(this)),
      openDialog_(TFileDialog::Kind::Open, this),
      saveDialog_(TFileDialog::Kind::Save, this),
      boxes_(this) {
  setWindowTitle(versionText());
  setWindowIcon(QIcon(QStringLiteral(":/tolvane/tolvane-32.png")));
  setFont(windowFont());
  setCentralWidget(client_);
  client_->resize(kClientWidth, kClientHeight);

  OpenDialog1 = &openDialog_;
  SaveDialog1 = &saveDialog_;
  OpenDialog1->filter = openFilter();
  SaveDialog1->filter = kFileFilter;
  SaveDialog1->defaultExt = QStringLiteral("ac3");

  // Created from the back to the front: a control made later is drawn over the group
  // box it lies on without being its child.
  QWidget* form = client_;
  Bevel1 = new TBevel(form, {0, 0, 354, 9}, Align::Top);
  Panel1 = new TPanel(form, {0, 9, 354, 394}, TPanel::Bevel::None, Align::Client);
  GroupBox1 = new TGroupBox(Panel1, QStringLiteral("Files"), {8, 0, 337, 89});
  Label1 = new TLabel(GroupBox1, QStringLiteral("Source"), 8, 26);
  Label2 = new TLabel(GroupBox1, QStringLiteral("Target"), 8, 58);
  GroupBox2 = new TGroupBox(Panel1, QStringLiteral("Fixing bad frames"), {8, 96, 337, 57});
  Label3 = new TLabel(GroupBox2, QStringLiteral("Replace by"), 8, 28);
  ComboBox1 = new TComboBox(Panel1, {80, 120, 169, 21}, kComboBoxMaxLength);
  ComboBox1->addItems({QStringLiteral("silence"), QStringLiteral("previous frame")});
  GroupBox3 = new TGroupBox(form, QStringLiteral("Log"), {8, 232, 337, 161});
  Label4 = new TLabel(GroupBox3, QStringLiteral("path:"), 96, 138);
  CheckBox1 = new TCheckBox(GroupBox3, QStringLiteral("auto save"), {8, 136, 73, 17});
  CheckBox1->setChecked(true);
  Edit3 = new TEdit(GroupBox3, {128, 134, 201, 21});
  Edit1 = new TEdit(form, {80, 30, 169, 21});
  Edit2 = new TEdit(form, {80, 62, 169, 21});
  Button1 = new TButton(form, QStringLiteral("Open..."), {256, 29, 75, 25});
  Button2 = new TButton(form, QStringLiteral("Save As..."), {256, 61, 75, 25});
  ProgressBar1 = new TProgressBar(form, {16, 206, 321, 16});
  Button3 = new TButton(form, QStringLiteral("Start"), {136, 174, 73, 25});
  Memo1 = new TMemo(form, {16, 256, 321, 103});
  // In the Files box's strip above the Open button, where it covers no other control.
  ComboBox2 = new QComboBox(form);
  ComboBox2->setGeometry(96, 8, 235, 20);
  ComboBox2->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ComboBox2->hide();

  // Within each parent in turn: the form's edits and buttons, then the panel's combo
  // box, then the log box's check box and edit.
  QWidget::setTabOrder(Edit1, Edit2);
  // Only ever visited while it is shown.
  QWidget::setTabOrder(Edit1, ComboBox2);
  QWidget::setTabOrder(ComboBox2, Edit2);
  QWidget::setTabOrder(Edit2, Button1);
  QWidget::setTabOrder(Button1, Button2);
  QWidget::setTabOrder(Button2, Button3);
  QWidget::setTabOrder(Button3, Memo1);
  QWidget::setTabOrder(Memo1, ComboBox1);
  QWidget::setTabOrder(ComboBox1, CheckBox1);
  QWidget::setTabOrder(CheckBox1, Edit3);
  QWidget::setTabOrder(Edit3, Edit1);

  MainMenu1 = menuBar();
  mmfile = MainMenu1->addMenu(QStringLiteral("File"));
  mmopen = mmfile->addAction(QStringLiteral("Open..."));
  mmsaveas = mmfile->addAction(QStringLiteral("Save As..."));
  // An ordinary item with an empty caption, not a separator; choosing it does nothing.
  mmdel = mmfile->addAction(QString());
  mmexit = mmfile->addAction(QStringLiteral("Exit"));
  mmoptions = MainMenu1->addMenu(QStringLiteral("Options"));
  mmprecise = mmoptions->addAction(QStringLiteral("Precise repair"));
  // Read when Start is pressed; choosing it only flips the mark.
  mmprecise->setCheckable(true);
  mmprecise->setChecked(false);
  mmview = MainMenu1->addMenu(QStringLiteral("View"));
  mmdamagemap = mmview->addAction(QStringLiteral("Damage map"));
  mmdamagemap->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  mmhelp = MainMenu1->addMenu(QStringLiteral("Help"));
  mmAbout = mmhelp->addAction(QStringLiteral("About"));

  connect(Button1, &QPushButton::clicked, this, [this] { handle(&Tform1::Button1Click); });
  connect(Button2, &QPushButton::clicked, this, [this] { handle(&Tform1::Button2Click); });
  connect(Button3, &QPushButton::clicked, this, [this] { handle(&Tform1::Button3Click); });
  connect(CheckBox1, &QCheckBox::toggled, this, [this] { handle(&Tform1::CheckBox1Click); });
  connect(mmopen, &QAction::triggered, this, [this] { handle(&Tform1::mmopenClick); });
  connect(mmsaveas, &QAction::triggered, this, [this] { handle(&Tform1::mmsaveasClick); });
  connect(mmexit, &QAction::triggered, this, [this] { handle(&Tform1::mmexitClick); });
  connect(mmAbout, &QAction::triggered, this, [this] { handle(&Tform1::mmAboutClick); });
  connect(mmdamagemap, &QAction::triggered, this, [this] { handle(&Tform1::mmdamagemapClick); });
  connect(ComboBox2, &QComboBox::currentIndexChanged, this,
          [this] { handle(&Tform1::ComboBox2Change); });
  // The tracks listed belong to the file opened; a name typed over it has none known.
  connect(Edit1, &QLineEdit::textEdited, this, [this] {
    leaveSurvey();
    ComboBox2->hide();
    ComboBox2->clear();
  });

  damageMap_ = std::make_unique<Tmapform>();
  damageMap_->PaintBox1->onMarkClicked = [this](std::size_t stretch) {
    selectLogLine(damageMap_->PaintBox1->stretches().at(stretch).line);
  };

  // The fields take dropped text themselves; a dropped file is the window's.
  setAcceptDrops(true);
  for (QWidget* child : findChildren<QWidget*>())
    if (child->acceptDrops()) child->installEventFilter(this);

  memoSink_ = std::make_unique<MemoLogSink>(*Memo1);
  barSink_ = std::make_unique<ProgressBarSink>(*ProgressBar1);
  noticeSink_ = std::make_unique<MessageBoxNotices>(boxes_);
  stretchSink_ = std::make_unique<StretchList>();

  resize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
  Edit1->setFocus();

  handle(&Tform1::FormCreate);
}

Tform1::~Tform1() {
  run_.reset();
  survey_.reset();
}

void Tform1::handle(void (Tform1::*handler)()) {
  handle([this, handler] { (this->*handler)(); });
}

void Tform1::handle(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    boxes_.failureNotice(QString::fromUtf8(failure.what()));
  }
}

void Tform1::FormCreate() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  startDirectory = error ? std::string() : current.string();
  ComboBox1->setItemIndex(0);
}

void Tform1::Button1Click() {
  if (!OpenDialog1->execute()) return;
  openSource(OpenDialog1->fileName);
}

void Tform1::openSource(const QString& name) {
  leaveSurvey();
  Edit1->setText(name);
  {
    const QSignalBlocker quiet(ComboBox2);
    ComboBox2->hide();
    ComboBox2->clear();
  }
  const std::string source = toPath(Edit1->text());
  engine::FileKind kind = engine::FileKind::Missing;
  try {
    kind = engine::probeFile(source);
  } catch (const engine::IoError&) {
  }
  if (kind != engine::FileKind::Regular) {
    // Nothing to read: the names follow from the name alone, at once.
    surveyEnded(BackgroundSurvey::Result{source, false, {}});
    return;
  }
  targetBeforeSurvey_ = Edit2->text();
  logBeforeSurvey_ = Edit3->text();
  Button3->setEnabled(false);
  setCursor(Qt::BusyCursor);
  survey_ = std::make_unique<BackgroundSurvey>(
      source, [this](const BackgroundSurvey::Result& r) { surveyEnded(r); });
}

void Tform1::leaveSurvey() {
  if (!survey_) return;
  // Parented to the window, so that a window that goes first still waits for it.
  survey_->setParent(this);
  survey_.release()->abandon();
  Button3->setEnabled(true);
  unsetCursor();
}

void Tform1::surveyEnded(const BackgroundSurvey::Result& result) {
  const bool surveyed = survey_ != nullptr;
  if (surveyed) {
    // Called from the survey's own object: it goes once this call has returned.
    survey_.release()->deleteLater();
    Button3->setEnabled(true);
    unsetCursor();
  }
  // The repaired track is a raw stream of the chosen track's codec.
  engine::AudioCodec codec = engine::AudioCodec::Ac3;
  const std::optional<engine::OutputNames> names =
      listTracks(result, &codec) ? engine::proposeTrackOutputNames(result.source, codec)
                                 : engine::proposeOutputNames(result.source);
  if (!names) return;
  if (!surveyed || Edit2->text() == targetBeforeSurvey_)
    Edit2->setText(fromPath(names->targetPath));
  if (!surveyed || Edit3->text() == logBeforeSurvey_) Edit3->setText(fromPath(names->logPath));
}

bool Tform1::listTracks(const BackgroundSurvey::Result& found, engine::AudioCodec* chosenCodec) {
  // Filling the box is not the user choosing a track.
  const QSignalBlocker quiet(ComboBox2);
  ComboBox2->hide();
  ComboBox2->clear();
  if (!found.container) return false;
  const engine::TrackSurvey& survey = found.survey;
  std::string problem;
  const engine::TrackInfo* chosen = engine::chooseTrack(survey, 0, &problem);
  if (chosen != nullptr) *chosenCodec = chosen->codec;
  for (const engine::TrackInfo& track : survey.tracks) {
    ComboBox2->addItem(QString::fromStdString(engine::trackListLine(track)), track.number);
    ComboBox2->setItemData(ComboBox2->count() - 1, static_cast<int>(track.codec), kCodecRole);
    if (chosen != nullptr && track.number == chosen->number)
      ComboBox2->setCurrentIndex(ComboBox2->count() - 1);
  }
  // Every track at once, where there is more than one to repair.
  if (std::count_if(survey.tracks.begin(), survey.tracks.end(), [](const engine::TrackInfo& t) {
        return t.codec == engine::AudioCodec::Ac3 || t.codec == engine::AudioCodec::EAc3;
      }) > 1) {
    ComboBox2->addItem(QStringLiteral("All tracks"), engine::kAllTracks);
    ComboBox2->setItemData(ComboBox2->count() - 1, static_cast<int>(engine::AudioCodec::Ac3),
                           kCodecRole);
  }
  // The list opens wide enough to read each track's whole line.
  ComboBox2->view()->setMinimumWidth(ComboBox2->view()->sizeHintForColumn(0) + 8);
  ComboBox2->setVisible(survey.tracks.size() > 1);
  return true;
}

void Tform1::ComboBox2Change() {
  // A target named as Open proposed it follows the chosen track's codec; a name the user
  // gave stays as it is.
  const std::string source = toPath(Edit1->text());
  // Every track at once shows the pattern of the names each track's target takes.
  const auto codec = static_cast<engine::AudioCodec>(ComboBox2->currentData(kCodecRole).toInt());
  const bool all = ComboBox2->currentData().toInt() == engine::kAllTracks;
  const auto proposal = [&](engine::AudioCodec c, bool every) -> std::optional<QString> {
    const std::optional<engine::OutputNames> names = engine::proposeTrackOutputNames(source, c);
    if (!names) return std::nullopt;
    return fromPath(every ? engine::trackTargetPattern(names->targetPath) : names->targetPath);
  };
  for (const bool every : {false, true}) {
    for (const engine::AudioCodec proposedFor :
         {engine::AudioCodec::Ac3, engine::AudioCodec::EAc3}) {
      const std::optional<QString> was = proposal(proposedFor, every);
      if (!was || *was != Edit2->text()) continue;
      Edit2->setText(*proposal(codec, all));
      return;
    }
  }
}

void Tform1::mmopenClick() { Button1Click(); }

void Tform1::Button2Click() {
  SaveDialog1->filter = saveFilterFor(sourceKindOf(toPath(Edit1->text())));
  if (SaveDialog1->execute()) Edit2->setText(SaveDialog1->fileName);
}

void Tform1::mmsaveasClick() { Button2Click(); }

engine::RunInputs Tform1::runInputs() const {
  engine::RunInputs inputs;
  inputs.sourcePath = toPath(Edit1->text());
  inputs.targetPath = toPath(Edit2->text());
  // The combo box's first item is silence; its second item and no item at all (index -1)
  // both repeat the previous frame.
  inputs.replaceMode = ComboBox1->ItemIndex() == 0 ? engine::ReplaceMode::Silence
                                                   : engine::ReplaceMode::PreviousFrame;
  inputs.autoSave = CheckBox1->isChecked();
  inputs.logPath = toPath(Edit3->text());
  inputs.startDirectory = startDirectory;
  inputs.precise = mmprecise->isChecked();
  if (!ComboBox2->isHidden()) inputs.track = ComboBox2->currentData().toInt();
  // A Matroska target gets its writer where the run is started; this one is the engine's own.
  if (cli::outputKindOf(inputs.targetPath) == cli::OutputKind::TransportStream)
    inputs.output = engine::OutputKind::TransportStream;
  return inputs;
}

void Tform1::Button3Click() {
  if (run_ || survey_) return;
  // A target the source cannot become is refused before anything is read, in the command
  // line's words; a source that is not there is left to the run, which says so.
  const std::string source = toPath(Edit1->text());
  if (const std::optional<engine::SourceKind> kind = sourceKindOf(source)) {
    if (const auto mismatch = cli::targetMismatch(source, *kind, toPath(Edit2->text()))) {
      boxes_.errorNotice(fromPath(*mismatch));
      return;
    }
  }
  stretchSink_->clear();
  engine::RunSinks sinks{*memoSink_, *barSink_, *noticeSink_, stretchSink_.get()};
  focusBeforeRun_ = QApplication::focusWidget();
  setInputsEnabled(false);
  runInputs_ = runInputs();
  run_ = std::make_unique<BackgroundRun>(runInputs_, sinks,
                                         [this](const BackgroundRun::Result& r) { runEnded(r); });
}

void Tform1::runEnded(const BackgroundRun::Result& result) {
  // Called from the run's own object: it goes once this call has returned.
  run_.release()->deleteLater();
  setInputsEnabled(true);
  // The map pictures the repair beside it: a run that placed none (or read a stream that
  // needed none) leaves no picture, or one would show no stretches beside a log of bad frames.
  using Kind = engine::RunOutcome::Kind;
  const Kind kind = result.outcome.kind;
  if (!result.failure &&
      (kind == Kind::Finished || kind == Kind::Failed || kind == Kind::NothingToRepair)) {
    damageMap_->PaintBox1->setRun(mapStretches(stretchSink_->records(), result.stretchLines),
                                  result.stream);
  } else {
    damageMap_->PaintBox1->setRunWithoutRepair();
  }
  if (focusBeforeRun_ != nullptr && isAncestorOf(focusBeforeRun_)) focusBeforeRun_->setFocus();
  if (closeAfterRun_) {
    close();
    return;
  }
  // The window shows a failure of the run as any failure that leaves a handler.
  const engine::RunOutcome& outcome = result.outcome;
  if (result.failure) {
    boxes_.failureNotice(QString::fromUtf8(*result.failure));
  } else if (outcome.kind == engine::RunOutcome::Kind::IoFailure) {
    const engine::IoError failure(outcome.code, outcome.message, outcome.path);
    boxes_.failureNotice(QString::fromUtf8(failure.what()));
  } else if (outcome.eac3Hint) {
    boxes_.hintNotice(fromPath(runInputs_.sourcePath) +
                      QStringLiteral(" looks like E-AC-3; repair it with Options, Precise repair"));
  }
}

void Tform1::setInputsEnabled(bool enabled) {
  for (QWidget* input : std::initializer_list<QWidget*>{Edit1, Edit2, ComboBox2, Button1, Button2,
                                                        Button3, Panel1, GroupBox3})
    input->setEnabled(enabled);
  // The log stays scrollable while it grows.
  Memo1->setReadOnly(!enabled);
  for (QAction* menu : MainMenu1->actions()) {
    menu->setEnabled(enabled);
    // A disabled menu does not disable its items' shortcut keys.
    if (menu->menu() != nullptr)
      for (QAction* item : menu->menu()->actions()) item->setEnabled(enabled);
  }
}

void Tform1::CheckBox1Click() {
  const bool on = CheckBox1->isChecked();
  Edit3->setEnabled(on);
  Label4->setEnabled(on);
}

void Tform1::mmexitClick() { close(); }

void Tform1::mmAboutClick() {
  if (aboutform != nullptr) aboutform->present();
}

void Tform1::mmdamagemapClick() { damageMap_->present(); }

bool Tform1::selectLogLine(const std::string& line) {
  const QString wanted = QString::fromUtf8(line);
  for (QTextBlock block = Memo1->document()->begin(); block.isValid(); block = block.next()) {
    if (block.text() != wanted) continue;
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
    raise();
    activateWindow();
    return true;
  }
  return false;
}

void Tform1::closeEvent(QCloseEvent* event) {
  if (run_) {
    event->ignore();
    if (closeAfterRun_) return;
    const bool stop = boxes_.question(QStringLiteral("Stop the repair?")) == engine::Answer::Yes;
    if (!stop) return;
    closeAfterRun_ = true;
    // The run may have ended while the question was up; then only the closing is left.
    if (run_) {
      run_->requestStop();
    } else {
      QTimer::singleShot(0, this, &QWidget::close);
    }
    return;
  }
  QMainWindow::closeEvent(event);
  if (!event->isAccepted()) return;
  leaveSurvey();
  // The main window's end is the program's end, with the other windows still shown or not.
  if (aboutform != nullptr) aboutform->hide();
  damageMap_->hide();
  QCoreApplication::quit();
}

void Tform1::dragEnterEvent(QDragEnterEvent* event) {
  if (!running() && droppedFile(event->mimeData())) event->acceptProposedAction();
}

void Tform1::dropEvent(QDropEvent* event) {
  const std::optional<QString> file = droppedFile(event->mimeData());
  if (running() || !file) return;
  event->acceptProposedAction();
  // As if chosen in the open dialog, which opens on it next time.
  OpenDialog1->fileName = *file;
  handle([this, name = *file] { openSource(name); });
}

bool Tform1::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!droppedFile(drop->mimeData())) break;
      if (event->type() == QEvent::Drop) {
        dropEvent(drop);
      } else if (!running()) {
        drop->acceptProposedAction();
      } else {
        drop->ignore();
      }
      return true;
    }
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

namespace {

// The status of a window that found no display to open on; the run's statuses are the
// command line's business.
constexpr int kExitNoDisplay = 1;

bool unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

std::string noDisplayText() {
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY"))
    return "no display to open the window on: DISPLAY and WAYLAND_DISPLAY are not set. Start "
           "it in a desktop session, or repair on the command line with tolvane-cli.";
  const std::string display = unset("DISPLAY")
                                  ? "WAYLAND_DISPLAY=" + std::string(std::getenv("WAYLAND_DISPLAY"))
                                  : "DISPLAY=" + std::string(std::getenv("DISPLAY"));
  return "the window could not be opened on the display (" + display +
         "). Check that the display is running and this user may use it, or repair on the "
         "command line with tolvane-cli.";
}

QtMessageHandler qtMessages = nullptr;

// Qt ends the program when it can open no display, with its plugin's words alone and an
// abort; a person who started the window from a shell needs to hear what is missing, and
// that the command line needs no display.
void startupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (qtMessages != nullptr) {
      qtMessages(type, context, text);
    } else {
      std::fprintf(stderr, "%s\n", qUtf8Printable(text));
    }
    return;
  }
  std::fprintf(stderr, "%s\ntolvane: %s\n", qUtf8Printable(text), noDisplayText().c_str());
  std::fflush(stderr);
  std::_Exit(kExitNoDisplay);
}

}  // namespace

int runApplication(int argc, char* argv[]) {
  qtMessages = qInstallMessageHandler(startupMessage);
  QApplication application(argc, argv);
  qInstallMessageHandler(qtMessages);
  // A window closed by the session's end or a kill leaves no half-written target behind.
  engine::installTemporaryFileCleanup();
  application.setWindowIcon(QIcon(QStringLiteral(":/tolvane/tolvane-32.png")));

  form1 = new Tform1();
  aboutform = new Taboutform();

  centreOnScreen(*form1);
  form1->show();
  const int status = application.exec();

  delete aboutform;
  aboutform = nullptr;
  delete form1;
  form1 = nullptr;
  return status;
}

}  // namespace tolvane::ui
