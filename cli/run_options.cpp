/*
 * Moves the shared run options in two directions: applyTo copies them into the engine's RunInputs,
 * and words() rebuilds them as the command-line arguments that parseCommandLine reads. The library
 * and answerYes are not touched by applyTo.
 */
#include "cli/run_options.h"

namespace tolvane::cli {

void RunOptions::applyTo(engine::RunInputs& inputs) const {
  inputs.replaceMode =
      previousFrame ? engine::ReplaceMode::PreviousFrame : engine::ReplaceMode::Silence;
  inputs.precise = precise;
  inputs.track = track;
  inputs.raw = raw;
}

std::vector<std::string> RunOptions::words() const {
  std::vector<std::string> w;
  // Defaults produce no words: silence mode, track 0 (the first AC-3 track) and no library are all
  // left out.
  if (previousFrame) w.insert(w.end(), {"--mode", "previous"});
  if (precise) w.push_back("--precise");
  if (track > 0) w.insert(w.end(), {"--track", std::to_string(track)});
  if (track == engine::kAllTracks) w.insert(w.end(), {"--track", "all"});
  if (raw) w.push_back("--raw");
  if (library) w.insert(w.end(), {"--library", *library});
  if (answerYes) w.push_back("--yes");
  return w;
}

}  // namespace tolvane::cli
