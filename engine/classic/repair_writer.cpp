#include "engine/classic/repair_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/classic/bad_frame_report.h"

namespace tolvane::engine {
namespace {

// " XX" for each of the first five bytes, so the line shows two blanks after "bytes:".
std::string hexDump(const std::uint8_t* bytes) {
  std::string out;
  char hex[4];
  for (int i = 0; i < 5; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

RepairWriter::RepairWriter(RunContext& context, SourceReader& reader)
    : TargetWriter(context, reader), L_(context.state.frameLength) {}

void RepairWriter::goodFrames(std::int64_t first, std::int64_t offset, std::int64_t count) {
  if (stopped()) return;
  const std::int64_t bytes = count * L_;
  const std::uint8_t* frames = reader_.bytes(offset);
  std::uint8_t* previous = context_.state.PreviousFrameBuffer.data();
  if (offset == 0 && frames[0] != kSyncByte0) {
    // Only the first entry can be a good frame without a sync word: every later one starts
    // where the scan found one. The report shows the frame as it was read.
    std::memcpy(previous, frames, static_cast<std::size_t>(L_));
    lines_.append("wrong begin of frame #" + std::to_string(first) + " at address 0 transfered " +
                  std::to_string(L_) + " bytes: " + hexDump(previous));
    lines_.append("prev. frame #0 address: 0 size: 0");
    lines_.append("Failed.");
    context_.writerFailed = true;
    stop();
    return;
  }
  // The frame a bad stretch after it may have to repeat, kept before the buffer moves on.
  if (!context_.inputs.usesSilence())
    std::memcpy(previous, frames + bytes - L_, static_cast<std::size_t>(L_));
  takeGood(offset, bytes, first + count - 1);
}

void RepairWriter::badStretch(std::int64_t index, std::int64_t offset, std::int64_t length,
                              bool counted) {
  if (badFirstEntryStops(index == 1, context_.state)) neverOpens_ = true;
  if (counted && !isOpen() && !neverOpens_) open();
  // The scan ends every source the same ways: a stretch that reaches the end and adds to the
  // sum is a frame cut short, one that does not is the frame keeping the last byte.
  StretchRecord record{.index = index, .offset = offset, .length = length};
  record.counted = counted;
  record.reason = !counted                            ? StretchReason::TrailingByte
                  : offset + length == reader_.size() ? StretchReason::CutShort
                                                      : StretchReason::NoSyncWord;
  if (stopped()) {
    record.taken = false;
    tell(record);
    return;
  }
  const ReplacementCount rc = countReplacementFrames(length, context_.state.frameLength, counters_);
  if (!rc.fitting) lines_.append(accidentalLine(length, offset));
  record.frames = rc.frames;
  record.accidental = !rc.fitting;
  tell(record, badFrameLine(index, offset));
  // A bad first entry has no previous frame to repeat: it always takes silence.
  const bool fromSilence = context_.inputs.usesSilence() || index == 1;
  const std::uint8_t* frame = fromSilence ? context_.state.ReplacementFrameBuffer.data()
                                          : context_.state.PreviousFrameBuffer.data();
  takeReplaced(index, length, frame, L_, rc.frames);
}

void RepairWriter::tell(StretchRecord record, std::string_view line) {
  record.position = record.index - 1 + told_;
  if (record.taken) told_ += record.frames - record.entries;
  context_.tellStretch(record, line);
}

void RepairWriter::pendingSlots(std::int64_t first, std::int64_t count) {
  if (badFirstEntryStops(first == 1, context_.state)) neverOpens_ = true;
  tell(StretchRecord{.index = first,
                     .entries = count,
                     .reason = StretchReason::PendingFragments,
                     .counted = false,
                     .taken = !stopped()});
  if (stopped()) return;
  // Each slot is an entry of length 0: no frame, one fewer than the entry stood for.
  counters_.addedFrames -= count;
  lines_.appendNumbered(HeldLines::Pattern::FrameLengthZero, first, count);
  takeReplaced(first + count - 1, 0, nullptr, 0, 0);
}

}  // namespace tolvane::engine
