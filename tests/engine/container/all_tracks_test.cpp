// Every AC-3 and E-AC-3 track of a transport stream repaired in one reading: a stream built in
// the test with two AC-3 tracks and an E-AC-3 one, each damaged its own way, and a track of
// another codec. Each track's target and log block must be exactly what a run of that track
// alone gives, so the run on every track is checked against the single runs, not against
// figures of its own.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/container/container_format.h"
#include "engine/format/ac3_frame.h"
#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "engine/run/output_names.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Piece;
using Lines = std::vector<std::string>;

std::vector<Bytes> ac3Frames(int frmsizecod, int acmod, int lfeon, int count, std::uint32_t seed) {
  std::vector<Bytes> out;
  for (std::uint32_t s = seed; static_cast<int>(out.size()) < count; s += 131) {
    Bytes f = test::makeFrame(test::fields(0, frmsizecod, acmod, lfeon), s);
    bool stray = false;
    for (std::size_t j = 1; j + 1 < f.size() && !stray; ++j)
      stray = f[j] == kSyncByte0 && f[j + 1] == kSyncByte1;
    if (!stray) out.push_back(f);
  }
  return out;
}

const test::Eac3Fields kStereo = test::eac3Fields(0, 3, 2, 0);

// Each track's own record of the run on every track, as a report keeps it.
struct PerTrack : TrackRunObserver {
  struct Track : StretchSink {
    void stretch(const StretchRecord& r) override { stretches.push_back(r); }
    std::vector<StretchRecord> stretches;
    Lines lines;
    std::string placed;
    std::optional<RunOutcome::Kind> kind;
    std::int64_t totalFrames = 0;
  };
  StretchSink* stretchesOf(const TrackInfo& t) override { return &tracks[t.number]; }
  void line(const TrackInfo& t, std::string_view line) override {
    tracks[t.number].lines.emplace_back(line);
  }
  void ended(const TrackInfo& t, const RunState& state, const std::string& placed,
             RunOutcome::Kind kind) override {
    tracks[t.number].placed = placed;
    tracks[t.number].kind = kind;
    tracks[t.number].totalFrames = state.totalFrames;
  }
  std::map<int, Track> tracks;
};

struct Outcome {
  RunOutcome outcome;
  test::RecordingSinks rec;
};

class AllTracksTest : public ::testing::Test {
 protected:
  AllTracksTest() {
    plantAc3(448, 7, 1);
    plantAc3(192, 2, 0);
    const auto path = tmp.path() / "silence" / "eac3" / "48000" / "2.0" / "blocks6.dat";
    std::filesystem::create_directories(path.parent_path());
    test::writeFile(path, test::makeEac3Frame(kStereo, 200, 9999));
  }

  void plantAc3(int kbps, int acmod, int lfeon) {
    const auto pair = std::find(kBitrateByCodePair.begin(), kBitrateByCodePair.end(),
                                static_cast<std::uint16_t>(kbps)) -
                      kBitrateByCodePair.begin();
    const auto dir = tmp.path() / "silence" / "48000" /
                     layoutFolder(static_cast<std::uint8_t>(acmod), lfeon != 0);
    std::filesystem::create_directories(dir);
    test::writeFile(dir / ("sil" + std::to_string(kbps) + ".dat"),
                    test::makeFrame(test::fields(0, static_cast<int>(2 * pair), acmod, lfeon),
                                    0x5113u + static_cast<std::uint32_t>(kbps)));
  }

  RunInputs inputs(int track, const std::string& target) const {
    RunInputs in;
    in.sourcePath = tmp.file("source.ts");
    in.targetPath = tmp.file(target);
    in.startDirectory = tmp.path().string();
    in.precise = true;
    in.track = track;
    return in;
  }

  Outcome run(const RunInputs& in, Answer answer = Answer::No) {
    Outcome r;
    r.rec.answer = answer;
    RunSinks sinks = r.rec.sinks();
    r.outcome = repairRun(in, sinks);
    return r;
  }

  test::TempDir tmp;
};

// Three tracks that can be repaired (AC-3 5.1 448, E-AC-3 2.0, AC-3 2.0 192) and an MPEG audio
// one, their PES packets taking turns. scrambled: the third is scrambled from its start.
std::vector<Piece> fourTracks(bool scrambled = false) {
  test::TsTrack a;
  a.pid = 0x100;
  a.frames = ac3Frames(30, 7, 1, 60, 1);
  test::TsTrack e;
  e.pid = 0x101;
  e.streamType = 0x87;
  for (int n = 0; n < 60; ++n)
    e.frames.push_back(test::makeEac3Slot({kStereo}, {768}, static_cast<std::uint32_t>(700 + n)));
  test::TsTrack b;
  b.pid = 0x102;
  b.frames = ac3Frames(20, 2, 0, 60, 5);
  b.framesPerPes = 2;
  b.scrambled = scrambled;
  test::TsTrack m;
  m.pid = 0x103;
  m.streamType = 0x04;
  m.frames = std::vector<Bytes>(30, Bytes(400, 0x55));
  return test::transportStreamPackets({a, e, b, m}, {188, true, 0x1000, 90000});
}

// The pieces of track t, counted from 0, at the given places: lost or zeroed.
Bytes damage(const std::vector<Piece>& pieces, const std::map<int, std::vector<std::size_t>>& lost,
             const std::map<int, std::vector<std::size_t>>& zeroed) {
  std::map<int, std::size_t> seen;
  Bytes out;
  for (const Piece& p : pieces) {
    const std::size_t n = p.track >= 0 ? seen[p.track]++ : 0;
    const auto has = [&](const std::map<int, std::vector<std::size_t>>& m) {
      const auto it = m.find(p.track);
      return p.track >= 0 && it != m.end() &&
             std::find(it->second.begin(), it->second.end(), n) != it->second.end();
    };
    if (has(lost)) continue;
    if (has(zeroed)) {
      out.insert(out.end(), p.bytes.size(), 0);
      continue;
    }
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  }
  return out;
}

const std::string kLeftOut =
    "Track 4 (PID 0x0103) is MPEG audio, not AC-3 or E-AC-3: left as it is";

TEST_F(AllTracksTest, EachTrackIsWhatARunOfItAloneGivesInOneReading) {
  struct Case {
    const char* name;
    std::map<int, std::vector<std::size_t>> lost, zeroed;
    // Tracks (numbered from 1) with nothing to repair: no target, the block says so.
    std::set<int> whole;
  };
  const Case cases[] = {
      {"each track damaged its own way", {{0, {10, 11}}, {2, {30}}}, {{1, {7}}, {2, {12}}}, {}},
      {"one track undamaged", {{0, {4}}}, {{2, {20, 21, 22}}}, {2}},
      {"a loss at a track's end and another's start", {{1, {0}}, {2, {0, 1}}}, {{0, {300}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = damage(fourTracks(), c.lost, c.zeroed);
    test::writeFile(tmp.file("source.ts"), source);
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      if (e.path().filename() != "silence" && e.path().filename() != "source.ts")
        std::filesystem::remove(e.path());

    PerTrack perTrack;
    RunInputs all = inputs(kAllTracks, "target.ac3");
    all.trackRuns = &perTrack;
    const Outcome every = run(all);
    EXPECT_EQ(every.outcome.kind, RunOutcome::Kind::Finished);
    EXPECT_TRUE(every.rec.errors.empty());
    EXPECT_EQ(test::readFile(tmp.file("source.ts")), source);

    Lines expected{kLeftOut};
    for (int t = 1; t <= 3; ++t) {
      SCOPED_TRACE("track " + std::to_string(t));
      const Outcome alone = run(inputs(t, "alone"));
      const std::string name =
          trackTargetPath(tmp.file("target.ac3"), t, t == 2 ? AudioCodec::EAc3 : AudioCodec::Ac3);
      const PerTrack::Track& mine = perTrack.tracks[t];
      if (c.whole.count(t) != 0) {
        EXPECT_EQ(alone.outcome.kind, RunOutcome::Kind::NothingToRepair);
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_EQ(mine.placed, "");
        EXPECT_EQ(mine.kind, RunOutcome::Kind::NothingToRepair);
      } else {
        ASSERT_EQ(alone.outcome.kind, RunOutcome::Kind::Finished);
        ASSERT_TRUE(std::filesystem::exists(name));
        EXPECT_TRUE(test::readFile(name) == test::readFile(tmp.file("alone")))
            << "the track's target differs from its single run's";
        EXPECT_EQ(mine.placed, name);
        EXPECT_EQ(mine.kind, RunOutcome::Kind::Finished);
      }
      EXPECT_EQ(mine.lines, alone.rec.lines);
      ASSERT_EQ(mine.stretches.size(), alone.rec.stretches.size());
      for (std::size_t i = 0; i < mine.stretches.size(); ++i) {
        EXPECT_EQ(mine.stretches[i].index, alone.rec.stretches[i].index);
        EXPECT_EQ(mine.stretches[i].offset, alone.rec.stretches[i].offset);
        EXPECT_EQ(mine.stretches[i].frames, alone.rec.stretches[i].frames);
      }
      expected.insert(expected.end(), alone.rec.lines.begin(), alone.rec.lines.end());
      std::filesystem::remove(tmp.file("alone"));
    }
    EXPECT_EQ(every.rec.lines, expected);
    // One reading: the progress display's maximum is set once, to the source's size.
    int maxima = 0;
    for (const auto& [call, value] : every.rec.progress)
      if (call == test::RecordingSinks::Call::Maximum) ++maxima;
    EXPECT_EQ(maxima, 1);
  }
}

TEST_F(AllTracksTest, AScrambledTrackIsSkippedWithALineAndTheRunEndsOnItsWorst) {
  test::writeFile(tmp.file("source.ts"), damage(fourTracks(true), {{0, {10}}}, {}));
  PerTrack perTrack;
  RunInputs all = inputs(kAllTracks, "target.ac3");
  all.trackRuns = &perTrack;
  const Outcome every = run(all);
  EXPECT_EQ(every.outcome.kind, RunOutcome::Kind::StoppedOnData);
  EXPECT_EQ(perTrack.tracks[3].lines, Lines{"Track 3 (PID 0x0102) is scrambled: skipped"});
  EXPECT_EQ(perTrack.tracks[3].kind, RunOutcome::Kind::StoppedOnData);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("target.3.ac3")));
  // The others are repaired all the same.
  EXPECT_TRUE(std::filesystem::exists(tmp.file("target.1.ac3")));
  EXPECT_EQ(perTrack.tracks[2].kind, RunOutcome::Kind::NothingToRepair);
}

TEST_F(AllTracksTest, NoTrackToRepairIsTheSameErrorAsTheDefaultTracksRun) {
  test::TsTrack m;
  m.pid = 0x103;
  m.streamType = 0x04;
  m.frames = std::vector<Bytes>(30, Bytes(400, 0x55));
  test::writeFile(tmp.file("source.ts"), test::joinPieces(test::transportStreamPackets({m})));
  const Outcome every = run(inputs(kAllTracks, "target.ac3"));
  const Outcome first = run(inputs(0, "target.ac3"));
  EXPECT_EQ(every.outcome.kind, first.outcome.kind);
  EXPECT_EQ(every.rec.errors, first.rec.errors);
  ASSERT_EQ(every.rec.errors.size(), 1u);
  EXPECT_NE(every.rec.errors[0].find("No AC-3 or E-AC-3 track found"), std::string::npos);
}

TEST_F(AllTracksTest, ARawSourceHasNoTracks) {
  Bytes raw;
  for (const Bytes& f : ac3Frames(30, 7, 1, 20, 1)) raw.insert(raw.end(), f.begin(), f.end());
  test::writeFile(tmp.file("source.ts"), raw);
  const Outcome every = run(inputs(kAllTracks, "target.ac3"));
  EXPECT_EQ(every.outcome.kind, RunOutcome::Kind::StoppedByCheck);
  EXPECT_EQ(every.rec.errors,
            Lines{tmp.file("source.ts") + ": Only a program or transport stream has tracks"});
}

TEST_F(AllTracksTest, AnExistingTargetIsAskedAboutByNameAndNoWritesNothing) {
  test::writeFile(tmp.file("source.ts"), damage(fourTracks(), {{0, {10}}, {2, {5}}}, {}));
  test::writeFile(tmp.file("target.3.ac3"), Bytes{1, 2, 3});
  // The name the pattern itself gives is no track's target: it is not asked about.
  test::writeFile(tmp.file("target.ac3"), Bytes{4});
  const Outcome no = run(inputs(kAllTracks, "target.ac3"), Answer::No);
  EXPECT_EQ(no.outcome.kind, RunOutcome::Kind::StoppedByCheck);
  EXPECT_EQ(no.rec.questions,
            Lines{"Target file " + tmp.file("target.3.ac3") + " already exists. Replace it?"});
  EXPECT_FALSE(std::filesystem::exists(tmp.file("target.1.ac3")));
  EXPECT_EQ(test::readFile(tmp.file("target.3.ac3")), (Bytes{1, 2, 3}));
  const Outcome yes = run(inputs(kAllTracks, "target.ac3"), Answer::Yes);
  EXPECT_EQ(yes.outcome.kind, RunOutcome::Kind::Finished);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("target.1.ac3")));
  EXPECT_GT(test::readFile(tmp.file("target.3.ac3")).size(), 3u);
  EXPECT_EQ(test::readFile(tmp.file("target.ac3")), (Bytes{4}));
}

TEST_F(AllTracksTest, ATargetThatIsTheSourceIsRefusedBeforeAnythingIsRead) {
  test::writeFile(tmp.file("source.ts"), damage(fourTracks(), {{0, {10}}}, {}));
  std::filesystem::create_symlink(tmp.file("source.ts"), tmp.file("t.1.ac3"));
  const Outcome every = run(inputs(kAllTracks, "t.ac3"));
  EXPECT_EQ(every.outcome.kind, RunOutcome::Kind::StoppedByCheck);
  EXPECT_EQ(
      every.rec.errors,
      Lines{tmp.file("t.1.ac3") + ": Target file is the source file. Choose another target file"});
  EXPECT_TRUE(every.rec.lines.empty());
}

// The 188-byte packets of a transport stream that are on one of pids (on), or on none of them.
std::vector<Bytes> packetsOn(const Bytes& ts, const std::set<int>& pids, bool on = true) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const int pid = ((ts[at + 1] & 0x1F) << 8) | ts[at + 2];
    if ((pids.count(pid) != 0) == on)
      out.emplace_back(ts.begin() + static_cast<std::ptrdiff_t>(at),
                       ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
  }
  return out;
}

// A recording writer in place of a front end's (Matroska): what it was given of each track.
class FakeRecording : public RecordingWriter {
 public:
  std::vector<std::string> write(ByteFile& /*source*/, const SourceContainer& /*container*/,
                                 const std::vector<RepairedTrack>& tracks, ByteFile& target,
                                 const std::function<void(std::int64_t)>& /*progress*/) override {
    for (const RepairedTrack& t : tracks) {
      Bytes& b = bytes[t.track.number];
      b.resize(static_cast<std::size_t>(t.bytes));
      if (::pread(t.descriptor, b.data(), b.size(), 0) != t.bytes) b.clear();
      startPts[t.track.number] = t.startPts;
    }
    target.writeBlock("recording", 9);
    return {"Not copied: PID 0x0103"};
  }
  std::map<int, Bytes> bytes;  // by track number
  std::map<int, std::int64_t> startPts;
};

// Every track into the one recording: the rebuilt transport stream holds each repaired track's
// packets exactly as the run of that track alone into a transport stream writes them (its
// PID's packets, in their order), every other packet as it came, and each track its log block
// and its entry as in the run into raw tracks; a recording writer is given every repaired
// track at once, each as the track's raw run writes it.
TEST_F(AllTracksTest, EveryTrackGoesIntoTheOneRecording) {
  struct Case {
    const char* name;
    std::map<int, std::vector<std::size_t>> lost;
    std::set<int> whole;  // tracks with nothing to repair
    bool scrambled;       // track 3 scrambled from its start: skipped, its packets as they came
  };
  const Case cases[] = {
      {"every track damaged", {{0, {10, 11}}, {1, {7}}, {2, {30, 31, 32}}}, {}, false},
      {"one track undamaged", {{0, {4}}, {2, {20}}}, {2}, false},
      {"a track skipped", {{0, {4}}, {1, {9}}}, {}, true},
  };
  const std::set<int> audio = {0x100, 0x101, 0x102};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = damage(fourTracks(c.scrambled), c.lost, {});
    test::writeFile(tmp.file("source.ts"), source);
    std::set<int> rebuilt = audio;
    if (c.scrambled) rebuilt.erase(0x102);

    PerTrack perTrack;
    RunInputs all = inputs(kAllTracks, "target.ts");
    all.output = OutputKind::TransportStream;
    all.trackRuns = &perTrack;
    const Outcome every = run(all);
    EXPECT_EQ(every.outcome.kind,
              c.scrambled ? RunOutcome::Kind::StoppedOnData : RunOutcome::Kind::Finished);
    const Bytes target = test::readFile(tmp.file("target.ts"));
    EXPECT_EQ(test::readFile(tmp.file("source.ts")), source);
    EXPECT_EQ(target.size() % 188, 0u);
    EXPECT_TRUE(packetsOn(target, rebuilt, false) == packetsOn(source, rebuilt, false))
        << "a packet of no repaired track changed";

    FakeRecording fake;
    RunInputs mkv = inputs(kAllTracks, "target.mkv");
    mkv.recording = &fake;
    PerTrack perTrackMkv;
    mkv.trackRuns = &perTrackMkv;
    const Outcome written = run(mkv);
    EXPECT_EQ(written.outcome.kind, every.outcome.kind);
    EXPECT_EQ(test::readFile(tmp.file("target.mkv")),
              (Bytes{'r', 'e', 'c', 'o', 'r', 'd', 'i', 'n', 'g'}));
    EXPECT_EQ(
        std::count(written.rec.lines.begin(), written.rec.lines.end(), "Writing the recording..."),
        1);

    for (int t = 1; t <= 3; ++t) {
      SCOPED_TRACE("track " + std::to_string(t));
      const int pid = 0x100 + t - 1;
      const PerTrack::Track& mine = perTrack.tracks[t];
      if (!rebuilt.count(pid)) {
        EXPECT_EQ(mine.kind, RunOutcome::Kind::StoppedOnData);
        EXPECT_EQ(mine.placed, "");
        EXPECT_EQ(fake.bytes.count(t), 0u);
        continue;
      }
      RunInputs one = inputs(t, "alone.ts");
      one.output = OutputKind::TransportStream;
      const Outcome alone = run(one);
      const Outcome raw = run(inputs(t, "alone.ac3"));
      if (c.whole.count(t) != 0) {
        // Rebuilt all the same, from frames that are all the source's.
        EXPECT_EQ(alone.outcome.kind, RunOutcome::Kind::NothingToRepair);
        EXPECT_TRUE(packetsOn(target, {pid}) == packetsOn(source, {pid}));
        EXPECT_EQ(mine.placed, "");
        EXPECT_EQ(mine.kind, RunOutcome::Kind::NothingToRepair);
      } else {
        ASSERT_EQ(alone.outcome.kind, RunOutcome::Kind::Finished);
        EXPECT_TRUE(packetsOn(target, {pid}) ==
                    packetsOn(test::readFile(tmp.file("alone.ts")), {pid}))
            << "the track's packets differ from its single run's";
        EXPECT_EQ(mine.placed, tmp.file("target.ts"));
        EXPECT_EQ(mine.kind, RunOutcome::Kind::Finished);
        EXPECT_EQ(perTrackMkv.tracks[t].placed, tmp.file("target.mkv"));
      }
      EXPECT_EQ(mine.lines, alone.rec.lines);
      EXPECT_EQ(perTrackMkv.tracks[t].lines, raw.rec.lines);
      ASSERT_EQ(fake.bytes.count(t), 1u);
      const Bytes rawBytes = std::filesystem::exists(tmp.file("alone.ac3"))
                                 ? test::readFile(tmp.file("alone.ac3"))
                                 : Bytes{};
      if (c.whole.count(t) == 0) {
        EXPECT_TRUE(fake.bytes[t] == rawBytes) << "the writer's track differs from its raw run's";
      }
      for (const char* name : {"alone.ts", "alone.ac3"}) std::filesystem::remove(tmp.file(name));
    }
    for (const char* name : {"target.ts", "target.mkv"}) std::filesystem::remove(tmp.file(name));
  }
}

// The one recording is asked about once, under its own name, and No leaves it as it was.
TEST_F(AllTracksTest, AnExistingRecordingIsAskedAboutOnce) {
  test::writeFile(tmp.file("source.ts"), damage(fourTracks(), {{0, {10}}, {2, {5}}}, {}));
  test::writeFile(tmp.file("target.ts"), Bytes{1, 2, 3});
  RunInputs in = inputs(kAllTracks, "target.ts");
  in.output = OutputKind::TransportStream;
  const Outcome no = run(in, Answer::No);
  EXPECT_EQ(no.outcome.kind, RunOutcome::Kind::StoppedByCheck);
  EXPECT_EQ(no.rec.questions, Lines{"Target file already exists. Replace it?"});
  EXPECT_EQ(test::readFile(tmp.file("target.ts")), (Bytes{1, 2, 3}));
  const Outcome yes = run(in, Answer::Yes);
  EXPECT_EQ(yes.outcome.kind, RunOutcome::Kind::Finished);
  EXPECT_EQ(yes.rec.questions.size(), 1u);
  EXPECT_GT(test::readFile(tmp.file("target.ts")).size(), 3u);
}

// A file that appears at the recording's name while the tracks are read is replaced only on
// Yes; No leaves it as it is, no repair and no temporary file beside it, every repaired track
// stopped and its block not closed by "Finished.", and the log unsaved, as a single run's No.
TEST_F(AllTracksTest, AFileThatAppearsAtTheRecordingIsReplacedOnlyOnYes) {
  const Bytes source = damage(fourTracks(), {{0, {10}}, {2, {5}}}, {});
  test::writeFile(tmp.file("source.ts"), source);
  const Bytes other = {'n', 'e', 'w'};
  for (const char* target : {"target.ts", "target.mkv"}) {
    for (const Answer answer : {Answer::No, Answer::Yes}) {
      SCOPED_TRACE(std::string(target) + (answer == Answer::Yes ? ", Yes" : ", No"));
      FakeRecording fake;
      PerTrack perTrack;
      RunInputs in = inputs(kAllTracks, target);
      in.trackRuns = &perTrack;
      in.autoSave = true;
      in.logPath = tmp.file("target.log");
      if (std::string(target).ends_with(".ts")) {
        in.output = OutputKind::TransportStream;
      } else {
        in.recording = &fake;
      }
      Outcome r;
      r.rec.answer = answer;
      // The line before the walk: the run has looked at the name and made its output by then.
      r.rec.onLine = [&](std::string_view line) {
        if (line == kLeftOut) test::writeFile(in.targetPath, other);
      };
      RunSinks sinks = r.rec.sinks();
      r.outcome = repairRun(in, sinks);
      EXPECT_EQ(r.rec.questions, Lines{"Target file already exists. Replace it?"});
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        names.insert(e.path().filename().string());
      if (answer == Answer::Yes) {
        EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::Finished);
        EXPECT_GT(test::readFile(in.targetPath).size(), other.size());
        // Track 2's block, which had nothing to repair, ends so of itself.
        EXPECT_EQ(std::count(r.rec.lines.begin(), r.rec.lines.end(), "Finished."), 3);
        EXPECT_EQ(names, (std::set<std::string>{"silence", "source.ts", target, "target.log"}));
      } else {
        EXPECT_EQ(r.outcome.kind, RunOutcome::Kind::StoppedByCheck);
        EXPECT_EQ(test::readFile(in.targetPath), other) << "the file that appeared was replaced";
        for (int t = 1; t <= 3; ++t) {
          if (t != 2) {
            ASSERT_FALSE(perTrack.tracks[t].lines.empty());
            EXPECT_NE(perTrack.tracks[t].lines.back(), "Finished.") << "track " << t;
          }
          EXPECT_EQ(perTrack.tracks[t].kind,
                    t == 2 ? RunOutcome::Kind::NothingToRepair : RunOutcome::Kind::StoppedByCheck)
              << "track " << t;
          EXPECT_EQ(perTrack.tracks[t].placed, "") << "track " << t;
        }
        EXPECT_EQ(names, (std::set<std::string>{"silence", "source.ts", target}))
            << "a repair, a temporary file or the log of a declined run was left";
      }
      for (const char* name : {target, "target.log"}) std::filesystem::remove(tmp.file(name));
    }
  }
  EXPECT_EQ(test::readFile(tmp.file("source.ts")), source);
}

// A disk that fails under the one recording, while it is written or as it is placed, leaves
// nothing under its name, and the run says it failed.
TEST_F(AllTracksTest, AFailingDiskLeavesNoRecording) {
  const Bytes source = damage(fourTracks(), {{0, {10}}, {1, {3}}, {2, {5}}}, {});
  test::writeFile(tmp.file("source.ts"), source);
  for (const auto op : {test::FailingFileSystem::Op::Write, test::FailingFileSystem::Op::Place}) {
    test::FailingFileSystem fs;
    fs.fail(op, 1, op == test::FailingFileSystem::Op::Write ? ENOSPC : EIO);
    test::RecordingSinks rec;
    RunInputs in = inputs(kAllTracks, "t.ts");
    in.output = OutputKind::TransportStream;
    const RunOutcome outcome = test::repairThrough(fs, in, rec);
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
    EXPECT_EQ(outcome.path, in.targetPath);
    EXPECT_EQ(std::count(rec.lines.begin(), rec.lines.end(), "Finished."), 0);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"silence", "source.ts"}));
  }
  EXPECT_EQ(test::readFile(tmp.file("source.ts")), source);
}

// A placing that fails leaves the targets placed before it whole, none after it, and the log
// says which; a failure mid-walk leaves none at all.
TEST_F(AllTracksTest, AFailingDiskLeavesWholeTargetsAndSaysWhich) {
  const Bytes source = damage(fourTracks(), {{0, {10}}, {1, {3}}, {2, {5}}}, {});
  test::writeFile(tmp.file("source.ts"), source);
  {
    test::FailingFileSystem fs;
    fs.fail(test::FailingFileSystem::Op::Place, 2, EIO);
    test::RecordingSinks rec;
    const RunOutcome outcome = test::repairThrough(fs, inputs(kAllTracks, "t.ac3"), rec);
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
    EXPECT_TRUE(std::filesystem::exists(tmp.file("t.1.ac3")));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("t.2.eac3")));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("t.3.ac3")));
    ASSERT_FALSE(rec.lines.empty());
    EXPECT_EQ(rec.lines.back(), "Placed: " + tmp.file("t.1.ac3") + "; not placed: " +
                                    tmp.file("t.2.eac3") + ", " + tmp.file("t.3.ac3"));
  }
  std::filesystem::remove(tmp.file("t.1.ac3"));
  {
    test::FailingFileSystem fs;
    fs.fail(test::FailingFileSystem::Op::Write, 3, ENOSPC);
    test::RecordingSinks rec;
    const RunOutcome outcome = test::repairThrough(fs, inputs(kAllTracks, "t.ac3"), rec);
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::IoFailure);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"silence", "source.ts"}));
  }
  EXPECT_EQ(test::readFile(tmp.file("source.ts")), source);
}

}  // namespace
}  // namespace tolvane::engine
