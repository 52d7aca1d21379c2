/*
 * Replays the default repair rules on a source held in memory, in the order a test calls them.
 * modelScan splits the source into a ClassicTable of good frames and bad stretches, and
 * modelReport turns that table into the report's lines. modelWrite then walks the table again over
 * the same source to give the writer's log and target bytes. The table, numbered from 1, is the
 * only state passed between the steps.
 */
#include "tests/support/classic_model.h"

#include <algorithm>

namespace tolvane::test {

FrameEntry ClassicTable::entry(std::int64_t i) const {
  return i >= 1 && i < static_cast<std::int64_t>(table.size()) ? table[static_cast<std::size_t>(i)]
                                                               : FrameEntry{};
}

void ClassicTable::set(std::int64_t i, FrameEntry e) {
  if (i >= static_cast<std::int64_t>(table.size())) table.resize(static_cast<std::size_t>(i + 1));
  table[static_cast<std::size_t>(i)] = e;
}

ClassicTable modelScan(const Bytes& d, std::int64_t L) {
  ClassicTable r;
  const auto size = static_cast<std::int64_t>(d.size());
  auto at = [&d](std::int64_t i) { return d[static_cast<std::size_t>(i)]; };
  // o is where the current frame or fragment starts and n is the slot it takes; a frame counts as
  // good only when another 0x0B 0x77 sits exactly L bytes after its start.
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
    const std::uint8_t w0 = at(b);
    pos = b + 1;
    // Only one byte remains, so the entry takes it and is L + 1 long, without being counted bad.
    if (pos >= size) {
      r.set(n++, {o, size - o});
      break;
    }
    const std::uint8_t w1 = at(b + 1);
    pos = b + 2;
    // Pending fragments each took a slot of their own; they merge into one bad entry at the first
    // of those slots. With L = 100 and syncs at 0, 100, 230 and 330 in 430 bytes, the entries are
    // (0, 100), then the fragment (100, 130), merged when the sync at 330 confirms (230, 100),
    // then (330, 100).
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
    // Otherwise the next sync is sought from o + 2, so a fragment is at least 2 bytes long and
    // ends just before that sync. When no sync is found, the fragment stops two bytes short of the
    // end and stays pending.
    pos = o + 2;
    std::int64_t k = 0;
    std::uint8_t older = 0;
    while (pos < size) {
      const std::uint8_t newer = at(pos++);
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

// badCount can differ from the number of lines here: an L + 1 tail or a pending (0, 0) slot gets a
// line but no count.
Lines modelReport(const ClassicTable& m, std::int64_t L) {
  Lines lines = {"Scanning..."};
  for (std::int64_t i = 1; i <= m.totalFrames; ++i) {
    if (m.entry(i).length != L)
      lines.push_back("Bad frame #" + std::to_string(i) + " at address " +
                      std::to_string(m.entry(i).offset));
  }
  lines.push_back("Sum of the bad frames:" + std::to_string(m.badCount));
  return lines;
}

namespace {

std::string hex2(std::uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

}  // namespace

// Every good frame is read into the previous-frame buffer and tested there, every
// replacement frame written one by one.
ClassicOutput modelWrite(const Bytes& d, const ClassicTable& m, std::int64_t L, int mode,
                         const Bytes& silence) {
  ClassicOutput out;
  out.lines.push_back("Fixing...");
  const auto size = static_cast<std::int64_t>(d.size());
  Bytes previous(50000, 0);
  std::int64_t sum = 0, added = 0, carry = 0;
  for (std::int64_t i = 1; i <= m.totalFrames; ++i) {
    const FrameEntry e = m.entry(i);
    if (e.length == L) {
      const std::int64_t n = std::max<std::int64_t>(0, std::min(L, size - e.offset));
      std::copy(d.begin() + e.offset, d.begin() + e.offset + n, previous.begin());
      if (previous[0] != 0x0B) {
        std::string dump;
        for (std::size_t j = 0; j < 5; ++j) dump += " " + hex2(previous[j]);
        const FrameEntry before = m.entry(i - 1);
        out.lines.push_back("wrong begin of frame #" + std::to_string(i) + " at address " +
                            std::to_string(e.offset) + " transfered " + std::to_string(n) +
                            " bytes: " + dump);
        out.lines.push_back("prev. frame #" + std::to_string(i - 1) +
                            " address: " + std::to_string(before.offset) +
                            " size: " + std::to_string(before.length));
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
      // Takes the least k below 32 that makes e.length + 2016·k a multiple of L. With L = 1792, a
      // 1568-byte stretch gives 3584 / 1792 = 2 frames and adds 1; a (0, 0) slot gives 0 frames
      // and lowers added by 1.
      std::int64_t count = -1;
      for (int k = 0; k < 32 && count < 0; ++k)
        if ((e.length + 2016 * k) % L == 0) count = (e.length + 2016 * k) / L;
      if (count >= 0) {
        added += count - 1;
      } else {
        out.lines.push_back("Accidental bad frame with length " + std::to_string(e.length) +
                            " at address " + std::to_string(e.offset));
        // When no k fits, the stretch gets whole frames only, with remainders summed in carry
        // across entries and one extra frame whenever carry reaches L. A 2000-byte stretch gives 1
        // frame and carry 208.
        count = e.length / L;
        carry += e.length - count * L;
        if (carry >= L) {
          ++count;
          carry -= L;
        }
      }
      // Entry 1 has no good frame before it, so it takes silence in any mode; silence must hold at
      // least L bytes.
      const Bytes& frame = (mode == 0 || i == 1) ? silence : previous;
      for (std::int64_t c = 0; c < count; ++c)
        out.target.insert(out.target.end(), frame.begin(), frame.begin() + L);
    }
    sum += e.length;
    if (e.length == 0) out.lines.push_back("frame #" + std::to_string(i) + " length = 0");
  }
  // These summaries are written after a break too; sum then leaves out the entry that stopped the
  // loop.
  out.lines.push_back("Size of source file: " + std::to_string(sum));
  out.lines.push_back("Added frames: " + std::to_string(added));
  out.lines.push_back("Finished.");
  return out;
}

}  // namespace tolvane::test
