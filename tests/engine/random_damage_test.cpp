// The scan, the report and the writer run as one pass and take shortcuts for speed: runs of
// intact frames are looked at in batches, the fragments of a damaged place are a count and a
// sum, good frames go out in blocks and only the first entry's first byte is tested. This
// test holds them to the plain, one-step-at-a-time reading of the rules on streams damaged
// at random, so that a shortcut that changes any entry, log line or output byte shows up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/engine_harness.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using Lines = std::vector<std::string>;

struct Model {
  std::vector<FrameEntry> table{FrameEntry{}};  // entry 0 unused
  std::int64_t totalFrames = 0;
  std::int64_t badCount = 0;

  FrameEntry entry(std::int64_t i) const {
    return i >= 1 && i < static_cast<std::int64_t>(table.size()) ? table[i] : FrameEntry{};
  }
  void set(std::int64_t i, FrameEntry e) {
    if (i >= static_cast<std::int64_t>(table.size())) table.resize(i + 1);
    table[i] = e;
  }
};

// The scan exactly as its steps read, one byte at a time on the bytes in memory.
Model modelScan(const Bytes& d, std::int64_t L) {
  Model r;
  const std::int64_t size = static_cast<std::int64_t>(d.size());
  std::int64_t o = 0, n = 1, pos = 0;
  std::vector<FrameEntry> fragments;
  while (pos < size) {
    const std::int64_t b = o + L;
    if (b > size) {
      r.set(n++, {o, size - o});
      ++r.badCount;
      pos = size;
      continue;
    }
    if (b == size) {
      r.set(n++, {o, L});
      pos = size;
      continue;
    }
    const std::uint8_t w0 = d[b];
    pos = b + 1;
    if (pos >= size) {
      r.set(n++, {o, size - o});
      break;
    }
    const std::uint8_t w1 = d[b + 1];
    pos = b + 2;
    if (w0 == 0x0B && w1 == 0x77) {
      const auto m = static_cast<std::int64_t>(fragments.size());
      if (m > 0) {
        std::int64_t sum = 0;
        for (const FrameEntry& f : fragments) sum += f.length;
        r.set(n - m, {o - sum, sum});
        ++r.badCount;
        n = n - m + 1;
        fragments.clear();
      }
      r.set(n++, {o, L});
      o += L;
      continue;
    }
    pos = o + 2;
    std::int64_t k = 0;
    std::uint8_t older = 0;
    while (pos < size) {
      const std::uint8_t newer = d[pos++];
      ++k;
      if (k >= 2 && older == 0x0B && newer == 0x77) break;
      older = newer;
    }
    fragments.push_back({o, k});
    o += k;
    ++n;
  }
  r.totalFrames = n - 1;
  return r;
}

struct ModelOutput {
  Lines lines;
  Bytes target;
};

std::string hex2(std::uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

// The writer exactly as its steps read: every good frame read into the previous-frame
// buffer and tested there, every replacement frame written one by one.
ModelOutput modelWrite(const Bytes& d, const Model& m, std::int64_t L, int mode,
                       const Bytes& silence) {
  ModelOutput out;
  out.lines.push_back("Fixing...");
  const std::int64_t size = static_cast<std::int64_t>(d.size());
  Bytes previous(50000, 0);
  std::int64_t sum = 0, added = 0, carry = 0;
  for (std::int64_t i = 1; i <= m.totalFrames; ++i) {
    const FrameEntry e = m.entry(i);
    if (e.length == L) {
      const std::int64_t n = std::max<std::int64_t>(0, std::min(L, size - e.offset));
      std::copy(d.begin() + e.offset, d.begin() + e.offset + n, previous.begin());
      if (previous[0] != 0x0B) {
        std::string dump;
        for (int j = 0; j < 5; ++j) dump += " " + hex2(previous[j]);
        const FrameEntry before = m.entry(i - 1);
        out.lines.push_back("wrong begin of frame #" + std::to_string(i) + " at address " +
                            std::to_string(e.offset) + " transfered " + std::to_string(n) +
                            " bytes: " + dump);
        out.lines.push_back("prev. frame #" + std::to_string(i - 1) + " address: " +
                            std::to_string(before.offset) + " size: " +
                            std::to_string(before.length));
        out.lines.push_back("Failed.");
        break;
      }
      if (n != L) {
        out.lines.push_back("Unexpected end of file at frame #" + std::to_string(i) +
                            ", Total frames = " + std::to_string(m.totalFrames));
        break;
      }
      out.target.insert(out.target.end(), previous.begin(), previous.begin() + L);
    } else {
      std::int64_t count = -1;
      for (int k = 0; k < 32 && count < 0; ++k)
        if ((e.length + 2016 * k) % L == 0) count = (e.length + 2016 * k) / L;
      if (count >= 0) {
        added += count - 1;
      } else {
        out.lines.push_back("Accidental bad frame with length " + std::to_string(e.length) +
                            " at address " + std::to_string(e.offset));
        count = e.length / L;
        carry += e.length - count * L;
        if (carry >= L) {
          ++count;
          carry -= L;
        }
      }
      const Bytes& frame = (mode == 0 || i == 1) ? silence : previous;
      for (std::int64_t c = 0; c < count; ++c)
        out.target.insert(out.target.end(), frame.begin(), frame.begin() + L);
    }
    sum += e.length;
    if (e.length == 0) out.lines.push_back("frame #" + std::to_string(i) + " length = 0");
  }
  out.lines.push_back("Size of source file: " + std::to_string(sum));
  out.lines.push_back("Added frames: " + std::to_string(added));
  out.lines.push_back("Finished.");
  return out;
}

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
        }
        break;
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

// The whole pass, as the run makes it after detection: the scan's table, the report's lines
// and decision, the writer's lines and target bytes, against the rules read step by step.
void checkRandomRounds(std::uint32_t seed, int rounds, int maxFrames, int maxDamages) {
  std::mt19937 rng(seed);
  const int lengths[] = {128, 174, 1536, 1792, 2560};
  for (int round = 0; round < rounds; ++round) {
    const int L = lengths[round % 5];
    const int mode = round % 3 == 0 ? 1 : 0;
    const Bytes source = randomStream(rng, L, maxFrames, maxDamages);
    SCOPED_TRACE("round " + std::to_string(round) + ", frame length " + std::to_string(L) +
                 ", " + std::to_string(source.size()) + " bytes");
    if (source.size() < 2) continue;

    test::PhaseHarness h;
    h.writeSource(source);
    h.state.frameLength = L;
    h.inputs.ReplaceMode = mode;
    const Bytes silence = test::silenceFrame(L);
    h.loadSilence(silence);
    const PhaseResult result = h.runPass();

    const Model m = modelScan(source, L);
    ASSERT_TRUE(h.table.inOrder) << "entries out of order";
    ASSERT_EQ(h.state.totalFrames, m.totalFrames);
    ASSERT_EQ(h.state.badCount, m.badCount);
    ASSERT_EQ(static_cast<std::int64_t>(h.table.entries.size()), m.totalFrames);
    for (std::int64_t i = 1; i <= m.totalFrames; ++i)
      ASSERT_EQ(h.table.entries[static_cast<std::size_t>(i - 1)], m.entry(i)) << "entry " << i;

    Lines expected = {"Scanning..."};
    for (std::int64_t i = 1; i <= m.totalFrames; ++i) {
      if (m.entry(i).length != L)
        expected.push_back("Bad frame #" + std::to_string(i) + " at address " +
                           std::to_string(m.entry(i).offset));
    }
    expected.push_back("Sum of the bad frames:" + std::to_string(m.badCount));
    if (m.badCount == 0) {
      expected.insert(expected.end(), {"There is no bad frames to fix.", "Finished."});
      ASSERT_EQ(result, PhaseResult::NothingToRepair);
      ASSERT_EQ(h.rec.lines, expected);
      ASSERT_FALSE(std::filesystem::exists(h.inputs.targetPath)) << "nothing to repair, no target";
      continue;
    }
    ASSERT_EQ(result, PhaseResult::Continue);
    const ModelOutput written = modelWrite(source, m, L, mode, silence);
    expected.insert(expected.end(), written.lines.begin(), written.lines.end());
    ASSERT_EQ(h.rec.lines, expected);
    ASSERT_TRUE(test::readFile(h.inputs.targetPath) == written.target) << "target bytes differ";
  }
}

TEST(RandomDamageTest, OnePassMatchesTheStepByStepRules) { checkRandomRounds(20261216, 400, 80, 6); }

// Streams of several read blocks, so that damage, pending fragments and good runs straddle
// the places where the pass moves on to its next block.
TEST(RandomDamageTest, OnePassMatchesTheRulesAcrossReadBlocks) {
  checkRandomRounds(20261217, 25, 3000, 40);
}

}  // namespace
}  // namespace tolvane::engine
