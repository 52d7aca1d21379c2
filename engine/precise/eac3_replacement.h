// The replacement frame under the precise rules on an E-AC-3 source: one small silent
// substream 0 frame in the stream's rate, blocks and layout, from
// silence/eac3/RATE/LAYOUT/blocksN.dat below the library root, which the pass pads to the
// size of the slot it replaces. Without one the previous good slot stands in, and the log
// says so; so it does when substream 0 silence has to stand in for a slot with dependent
// substreams, whose channels then fall silent in a layout of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/eac3_frame.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// For an AC-3 source, the AC-3 replacement frame.
PhaseResult loadPreciseStreamReplacement(RunContext& context);

// The library's silent substream 0 frame for a slot shape (silence/eac3/RATE/LAYOUT/blocksN.dat);
// empty when it has none that is one good frame of the shape's first substream.
std::vector<std::uint8_t> eac3LibrarySilence(const std::string& startDirectory,
                                             const SlotShape& shape);
// The warning logged when a shape has no silence.
std::string missingEac3SilenceWarning(const SlotShape& shape);

// The size a replacing slot of about bytes is given: even, no smaller than the silent frame
// (silentBytes) and no larger than a frame can be.
std::size_t paddedEac3Size(std::size_t silentBytes, std::int64_t bytes);
// The silent frame padded to that size, its size field and CRC word made right.
std::vector<std::uint8_t> paddedEac3Silence(const std::vector<std::uint8_t>& silent,
                                            std::int64_t bytes);

// Each slot shape's silent frame, loaded from the library the first time a stretch in a
// section of that shape needs it (its warning given then, once), and the last padding of one,
// which a run of stretches of one size asks for again and again.
class Eac3Silences {
 public:
  Eac3Silences(std::string startDirectory, std::function<void(std::string)> warn)
      : startDirectory_(std::move(startDirectory)), warn_(std::move(warn)) {}
  // What the run already holds for a shape (empty: its warning has been logged).
  void seed(const SlotShape& shape, std::vector<std::uint8_t> frame);
  // Empty where the library has none.
  const std::vector<std::uint8_t>& of(const SlotShape& shape);
  // silent (one of of()'s frames) padded to about bytes, as paddedEac3Silence makes it.
  const std::vector<std::uint8_t>& padded(const std::vector<std::uint8_t>& silent,
                                          std::int64_t bytes);

 private:
  std::string startDirectory_;
  std::function<void(std::string)> warn_;
  // A deque keeps each frame where it is as shapes are added.
  std::deque<std::pair<SlotShape, std::vector<std::uint8_t>>> frames_;
  std::vector<std::uint8_t> padded_;
  const std::vector<std::uint8_t>* paddedFrom_ = nullptr;
};

}  // namespace tolvane::engine
