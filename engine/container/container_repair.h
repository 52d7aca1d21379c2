// The repair of an AC-3 or E-AC-3 track inside a program or transport stream, counted by
// time: the track's bytes come from the demultiplexer, every frame (E-AC-3: every time slot)
// is checked by the precise rules, and the number of frames a damaged or missing stretch
// stood for comes from the timestamps of the frames on both sides of it. The target is the track's
// repaired elementary stream, or the recording with the track in place (track_output.h).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/container/container_format.h"
#include "engine/container/demux.h"
#include "engine/io/byte_file.h"
#include "engine/run/run_context.h"
#include "engine/run/track_output.h"

namespace tolvane::engine {

// How far into a container the survey reads at most to find its tracks and their formats.
inline constexpr std::int64_t kSurveyLimit = 64 << 20;

struct TrackSurvey {
  SourceProbe probe;
  std::vector<TrackInfo> tracks;
  std::optional<std::int64_t> firstVideoPts;  // the first video PES packet's, in file order
};

// Reads the start of a container for its audio tracks, each AC-3 one with the format of its
// first frame that passes every check, each E-AC-3 one with the slot shape and typical slot
// size of the good slots in its first bytes. A survey that sees stop set ends by throwing
// RunInterrupted.
TrackSurvey surveyTracks(const std::string& path, const SourceProbe& probe,
                         const std::atomic<bool>* stop = nullptr);
// The same through a file the caller holds open.
TrackSurvey surveyTracks(ByteFile& file, const SourceProbe& probe,
                         const std::atomic<bool>* stop = nullptr);

// The track a run repairs: the one numbered number, or when number is 0 the first AC-3
// track, else the first E-AC-3 one. Null with *problem set to what stands in the way (no
// such track, neither AC-3 nor E-AC-3, scrambled).
const TrackInfo* chooseTrack(const TrackSurvey& survey, int number, std::string* problem);

// The codec of the track a run given number would repair, so that a front end can name the
// target before the run; AC-3 when the source cannot be read or no track can be chosen (the
// run then says why, and writes nothing).
AudioCodec chosenTrackCodec(const std::string& path, const SourceProbe& probe, int number);

// One track's pass, ready for the walk over the source that feeds it: a single-track run
// holds one, a run on every track holds one for each, and one walk feeds them all.
class PreparedTrack {
 public:
  struct Parts;
  explicit PreparedTrack(std::unique_ptr<Parts> parts);
  ~PreparedTrack();
  PreparedTrack(const PreparedTrack&) = delete;
  PreparedTrack& operator=(const PreparedTrack&) = delete;
  // What the walk tells: the track's bytes, and the source's for an output that rebuilds it.
  DemuxObserver& observer();
  // After the walk: the rest of the track, then the pass's closing lines.
  PhaseResult finish();

 private:
  std::unique_ptr<Parts> parts_;
};

// Everything of a run on track before the walk, logged into context as a run of that track
// alone logs it: the Track line, the detection lines, the replacement frames, "Scanning...".
// Null, with *stopped set, when the run of it ends there. The repaired track goes to shared,
// an output that takes other tracks too and that its holder finishes once every pass has
// ended; null gives the track an output of its own, as context's inputs ask.
std::unique_ptr<PreparedTrack> prepareTrack(RunContext& context, const TrackInfo& track,
                                            std::optional<std::int64_t> firstVideoPts,
                                            std::int64_t sourceSize, PhaseResult* stopped,
                                            TrackOutput* shared = nullptr);

// One walk over the source, front to back, told to observer.
void walkSource(ByteFile& source, const SourceProbe& probe, DemuxObserver& observer);

// The whole run on a container: the track, its detection lines, the replacement frames and
// the one pass.
PhaseResult repairContainer(RunContext& context, const SourceProbe& probe);

}  // namespace tolvane::engine
