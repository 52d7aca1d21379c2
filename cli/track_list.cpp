/*
 * Lists the audio tracks of a source container on standard output and returns an exit status: 0
 * when at least one track was listed, 1 when the source is not a regular file, holds one raw
 * stream or has no audio track, and 2 on an I/O failure. It checks the file, probes its kind,
 * surveys its tracks and prints one line per track. When built with TOLVANE_MATROSKA it also lists
 * the other streams as a recording target would copy them.
 */
#include "cli/track_list.h"

#include <cstdio>

#include "cli/quoted_name.h"
#include "cli/terminal_sinks.h"
#include "engine/container/container_format.h"
#include "engine/container/container_reader.h"
#include "engine/container/container_repair.h"
#include "engine/io/byte_file.h"
#include "engine/io/io_error.h"
#include "engine/run/output_names.h"
#ifdef TOLVANE_MATROSKA
#include "remux/matroska_recording.h"
#endif

namespace tolvane::cli {

namespace engine = tolvane::engine;

int listTracks(const std::string& source) {
  constexpr int kListed = 0, kNone = 1, kIoFailure = 2;
  // Anything but a regular file, a directory included, is reported as not existing.
  if (engine::probeFile(source) != engine::FileKind::Regular) {
    printNoticeLine(quotedName(source) + ": Source file does not exist");
    return kNone;
  }
  const engine::SourceProbe probe = engine::probeSourceFile(source);
  if (probe.kind == engine::SourceKind::Raw) {
    printNoticeLine(quotedName(source) +
                    ": Not a program or transport stream; it holds one raw stream");
    return kNone;
  }
  try {
    const engine::TrackSurvey survey = engine::surveyTracks(source, probe);
    if (survey.tracks.empty()) {
      printNoticeLine(quotedName(source) + ": No audio track found");
      return kNone;
    }
    for (const engine::TrackInfo& track : survey.tracks)
      std::printf("%s\n", engine::trackListLine(track).c_str());
#ifdef TOLVANE_MATROSKA
    // What a recording TARGET copies beside the repaired track, as the reader of the other
    // streams sees them.
    if (const auto missing = remux::matroskaMissing()) {
      // Flushed first so the track lines already printed are written out before the notice.
      std::fflush(stdout);
      printNoticeLine(*missing);
      return kIoFailure;
    }
    std::printf("Streams:\n");
    for (const std::string& line : remux::listStreams(
             source, engine::sourceContainerOf(*engine::containerReader(probe.kind))))
      std::printf("  %s\n", line.c_str());
#endif
  } catch (const engine::IoError& failure) {
    printNoticeLine(quotedName(source) + ": " + engine::failureNoticeText(failure.what()));
    return kIoFailure;
  }
  // A failed flush means the listing may not have reached its output, so it counts as an I/O
  // failure even though every line was formatted.
  return std::fflush(stdout) == 0 ? kListed : kIoFailure;
}

}  // namespace tolvane::cli
