// The window's target as the command line reads it: Save As offers what the source can
// become, Start writes what the target's extension names, and refuses a name the source
// cannot become before anything is read. Sources are containers built in the test.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QTest>

#include "cli/output_kind.h"
#include "engine/container/container_reader.h"
#include "engine/repair/repair_run.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"
#include "ui/unit1.h"

using tolvane::test::Bytes;
using tolvane::test::Piece;
using tolvane::test::readFile;
using tolvane::test::TempDir;
using tolvane::test::writeFile;
using tolvane::ui::form1;
using tolvane::ui::NoticeBox;
using tolvane::ui::TFileDialog;
using tolvane::ui::Tform1;

namespace {

struct ShownBox {
  QString title;
  QString text;
};

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

std::vector<Bytes> frames(int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i)
    out.push_back(tolvane::test::makeFrame(tolvane::test::fields(0, 14, 2, 0), 3 + 11 * i));
  return out;
}

// A recording of one AC-3 track beside a video packet, one of the track's packets lost in its
// middle so that the repair has a frame to fill.
Bytes damagedTransportStream(int packetSize) {
  tolvane::test::TsTrack track;
  track.frames = frames(60);
  track.framesPerPes = 3;
  tolvane::test::TsOptions options;
  options.packetSize = packetSize;
  options.videoPts = 120000;
  std::vector<Piece> packets = tolvane::test::transportStreamPackets({track}, options);
  for (std::size_t i = packets.size() / 2; i < packets.size(); ++i) {
    if (packets[i].track == 0 && !packets[i].unitStart) {
      packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return tolvane::test::joinPieces(packets);
}

Bytes programStream() {
  tolvane::test::PsTrack track;
  track.frames = frames(60);
  return tolvane::test::joinPieces(tolvane::test::programStreamSectors({track}));
}

Bytes rawStream() {
  Bytes out;
  for (const Bytes& frame : frames(60)) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes sourceOfKind(const QString& kind) {
  if (kind == "ts") return damagedTransportStream(188);
  if (kind == "m2ts") return damagedTransportStream(192);
  if (kind == "vob") return programStream();
  return rawStream();
}

const QString kRaw = "Dolby digital files (*.ac3) (*.ac3)";
const QString kAny = "Any files (*.*) (*)";
const QString kTs = "MPEG transport streams (*.ts;*.m2ts;*.mts) (*.ts *.m2ts *.mts)";
const QString kMkv = "Matroska files (*.mkv) (*.mkv)";

}  // namespace

class RecordingTargetTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void openOffersEveryReadersFiles_data();
  void openOffersEveryReadersFiles();
  void saveAsOffersWhatTheSourceCanBecome_data();
  void saveAsOffersWhatTheSourceCanBecome();
  void startWritesWhatTheExtensionNames_data();
  void startWritesWhatTheExtensionNames();
  void startRefusesATargetTheSourceCannotBecome_data();
  void startRefusesATargetTheSourceCannotBecome();

 private:
  // Starts the repair with source and target as typed, answering Yes to any question.
  void start(const std::filesystem::path& source, const std::filesystem::path& target);

  TempDir folder_;  // the window's start directory, the sources and the targets
  std::vector<ShownBox> boxes_;
};

void RecordingTargetTest::init() {
  QVERIFY(QDir::setCurrent(q(folder_.path())));
  form1 = new Tform1();
  boxes_.clear();
  form1->messageBoxes().setRunner([this](NoticeBox& box) -> QAbstractButton* {
    boxes_.push_back({box.windowTitle(), box.text()});
    for (QAbstractButton* b : box.buttons())
      if (b->text() == "&Yes") return b;
    return nullptr;
  });
}

void RecordingTargetTest::cleanup() {
  delete form1;
  form1 = nullptr;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    std::filesystem::remove_all(entry.path());
}

void RecordingTargetTest::start(const std::filesystem::path& source,
                                const std::filesystem::path& target) {
  form1->Edit1->setText(q(source));
  form1->Edit2->setText(q(target));
  form1->CheckBox1->setChecked(false);
  form1->Button3->click();
  QDeadlineTimer deadline(std::chrono::minutes(1));
  while (form1->running() && !deadline.hasExpired()) QTest::qWait(5);
  QVERIFY(!form1->running());
}

void RecordingTargetTest::openOffersEveryReadersFiles_data() {
  QTest::addColumn<bool>("withStandIn");
  QTest::addColumn<QStringList>("filters");
  const QStringList raw = {kRaw, "Dolby Digital Plus files (*.eac3) (*.eac3)"};
  const QString ps = "DVD and MPEG program streams (*.vob;*.mpg;*.mpeg) (*.vob *.mpg *.mpeg)";
  QTest::newRow("registered readers") << false << raw + QStringList{ps, kTs, kAny};
  // Tried last, listed by its label.
  QTest::newRow("stand-in reader")
      << true << raw + QStringList{ps, "Example streams (*.xs;*.xst) (*.xs *.xst)", kTs, kAny};
}

// Open offers what the readers name, so that a new container's files show without the window
// knowing of it.
void RecordingTargetTest::openOffersEveryReadersFiles() {
  QFETCH(bool, withStandIn);
  QFETCH(QStringList, filters);
  tolvane::engine::ContainerReader standIn =
      *tolvane::engine::containerReader(tolvane::engine::SourceKind::TransportStream);
  standIn.filesLabel = "Example streams";
  standIn.filePatterns = "*.xs;*.xst";
  std::vector<const tolvane::engine::ContainerReader*> readers(
      tolvane::engine::containerReaders().begin(), tolvane::engine::containerReaders().end());
  readers.push_back(&standIn);
  std::optional<tolvane::engine::ScopedContainerReaders> swapped;
  if (withStandIn) swapped.emplace(readers);
  // The window takes its Open filter as it is made.
  delete form1;
  form1 = new Tform1();
  QCOMPARE(form1->OpenDialog1->createDialog()->nameFilters(), filters);
}

void RecordingTargetTest::saveAsOffersWhatTheSourceCanBecome_data() {
  QTest::addColumn<QString>("kind");  // empty: no source there
  // The transport stream's reader as registered (empty), holding no recording of its own
  // ("no recording"), or calling its files otherwise ("other files").
  QTest::addColumn<QString>("readerFacts");
  QTest::addColumn<QStringList>("filters");
  const QStringList mkv = tolvane::cli::matroskaBuilt() ? QStringList{kMkv} : QStringList{};
  const QString none;
  QTest::newRow("raw stream") << "ac3" << none << QStringList{kRaw, kAny};
  QTest::newRow("no source yet") << "" << none << QStringList{kRaw, kAny};
  QTest::newRow("transport stream")
      << "ts" << none << QStringList{kRaw, kTs} + mkv + QStringList{kAny};
  QTest::newRow("M2TS") << "m2ts" << none << QStringList{kRaw, kTs} + mkv + QStringList{kAny};
  QTest::newRow("program stream") << "vob" << none << QStringList{kRaw} + mkv + QStringList{kAny};
  // Without Matroska it offers what a raw stream does, which the stale-filter check below
  // could not tell from the raw stream it starts with.
  if (!mkv.isEmpty())
    QTest::newRow("reader holding no recording")
        << "ts"
        << "no recording" << QStringList{kRaw} + mkv + QStringList{kAny};
  QTest::newRow("reader naming its files")
      << "ts"
      << "other files"
      << QStringList{kRaw, "Example streams (*.xs) (*.xs)"} + mkv + QStringList{kAny};
}

// The filters follow the source named when Save As is pressed, not the one last opened.
void RecordingTargetTest::saveAsOffersWhatTheSourceCanBecome() {
  QFETCH(QString, kind);
  QFETCH(QString, readerFacts);
  QFETCH(QStringList, filters);
  // What Save As offers is the source's reader's to say.
  tolvane::engine::ContainerReader reader =
      *tolvane::engine::containerReader(tolvane::engine::SourceKind::TransportStream);
  if (readerFacts == "no recording") reader.ownRecording = tolvane::engine::OutputKind::Track;
  if (readerFacts == "other files") {
    reader.filesLabel = "Example streams";
    reader.filePatterns = "*.xs";
  }
  const tolvane::engine::ContainerReader* readers[] = {
      &reader, tolvane::engine::containerReader(tolvane::engine::SourceKind::ProgramStream)};
  std::optional<tolvane::engine::ScopedContainerReaders> swapped;
  if (!readerFacts.isEmpty()) swapped.emplace(readers);
  const std::filesystem::path source = folder_.path() / ("rec." + kind.toStdString());
  if (!kind.isEmpty()) writeFile(source, sourceOfKind(kind));
  // A source of the other sort first, so that stale filters would show.
  const std::filesystem::path other = folder_.path() / "other.ts";
  writeFile(other, kind == "ts" || kind == "m2ts" ? rawStream() : damagedTransportStream(188));
  QStringList shown;
  form1->SaveDialog1->setRunner([&shown](const TFileDialog& d) {
    shown = d.createDialog()->nameFilters();
    return std::optional<QString>();
  });
  form1->Edit1->setText(q(other));
  form1->Button2->click();
  QVERIFY(shown != filters);
  form1->Edit1->setText(q(source));
  form1->Button2->click();
  QCOMPARE(shown, filters);
}

void RecordingTargetTest::startWritesWhatTheExtensionNames_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("target");
  QTest::newRow("TS to .ts") << "ts"
                             << "out.ts";
  QTest::newRow("TS to .MTS, any case") << "ts"
                                        << "out.MTS";
  QTest::newRow("M2TS to .m2ts") << "m2ts"
                                 << "out.m2ts";
  QTest::newRow("TS to its raw track") << "ts"
                                       << "out.ac3";
  QTest::newRow("M2TS to its raw track") << "m2ts"
                                         << "out.ac3";
  if (tolvane::cli::matroskaBuilt())
    QTest::newRow("TS to Matroska") << "ts"
                                    << "out.mkv";
}

// The window's target is byte for byte what the command line's way of asking the run writes:
// the recording in its own packets for a transport stream's extension, the track for any other.
void RecordingTargetTest::startWritesWhatTheExtensionNames() {
  QFETCH(QString, kind);
  QFETCH(QString, target);
  const std::filesystem::path source = folder_.path() / ("rec." + kind.toStdString());
  const Bytes recording = sourceOfKind(kind);
  writeFile(source, recording);
  const std::filesystem::path written = folder_.path() / target.toStdString();
  start(source, written);
  QVERIFY2(boxes_.empty(), qPrintable(boxes_.empty() ? QString() : boxes_.front().text));
  QVERIFY(!form1->Memo1->lines().isEmpty());
  QCOMPARE(form1->Memo1->lines().last(), QString("Finished."));
  if (target.endsWith(".mkv")) {
    // The writer is the Matroska library's, tested on real recordings; here it must be the
    // one the run was given.
    const Bytes out = readFile(written);
    QVERIFY(out.size() > 4 && out[0] == 0x1A && out[1] == 0x45 && out[2] == 0xDF && out[3] == 0xA3);
    return;
  }

  tolvane::engine::RunInputs inputs;
  inputs.sourcePath = source.string();
  inputs.targetPath = (folder_.path() / "expected").string();
  inputs.startDirectory = folder_.path().string();
  const bool wholeRecording = target.endsWith("ts", Qt::CaseInsensitive);
  if (wholeRecording) inputs.output = tolvane::engine::OutputKind::TransportStream;
  tolvane::test::RecordingSinks rec;
  tolvane::engine::RunSinks sinks = rec.sinks();
  QCOMPARE(tolvane::engine::repairRun(inputs, sinks).kind,
           tolvane::engine::RunOutcome::Kind::Finished);
  const Bytes out = readFile(written);
  QVERIFY(out == readFile(inputs.targetPath));
  // And it is the recording, packet for packet, one lost packet's frame filled, or the track.
  const std::size_t packet = kind == "m2ts" ? 192 : 188;
  QCOMPARE(wholeRecording, out.size() % packet == 0 && out.size() >= recording.size());
  QCOMPARE(wholeRecording, out[packet - 188] == 0x47);
}

void RecordingTargetTest::startRefusesATargetTheSourceCannotBecome_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("words");
  QTest::newRow("VOB to .ts") << "vob"
                              << "out.ts"
                              << "%1 is a program stream: TARGET %2 is a transport stream";
  QTest::newRow("VOB to .m2ts") << "vob"
                                << "out.m2ts"
                                << "%1 is a program stream: TARGET %2 is a transport stream";
  QTest::newRow("raw to .ts") << "ac3"
                              << "out.ts"
                              << "%1 is a raw stream, not a recording: TARGET %2 is a recording";
  QTest::newRow("raw to .mkv") << "ac3"
                               << "out.mkv"
                               << "%1 is a raw stream, not a recording: TARGET %2 is a recording";
  if (!tolvane::cli::matroskaBuilt())
    QTest::newRow("TS to .mkv, no Matroska here")
        << "ts"
        << "out.mkv"
        << "TARGET %2: this Tolvane was built without Matroska output";
}

// A message box naming the source and the target, and nothing read or written: no log line,
// no target, the source as it was.
void RecordingTargetTest::startRefusesATargetTheSourceCannotBecome() {
  QFETCH(QString, kind);
  QFETCH(QString, target);
  QFETCH(QString, words);
  const std::filesystem::path source = folder_.path() / ("rec." + kind.toStdString());
  const Bytes recording = sourceOfKind(kind);
  writeFile(source, recording);
  const std::filesystem::path written = folder_.path() / target.toStdString();
  start(source, written);
  QCOMPARE(static_cast<int>(boxes_.size()), 1);
  QCOMPARE(boxes_[0].title, QString("Error"));
  words.replace("%1", q(source)).replace("%2", q(written));
  QVERIFY2(boxes_[0].text.contains(words), qPrintable(boxes_[0].text));
  QVERIFY(form1->Memo1->lines().isEmpty());
  QVERIFY(!std::filesystem::exists(written));
  QVERIFY(readFile(source) == recording);
  // The window is the user's again: a target that fits runs.
  start(source, folder_.path() / "out.ac3");
  QVERIFY(!form1->Memo1->lines().isEmpty());
}

QTEST_MAIN(RecordingTargetTest)
#include "recording_target_test.moc"
