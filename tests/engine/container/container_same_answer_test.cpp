// The same damage gets the same answer whether the stream is read raw or from a container.
// Where no timestamp dates a stretch (here: the track's last PES packet, whose later frames
// nothing dates), the container pass counts it by its bytes with the raw precise pass's rule,
// places it in the same section of the stream and logs it in the same words. The raw stream
// each case compares with is the track's bytes that reach the pass: the surviving payloads of
// the damaged transport stream, written out and repaired as a raw file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/precise/precise_replacement.h"
#include "engine/repair/repair_run.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::Piece;
using Lines = std::vector<std::string>;

struct Repair {
  RunOutcome outcome;
  test::RecordingSinks rec;
  Bytes target;
};

// The log from "Scanning..." on, in the words both passes share: the addresses (the source's
// bytes differ) and the size of the source left out, and a container's note of how it counted.
// The frame number is left out too: a raw stream numbers entries (a stretch is one, whatever
// it is replaced by), a container the frames of its timeline; the time beside it is the same.
// Every run of digits after each place where word stands, replaced by "*".
std::string starred(std::string line, const std::string& word) {
  for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    const std::size_t from = at + word.size();
    std::size_t to = from;
    while (to < line.size() && line[to] >= '0' && line[to] <= '9') ++to;
    if (to > from) line.replace(from, to - from, "*");
  }
  return line;
}

Lines sharedLines(const Lines& lines) {
  Lines out;
  bool scanning = false;
  for (const std::string& line : lines) {
    scanning = scanning || line == "Scanning...";
    if (!scanning || line.rfind("Size of source file: ", 0) == 0) continue;
    std::string shared = starred(starred(line, "address "), "frame #");
    const std::size_t counted = shared.find(", counted by bytes");
    if (counted != std::string::npos)
      shared.erase(counted, std::string(", counted by bytes").size());
    out.push_back(shared);
  }
  return out;
}

// Framelength, bitrate and sample rate: the lines just before "Scanning...".
Lines detectionLines(const Lines& lines) {
  for (std::size_t i = 3; i < lines.size(); ++i)
    if (lines[i] == "Scanning...") return Lines(lines.begin() + i - 3, lines.begin() + i);
  return {};
}

// Lose and Garble harm the packet that holds the middle of the frame or slot; OtherBitrate
// gives an AC-3 frame's code byte another bitrate, so its header reads well but names a frame
// of another size, whose CRC then fails.
enum class Harm { Lose, Garble, OtherBitrate };
struct Damage {
  std::size_t unit;
  Harm harm;
};

struct Case {
  const char* name;
  bool enhanced;             // E-AC-3
  std::vector<Bytes> units;  // frames or slots, back to back
  int unitsPerPes;
  std::vector<Damage> damage;
  int stretches;
  int accidental;  // stretches no sector count explains
  // A stand-in for one slot is as long as the stretch it replaces in a raw stream, where a
  // frame can be that size; a container's always has the typical size.
  bool sameTarget;
};

// A failing case is named, not dumped byte by byte.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Bytes> ac3Frames(int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i)
    out.push_back(test::makeFrame(test::fields(0, 30, 7, 1), 31u + static_cast<std::uint32_t>(i)));
  return out;
}

const test::Eac3Fields kStereo = test::eac3Fields(0, 3, 2, 0);
const test::Eac3Fields k51 = test::eac3Fields(0, 3, 7, 1);

// Slots of 2.0 up to switchAt, then of 5.1; sizes cycle through each list.
std::vector<Bytes> eac3Slots(int count, int switchAt, std::vector<int> stereoSizes,
                             std::vector<int> surroundSizes) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    const bool stereo = i < switchAt;
    const std::vector<int>& sizes = stereo ? stereoSizes : surroundSizes;
    out.push_back(test::makeEac3Slot({stereo ? kStereo : k51},
                                     {sizes[static_cast<std::size_t>(i) % sizes.size()]},
                                     900u + static_cast<std::uint32_t>(i)));
  }
  return out;
}

class ContainerSameAnswerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const auto put = [&](const std::string& relative, const Bytes& frame) {
      const std::filesystem::path path = tmp.path() / "silence" / relative;
      std::filesystem::create_directories(path.parent_path());
      test::writeFile(path, frame);
    };
    put("48000/3.2-lfe/sil448.dat", test::makeFrame(test::fields(0, 30, 7, 1), 0x5113u));
    put("eac3/48000/2.0/blocks6.dat", test::makeEac3Frame(kStereo, 200, 9998));
    put("eac3/48000/3.2-lfe/blocks6.dat", test::makeEac3Frame(k51, 200, 9999));
  }

  Repair repair(const std::string& name, const Bytes& source) {
    test::writeFile(tmp.file(name), source);
    RunInputs in;
    in.sourcePath = tmp.file(name);
    in.targetPath = tmp.file(name + ".fixed");
    in.startDirectory = tmp.path().string();
    in.precise = true;
    in.replaceMode = ReplaceMode::Silence;
    Repair run;
    engine::RunSinks sinks = run.rec.sinks();
    run.outcome = repairRun(in, sinks);
    if (std::filesystem::exists(in.targetPath)) run.target = test::readFile(in.targetPath);
    return run;
  }

  test::TempDir tmp;
};

TEST_P(ContainerSameAnswerTest, CountsPlacesAndLogsAStretchAsTheRawStreamDoes) {
  const Case& c = GetParam();
  test::TsTrack track;
  track.streamType = c.enhanced ? 0x87 : 0x81;
  track.frames = c.units;
  track.framesPerPes = c.unitsPerPes;
  const std::vector<Piece> packets = test::transportStreamPackets({track});

  std::set<std::size_t> lost, garbled;
  std::map<std::size_t, std::size_t> recoded;  // packet: the track byte of the code byte
  for (const Damage& d : c.damage) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < d.unit; ++i) start += c.units[i].size();
    const std::size_t place =
        d.harm == Harm::OtherBitrate ? start + 4 : start + c.units[d.unit].size() / 2;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].track != 0 || place < packets[i].from || packets[i].to <= place) continue;
      if (d.harm == Harm::OtherBitrate) {
        recoded[i] = place;
      } else {
        (d.harm == Harm::Lose ? lost : garbled).insert(i);
      }
    }
  }
  Bytes ts, es;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (lost.count(i)) continue;
    Bytes p = packets[i].bytes;
    // A packet ends in its payload.
    const std::size_t payload = p.size() - (packets[i].to - packets[i].from);
    if (garbled.count(i)) p.back() ^= 0x10;
    if (const auto r = recoded.find(i); r != recoded.end()) {
      std::uint8_t& code = p[payload + (r->second - packets[i].from)];
      code = static_cast<std::uint8_t>((code & 0xC0) | 28);  // 384 kbit/s
    }
    ts.insert(ts.end(), p.begin(), p.end());
    if (packets[i].track == 0)
      es.insert(es.end(), p.end() - static_cast<std::ptrdiff_t>(packets[i].to - packets[i].from),
                p.end());
  }

  const Repair container = repair("source.ts", ts);
  const Repair raw = repair("source.raw", es);
  EXPECT_EQ(container.outcome.kind, RunOutcome::Kind::Finished);
  EXPECT_EQ(raw.outcome.kind, RunOutcome::Kind::Finished);
  EXPECT_EQ(detectionLines(container.rec.lines), detectionLines(raw.rec.lines));
  EXPECT_EQ(sharedLines(container.rec.lines), sharedLines(raw.rec.lines));
  if (c.sameTarget) {
    EXPECT_EQ(container.target, raw.target);
  }
  // Each stretch here was counted by its bytes, so the comparison is of the byte rule.
  int stretches = 0, accidental = 0;
  for (const std::string& line : container.rec.lines) {
    if (line.rfind("Bad frame", 0) == 0) {
      ++stretches;
      EXPECT_NE(line.find(", counted by bytes"), std::string::npos) << line;
    }
    if (line.rfind("Accidental bad frame", 0) == 0) ++accidental;
  }
  EXPECT_EQ(stretches, c.stretches);
  EXPECT_EQ(accidental, c.accidental);
}

const Case kCases[] = {
    // A lost packet leaves 1,608 bytes of a 1,792-byte frame: no count of lost sectors makes
    // whole frames of that, so the first stretch gets none and carries its bytes, and the
    // second gets the frame the two make together.
    {"Ac3TwoStretchesShareTheCarry",
     false,
     ac3Frames(60),
     20,
     {{44, Harm::Lose}, {52, Harm::Lose}},
     2,
     2,
     true},
    // The raw stream checks a frame against its section's rate and bitrate, so a frame whose
    // header names another bitrate is a wrong header there, and so it is in a container.
    {"Ac3AHeaderOfAnotherBitrate",
     false,
     ac3Frames(60),
     20,
     {{47, Harm::OtherBitrate}},
     1,
     0,
     true},
    {"Eac3ACrcErrorInEachSection",
     true,
     eac3Slots(60, 45, {768}, {1536}),
     40,
     {{42, Harm::Garble}, {50, Harm::Garble}},
     2,
     0,
     true},
    // The last 2.0 slot and the first 5.1 slot broken: one stretch, in the section before it.
    {"Eac3AStretchAcrossTheChange",
     true,
     eac3Slots(60, 45, {768}, {1536}),
     40,
     {{44, Harm::Garble}, {45, Harm::Garble}},
     1,
     0,
     true},
    {"Eac3SizesThatVary",
     true,
     eac3Slots(60, 45, {768, 770}, {1536}),
     40,
     {{42, Harm::Garble}, {51, Harm::Garble}},
     2,
     0,
     false},
};

INSTANTIATE_TEST_SUITE_P(Damage, ContainerSameAnswerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
