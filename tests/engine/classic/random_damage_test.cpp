// The scan, the report and the writer run as one pass and take shortcuts for speed: runs of
// intact frames are looked at in batches, the fragments of a damaged place are a count and a
// sum, good frames go out in blocks and only the first entry's first byte is tested. This
// test holds them to the plain, one-step-at-a-time reading of the rules on streams damaged
// at random, so that a shortcut that changes any entry, log line or output byte shows up.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/classic_model.h"
#include "tests/support/engine_harness.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::ClassicOutput;
using test::ClassicTable;
using test::Lines;
using test::modelReport;
using test::modelScan;
using test::modelWrite;

// A stream of frames of length L with damage of every kind the scan distinguishes:
// lost and inserted bytes, zeroed and overwritten stretches, stray sync words, frames
// whose sync word is gone, and an odd tail.
Bytes randomStream(std::mt19937& rng, int L, int maxFrames = 80, int maxDamages = 6) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int frames = pick(1, maxFrames);
  Bytes d = test::Stream().frames(frames, L).data();
  const int damages = pick(0, maxDamages);
  for (int j = 0; j < damages && !d.empty(); ++j) {
    const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(d.size()) - 1));
    const int len = pick(1, 3 * L);
    switch (pick(0, 5)) {
      case 0:  // lost bytes
        d.erase(d.begin() + at, d.begin() + std::min(d.size(), at + len));
        break;
      case 1:  // inserted junk, sometimes holding a sync word
      {
        Bytes junk(static_cast<std::size_t>(len), static_cast<std::uint8_t>(pick(0, 255)));
        if (len > 2 && pick(0, 1)) {
          const auto p = static_cast<std::size_t>(pick(0, len - 2));
          junk[p] = 0x0B;
          junk[p + 1] = 0x77;
        }
        d.insert(d.begin() + at, junk.begin(), junk.end());
      } break;
      case 2:  // zeroed stretch
        std::fill(d.begin() + at, d.begin() + std::min(d.size(), at + len), 0);
        break;
      case 3:  // a sync word lost
        d[at] = 0xFF;
        break;
      case 4:  // a stray sync word
        if (at + 1 < d.size()) {
          d[at] = 0x0B;
          d[at + 1] = 0x77;
        }
        break;
      default:  // an odd tail
        d.resize(d.size() + static_cast<std::size_t>(pick(0, 3)), 0x0B);
        break;
    }
  }
  return d;
}

// The stretch records a report is built from, held to the model's table and the log: one
// per bad entry in order (a run of pending slots as one), where the entry lies, whether it
// adds to the sum, and frames that add up to "Added frames: " (which leaves out accidental
// stretches).
void checkStretchRecords(const std::vector<StretchRecord>& records, const ClassicTable& m,
                         std::int64_t L, const Lines& log) {
  std::size_t r = 0;
  std::int64_t counted = 0;
  std::int64_t added = 0;
  for (std::int64_t i = 1; i <= m.totalFrames; ++i) {
    const test::FrameEntry e = m.entry(i);
    if (e.length == L) continue;
    ASSERT_LT(r, records.size()) << "no record for entry " << i;
    const StretchRecord& s = records[r++];
    ASSERT_EQ(s.index, i);
    if (s.reason == StretchReason::PendingFragments) {
      for (std::int64_t k = 1; k < s.entries; ++k) ASSERT_EQ(m.entry(i + k), test::FrameEntry{});
      ASSERT_EQ(e, test::FrameEntry{});
      i += s.entries - 1;
    } else {
      ASSERT_EQ(s.entries, 1);
      ASSERT_EQ((test::FrameEntry{s.offset, s.length}), e) << "entry " << i;
    }
    if (s.counted) ++counted;
    if (s.taken && !s.accidental) added += s.frames - s.entries;
  }
  ASSERT_EQ(r, records.size()) << "records beyond the table";
  ASSERT_EQ(counted, m.badCount);
  const std::string prefix = "Added frames: ";
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) {
      ASSERT_EQ(line, prefix + std::to_string(added));
    }
  }
}

// The whole pass, as the run makes it after detection: the scan's table, the report's lines
// and decision, the writer's lines and target bytes, against the rules read step by step.
void checkRandomRounds(std::uint32_t seed, int rounds, int maxFrames, int maxDamages) {
  std::mt19937 rng(seed);
  const int lengths[] = {128, 174, 1536, 1792, 2560};
  for (int round = 0; round < rounds; ++round) {
    const int L = lengths[round % 5];
    const int mode = round % 3 == 0 ? 1 : 0;
    const Bytes source = randomStream(rng, L, maxFrames, maxDamages);
    SCOPED_TRACE("round " + std::to_string(round) + ", frame length " + std::to_string(L) + ", " +
                 std::to_string(source.size()) + " bytes");
    if (source.size() < 2) continue;

    test::PhaseHarness h;
    h.writeSource(source);
    h.state.frameLength = L;
    h.inputs.replaceMode = mode == 0 ? ReplaceMode::Silence : ReplaceMode::PreviousFrame;
    const Bytes silence = test::silenceFrame(L);
    h.loadSilence(silence);
    const PhaseResult result = h.runPass();

    const ClassicTable m = modelScan(source, L);
    ASSERT_TRUE(h.table.inOrder) << "entries out of order";
    ASSERT_EQ(h.state.totalFrames, m.totalFrames);
    ASSERT_EQ(h.state.badCount, m.badCount);
    ASSERT_EQ(static_cast<std::int64_t>(h.table.entries.size()), m.totalFrames);
    for (std::int64_t i = 1; i <= m.totalFrames; ++i)
      ASSERT_EQ(h.table.entries[static_cast<std::size_t>(i - 1)], m.entry(i)) << "entry " << i;

    checkStretchRecords(h.rec.stretches, m, L, h.rec.lines);
    if (::testing::Test::HasFatalFailure()) return;

    Lines expected = modelReport(m, L);
    if (m.badCount == 0) {
      expected.insert(expected.end(), {"There is no bad frames to fix.", "Finished."});
      ASSERT_EQ(result, PhaseResult::NothingToRepair);
      ASSERT_EQ(h.rec.lines, expected);
      ASSERT_FALSE(std::filesystem::exists(h.inputs.targetPath)) << "nothing to repair, no target";
      continue;
    }
    ASSERT_EQ(result, PhaseResult::Continue);
    const ClassicOutput written = modelWrite(source, m, L, mode, silence);
    expected.insert(expected.end(), written.lines.begin(), written.lines.end());
    ASSERT_EQ(h.rec.lines, expected);
    ASSERT_TRUE(test::readFile(h.inputs.targetPath) == written.target) << "target bytes differ";
  }
}

TEST(RandomDamageTest, OnePassMatchesTheStepByStepRules) {
  checkRandomRounds(20261216, 400, 80, 6);
}

// Streams of several read blocks, so that damage, pending fragments and good runs straddle
// the places where the pass moves on to its next block.
TEST(RandomDamageTest, OnePassMatchesTheRulesAcrossReadBlocks) {
  checkRandomRounds(20261217, 25, 3000, 40);
}

}  // namespace
}  // namespace tolvane::engine
