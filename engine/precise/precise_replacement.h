// The replacement frame under the precise rules: silence in the stream's own channel layout,
// sample rate and bitrate, from silence/RATE/LAYOUT/silBITRATE.dat below the library root,
// so that a decoder never switches channels at a repaired place. The file must hold a good
// frame of the stream (header and both CRCs checked as the scan checks them). Without such a
// file the previous good frame stands in, and the log says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/format/ac3_frame.h"
#include "engine/run/run_context.h"

namespace tolvane::engine {

// The library's folder name of a layout: front.rear channels ("1.0" to "3.2"), "-lfe" when
// the LFE channel is on; empty for dual mono, which has no silence file.
std::string layoutFolder(std::uint8_t acmod, bool lfeOn);

PhaseResult loadPreciseReplacement(RunContext& context);

// The library's silence for a format: one good frame of exactly that rate, bitrate and layout
// (both CRCs checked, the unpadded size); empty when the library has none.
std::vector<std::uint8_t> librarySilence(const std::string& startDirectory,
                                         const FrameFormat& format);

// Silence for each format a stream switches to, loaded the first time a stretch in that
// format needs it. Without a file for a format its warning goes to warn once, and the entry
// stays empty: the previous good frame stands in.
class SilenceFrames {
 public:
  SilenceFrames(std::string startDirectory, std::function<void(std::string)> warn)
      : startDirectory_(std::move(startDirectory)), warn_(std::move(warn)) {}
  // What the run already holds for a format (empty: its warning has been logged).
  void seed(const FrameFormat& format, std::vector<std::uint8_t> frame);
  const std::vector<std::uint8_t>& of(const FrameFormat& format);

 private:
  struct Less {
    bool operator()(const FrameFormat& a, const FrameFormat& b) const {
      return std::tie(a.sampleRate, a.bitrate, a.acmod, a.lfeon) <
             std::tie(b.sampleRate, b.bitrate, b.acmod, b.lfeon);
    }
  };
  std::string startDirectory_;
  std::function<void(std::string)> warn_;
  std::map<FrameFormat, std::vector<std::uint8_t>, Less> frames_;
};

// "Format change at frame #626 (00:00:20.000): 448 kbps, 3/2+LFE": where a good frame of
// another rate, bitrate or layout starts a section.
std::string formatChangeLine(std::int64_t frameNumber, const std::string& time,
                             const FrameFormat& format);

}  // namespace tolvane::engine
