// A disk that fails in the middle of a container's repair: a read of the source as the walk
// goes, a write of whatever the pass writes (the track's stream, the rebuilt recording, the
// file a recording writer is handed the track in, the file the held bytes wait in), the
// placing of the target, and in a run on every track a write of one track's target. Each must
// end the run with the failure named exactly, a log that stops where the run stopped, the
// source as it was and nothing left in the folder but the source.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/ts_output.h"
#include "engine/format/ac3_frame.h"
#include "engine/io/io_error.h"
#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "engine/run/recording_output.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::FailingFileSystem;
using test::Piece;
using Op = FailingFileSystem::Op;
using Lines = std::vector<std::string>;

constexpr int kVideoPid = 0x1E0;

// 448 kbps 5.1 frames at 48 kHz, a few distinct ones over and over: the container pass dates
// frames by their timestamps, so they need not differ, and the fixtures stay cheap to build.
std::vector<Bytes> trackFrames(int count, std::uint32_t seed) {
  std::vector<Bytes> distinct;
  for (std::uint32_t s = seed; distinct.size() < 16; s += 131) {
    Bytes f = test::makeFrame(test::fields(0, 30, 7, 1), s);
    bool stray = false;
    for (std::size_t j = 1; j + 1 < f.size() && !stray; ++j)
      stray = f[j] == kSyncByte0 && f[j + 1] == kSyncByte1;
    if (!stray) distinct.push_back(f);
  }
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) out.push_back(distinct[static_cast<std::size_t>(i) % 16]);
  return out;
}

// Video packets that carry nothing the pass reads, as many as fill bytes.
std::vector<Piece> videoPackets(std::int64_t bytes) {
  std::vector<Piece> out(static_cast<std::size_t>(bytes / 188));
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n].bytes = {0x47, kVideoPid >> 8, kVideoPid & 0xFF,
                    static_cast<std::uint8_t>(0x10 | (n & 0x0F))};
    out[n].bytes.resize(188, static_cast<std::uint8_t>(n * 13));
  }
  return out;
}

// Two AC-3 tracks, each losing a packet inside its fifth frame; then both go quiet while the
// video goes on for longer than a rebuilt recording holds in memory, so its held bytes must
// wait in a file, and the walk reads the source in several blocks.
Bytes transportStream() {
  test::TsTrack first;
  first.frames = trackFrames(60, 1);
  test::TsTrack second = first;
  second.pid = 0x101;
  second.frames = trackFrames(60, 7);
  std::vector<Piece> packets = test::transportStreamPackets({first, second});
  std::size_t quiet = 0;
  while (!(packets[quiet].track == 0 && packets[quiet].unitStart && packets[quiet].pes == 30))
    ++quiet;
  const std::vector<Piece> video = videoPackets(TransportStreamOutput::kHeldInMemory * 3 / 2);
  packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(quiet), video.begin(), video.end());
  std::set<std::size_t> lost;
  for (int track : {0, 1})
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (packets[i].track == track && packets[i].pes == 5 && !packets[i].unitStart) {
        lost.insert(i);
        break;
      }
  Bytes out;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!lost.count(i)) out.insert(out.end(), packets[i].bytes.begin(), packets[i].bytes.end());
  return out;
}

// A DVD's program stream, a video sector after every audio one, losing one audio sector
// halfway through.
Bytes programStream() {
  test::PsTrack track;
  track.frames = trackFrames(1800, 1);
  test::PsOptions options;
  options.videoEvery = 1;
  std::vector<Piece> sectors = test::programStreamSectors({track}, options);
  std::size_t at = sectors.size() / 2;
  while (sectors[at].track != 0) ++at;
  sectors.erase(sectors.begin() + static_cast<std::ptrdiff_t>(at));
  return test::joinPieces(sectors);
}

// A recording writer in place of a front end's (Matroska): it writes a little of its own.
class StandInRecording : public RecordingWriter {
 public:
  std::vector<std::string> write(ByteFile& /*source*/, const SourceContainer& /*container*/,
                                 const std::vector<RepairedTrack>& /*tracks*/, ByteFile& target,
                                 const std::function<void(std::int64_t)>& /*progress*/) override {
    target.writeBlock("recording", 9);
    return {};
  }
};

enum class Container { Transport, Program };
enum class Named { Source, Target, SecondTarget, SpillFolder };

struct FailingDiskCase {
  const char* name;
  Container container;
  const char* target;  // its name in the folder; its kind follows from it
  bool allTracks;
  // Given the folder of the source and target, and the folder of the files without a name.
  std::function<void(FailingFileSystem&, const std::string& folder, const std::string& spill)>
      arrange;
  Named named;
  // How the last line of a whole run's log that the failing run still logs begins: its log
  // must be the whole run's up to that line.
  const char* lastLine;
};

void PrintTo(const FailingDiskCase& c, std::ostream* os) { *os << c.name; }

// The transport stream's source reads: the probe's, then the survey's three blocks, then the
// walk's; the program stream's the same. Under a test's file system the reader reads no
// block ahead, so the Nth read is the Nth block.
const FailingDiskCase kCases[] = {
    // The walk's third block: the track has gone quiet, its loss already logged.
    {"TsReadInTheMiddleOfTheWalk", Container::Transport, "movie_fix.ac3", false,
     [](FailingFileSystem& fs, auto&, auto&) { fs.fail(Op::Read, 7, EIO, "movie.ts"); },
     Named::Source, "Bad frame #"},
    // Its one write: the track is smaller than what the target holds back.
    {"TsWriteOfTheTrack", Container::Transport, "movie_fix.ac3", false,
     [](FailingFileSystem& fs, const std::string& folder, auto&) {
       fs.fail(Op::Write, 1, EIO, folder);
     },
     Named::Target, "Sum of the bad frames"},
    {"TsWriteOfTheRecording", Container::Transport, "movie_fix.ts", false,
     [](FailingFileSystem& fs, const std::string& folder, auto&) {
       fs.fail(Op::Write, 2, EIO, folder);
     },
     Named::Target, "Bad frame #"},
    // Its writes go past the file system's seam; a disk that refuses a new file is the
    // failure a test can bring about.
    {"TsOpeningOfTheHeldBytesFile", Container::Transport, "movie_fix.ts", false,
     [](FailingFileSystem& fs, auto&, const std::string& spill) {
       fs.fail(Op::Open, 1, EIO, spill);
     },
     Named::SpillFolder, "Bad frame #"},
    // The file has no name of its own, and its failures name the target; the target itself
    // is made only after the pass, so the first write is the file's.
    {"TsWriteOfTheTrackForTheRecordingWriter", Container::Transport, "movie_fix.mkv", false,
     [](FailingFileSystem& fs, auto&, auto&) { fs.fail(Op::Write, 1, EIO); }, Named::Target,
     "Damaged time"},
    {"TsWriteOfTheRecordingWritersTarget", Container::Transport, "movie_fix.mkv", false,
     [](FailingFileSystem& fs, const std::string& folder, auto&) {
       fs.fail(Op::Write, 1, EIO, folder);
     },
     Named::Target, "Writing the recording..."},
    {"TsPlacingTheTarget", Container::Transport, "movie_fix.ac3", false,
     [](FailingFileSystem& fs, auto&, auto&) { fs.fail(Op::Place, 1, EIO, "movie_fix"); },
     Named::Target, "Damaged time"},
    {"TsEveryTrackWriteOfTheSecondTarget", Container::Transport, "movie_fix.ac3", true,
     [](FailingFileSystem& fs, const std::string& folder, auto&) {
       fs.fail(Op::Write, 2, EIO, folder);
     },
     Named::SecondTarget, "Sum of the bad frames"},
    // The walk's third block, past the lost sector.
    {"PsReadInTheMiddleOfTheWalk", Container::Program, "movie_fix.ac3", false,
     [](FailingFileSystem& fs, auto&, auto&) { fs.fail(Op::Read, 7, EIO, "movie.vob"); },
     Named::Source, "Bad frame #"},
    {"PsWriteOfTheTrack", Container::Program, "movie_fix.ac3", false,
     [](FailingFileSystem& fs, const std::string& folder, auto&) {
       fs.fail(Op::Write, 2, EIO, folder);
     },
     Named::Target, "Bad frame #"},
    {"PsWriteOfTheTrackForTheRecordingWriter", Container::Program, "movie_fix.mkv", false,
     [](FailingFileSystem& fs, auto&, auto&) { fs.fail(Op::Write, 2, EIO); }, Named::Target,
     "Bad frame #"},
    {"PsPlacingTheTarget", Container::Program, "movie_fix.ac3", false,
     [](FailingFileSystem& fs, auto&, auto&) { fs.fail(Op::Place, 1, EIO, "movie_fix"); },
     Named::Target, "Damaged time"},
};

// TMPDIR set for a test, and put back after it.
class TmpDirSet {
 public:
  explicit TmpDirSet(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpDirSet() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpDirSet(const TmpDirSet&) = delete;
  TmpDirSet& operator=(const TmpDirSet&) = delete;

 private:
  std::optional<std::string> old_;
};

std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename().string());
  return names;
}

// How each track's run ended, as a front end that reports tracks apart hears it.
struct TrackEndings : TrackRunObserver {
  StretchSink* stretchesOf(const TrackInfo& /*track*/) override { return nullptr; }
  void line(const TrackInfo& /*track*/, std::string_view /*line*/) override {}
  void ended(const TrackInfo& track, const RunState& /*state*/, const std::string& placed,
             RunOutcome::Kind kind) override {
    endings.push_back({track.number, placed, kind});
  }
  struct Ending {
    int track;
    std::string placed;
    RunOutcome::Kind kind;
    bool operator==(const Ending&) const = default;
    friend void PrintTo(const Ending& e, std::ostream* os) {
      *os << "track " << e.track << " placed '" << e.placed << "' ending "
          << static_cast<int>(e.kind);
    }
  };
  std::vector<Ending> endings;
};

class ContainerFailingDiskTest : public ::testing::TestWithParam<FailingDiskCase> {};

TEST_P(ContainerFailingDiskTest, EndsTheRunNamingTheFileAndLeavesNothing) {
  const FailingDiskCase& c = GetParam();
  test::TempDir dir;
  test::TempDir spill;
  const TmpDirSet tmpdir(spill.path().string());
  const std::string sourceName = c.container == Container::Transport ? "movie.ts" : "movie.vob";
  const auto silence = dir.path() / "lib" / "silence" / "48000" / layoutFolder(7, true);
  std::filesystem::create_directories(silence);
  test::writeFile(silence / "sil448.dat", test::makeFrame(test::fields(0, 30, 7, 1), 0x5113u));
  const Bytes source = c.container == Container::Transport ? transportStream() : programStream();
  RunInputs inputs;
  inputs.sourcePath = dir.file(sourceName);
  inputs.targetPath = dir.file(c.target);
  inputs.startDirectory = dir.file("lib");
  inputs.precise = true;
  if (c.allTracks) inputs.track = kAllTracks;
  const std::string name = c.target;
  if (name.ends_with(".ts")) inputs.output = OutputKind::TransportStream;
  StandInRecording standIn;
  if (name.ends_with(".mkv")) inputs.recording = &standIn;
  test::writeFile(inputs.sourcePath, source);

  test::RecordingSinks whole;
  {
    FailingFileSystem fs;
    ASSERT_EQ(test::repairThrough(fs, inputs, whole).kind, RunOutcome::Kind::Finished);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename() != sourceName && e.path().filename() != "lib")
      std::filesystem::remove(e.path());

  TrackEndings trackEndings;
  if (c.allTracks) inputs.trackRuns = &trackEndings;
  FailingFileSystem fs;
  c.arrange(fs, dir.path().string(), spill.path().string());
  test::RecordingSinks rec;
  const RunOutcome outcome = test::repairThrough(fs, inputs, rec);

  EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
  EXPECT_EQ(outcome.code, kDataError);
  EXPECT_EQ(outcome.message, "I/O error 23");
  switch (c.named) {
    case Named::Source:
      EXPECT_EQ(outcome.path, inputs.sourcePath);
      break;
    case Named::Target:
      EXPECT_EQ(outcome.path, inputs.targetPath);
      break;
    case Named::SecondTarget:
      EXPECT_EQ(outcome.path, dir.file("movie_fix.2.ac3"));
      break;
    case Named::SpillFolder:
      EXPECT_EQ(outcome.path, spill.path().string());
      break;
  }
  // A run on every track closes each track's block with "Finished." once its target is placed.
  Lines wholeBlocks;
  for (const std::string& l : whole.lines)
    if (!c.allTracks || l != "Finished.") wholeBlocks.push_back(l);
  const auto last = std::find_if(wholeBlocks.rbegin(), wholeBlocks.rend(),
                                 [&](const std::string& l) { return l.starts_with(c.lastLine); });
  ASSERT_NE(last, wholeBlocks.rend()) << c.lastLine;
  EXPECT_EQ(rec.lines, Lines(wholeBlocks.begin(), last.base()));
  EXPECT_TRUE(rec.errors.empty());
  if (c.allTracks) {
    // No track reads as repaired, though the first one's pass had ended.
    using Ending = TrackEndings::Ending;
    EXPECT_EQ(trackEndings.endings, (std::vector<Ending>{{1, "", RunOutcome::Kind::IoFailure},
                                                         {2, "", RunOutcome::Kind::IoFailure}}));
  }
  EXPECT_TRUE(test::readFile(inputs.sourcePath) == source) << "the source changed";
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"lib", sourceName}))
      << "a partial target was left";
  EXPECT_TRUE(namesIn(spill.path()).empty()) << "a spill file was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerFailingDiskTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
