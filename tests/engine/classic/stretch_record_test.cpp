// The stretch records a machine-readable report is built from, under the default rules: for
// each way the scan ends a stretch, the record says where it lies, why, whether it adds to
// the sum and how many frames took its place, exactly as the log and the target have it.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/repair/repair_run.h"
#include "tests/support/engine_harness.h"

namespace tolvane::engine {

// Lets failing comparisons print the records.
inline bool operator==(const StretchRecord& a, const StretchRecord& b) {
  return a.index == b.index && a.entries == b.entries && a.offset == b.offset &&
         a.length == b.length && a.reason == b.reason && a.frames == b.frames &&
         a.counted == b.counted && a.accidental == b.accidental && a.dropped == b.dropped &&
         a.taken == b.taken;
}
inline void PrintTo(const StretchRecord& r, std::ostream* os) {
  *os << "#" << r.index << " x" << r.entries << " at " << r.offset << ", " << r.length << " bytes, "
      << stretchReasonText(r.reason) << ", " << r.frames << " frames"
      << (r.counted ? "" : ", not counted") << (r.accidental ? ", accidental" : "")
      << (r.taken ? "" : ", not taken");
}

namespace {

using test::Bytes;
using test::Stream;
using Lines = std::vector<std::string>;
using Kind = RunOutcome::Kind;

constexpr int L = 1536;  // 384 kbit/s at 48 kHz

StretchRecord record(std::int64_t index, std::int64_t offset, std::int64_t length,
                     StretchReason reason, std::int64_t frames) {
  return StretchRecord{
      .index = index, .offset = offset, .length = length, .reason = reason, .frames = frames};
}

template <typename F>
StretchRecord with(StretchRecord r, F change) {
  change(r);
  return r;
}

// Junk that holds a sync word every step bytes, none of them where a frame would end.
Bytes straySyncWords(int count, int step) {
  Bytes b(static_cast<std::size_t>(count * step), 0);
  for (int i = 0; i < count; ++i) {
    b[static_cast<std::size_t>(i * step)] = 0x0B;
    b[static_cast<std::size_t>(i * step + 1)] = 0x77;
  }
  return b;
}

Bytes withoutFirstSyncByte(Bytes b) {
  b[0] = 0xFF;
  return b;
}

struct StretchCase {
  const char* name;
  Bytes source;
  Kind kind;
  std::vector<StretchRecord> records;
};

const StretchRecord kCutInTheMiddle = record(21, 20 * L, 1056, StretchReason::NoSyncWord, 2);

const StretchCase kCases[] = {
    // 1,056 bytes and one lost sector are two frames.
    {"FrameCutInTheMiddle",
     Stream().frames(20, L).cutFrame(L, 1056).frames(20, L).data(),
     Kind::Finished,
     {kCutInTheMiddle}},
    // 1,000 bytes and no number of sectors make whole frames: accidental, and too short
    // to be a frame on their own.
    {"FrameCutShortAtTheEnd",
     Stream().frames(20, L).cutFrame(L, 1000).data(),
     Kind::Finished,
     {with(record(21, 20 * L, 1000, StretchReason::CutShort, 0),
           [](StretchRecord& r) { r.accidental = true; })}},
    // The last frame keeps the file's last byte: listed, not counted, and one frame.
    {"OneByteAfterTheLastFrame",
     Stream().frames(20, L).cutFrame(L, 1056).frames(20, L).junk(1).data(),
     Kind::Finished,
     {kCutInTheMiddle, with(record(41, 39 * L + 1056, L + 1, StretchReason::TrailingByte, 1),
                            [](StretchRecord& r) {
                              r.counted = false;
                              r.accidental = true;
                            })}},
    // Two stray sync words that lead nowhere before the end: their fragments are never
    // merged, and their slots stand for no bytes and no frame.
    {"FragmentsPendingAtTheEnd",
     Stream().frames(20, L).bytes(straySyncWords(3, 1002)).data(),
     Kind::Finished,
     {with(record(21, 0, 0, StretchReason::PendingFragments, 0),
           [](StretchRecord& r) {
             r.entries = 2;
             r.counted = false;
           }),
      with(record(23, 20 * L + 2004, 1002, StretchReason::CutShort, 0),
           [](StretchRecord& r) { r.accidental = true; })}},
    // The first frame lacks its sync byte: the writer stops with "Failed." before the
    // stretch, which is listed but takes no frames.
    {"WriterStoppedBeforeTheStretch",
     withoutFirstSyncByte(Stream().frames(20, L).cutFrame(L, 1056).frames(20, L).data()),
     Kind::Failed,
     {with(record(21, 20 * L, 1056, StretchReason::NoSyncWord, 0),
           [](StretchRecord& r) { r.taken = false; })}},
};

class StretchRecordTest : public ::testing::TestWithParam<StretchCase> {};

TEST_P(StretchRecordTest, RecordsMatchTheLogAndTheRepair) {
  const StretchCase& c = GetParam();
  test::TempDir dir;
  test::plantSilence(dir.path(), 48000, 384, test::silenceFrame(L));
  RunInputs inputs;
  inputs.sourcePath = dir.file("movie.ac3");
  inputs.targetPath = dir.file("movie_fix.ac3");
  inputs.startDirectory = dir.path().string();
  test::writeFile(inputs.sourcePath, c.source);
  test::RecordingSinks rec;
  RunSinks sinks = rec.sinks();

  EXPECT_EQ(repairRun(inputs, sinks).kind, c.kind);
  EXPECT_EQ(rec.stretches, c.records);

  // The same stretches as the log's "Bad frame #" lines, the same sum and added frames.
  Lines listed;
  std::int64_t counted = 0;
  std::int64_t added = 0;
  for (const StretchRecord& r : rec.stretches) {
    for (std::int64_t i = 0; i < r.entries; ++i)
      listed.push_back("Bad frame #" + std::to_string(r.index + i) + " at address " +
                       std::to_string(r.offset));
    if (r.counted) ++counted;
    // The default rules' count leaves accidental stretches out of the added frames.
    if (r.taken && !r.accidental) added += r.frames - r.entries;
  }
  Lines logged;
  for (const std::string& line : rec.lines)
    if (line.rfind("Bad frame #", 0) == 0) logged.push_back(line);
  EXPECT_EQ(logged, listed);
  EXPECT_NE(std::find(rec.lines.begin(), rec.lines.end(),
                      "Sum of the bad frames:" + std::to_string(counted)),
            rec.lines.end());
  EXPECT_NE(std::find(rec.lines.begin(), rec.lines.end(), "Added frames: " + std::to_string(added)),
            rec.lines.end());
}

void PrintTo(const StretchCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Endings, StretchRecordTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
