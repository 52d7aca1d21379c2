// The report for programs: one JSON document per command line, with what a script needs to
// know of each source (its format, how the run ended, its log and every bad stretch with
// where it lies in the audio) so that nobody has to read logs to find the worst files.
// docs/report.schema.json describes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/run_options.h"
#include "engine/container/container_format.h"
#include "engine/io/io_error.h"
#include "engine/repair/repair_run.h"
#include "engine/run/audio_time.h"
#include "engine/run/run_state.h"
#include "engine/run/sinks.h"

namespace tolvane::cli {

// What one run tells its sinks, kept for the report: the log lines, the notices and the
// stretches. A long run's lines and stretches go on to a file without a name once there are
// more than a few thousand (engine/io/spill_file), so that a report costs about as much
// memory for 100,000 stretches as for one; where no such file can be made they stay here.
class RunRecord : public engine::StretchSink {
 public:
  // spillFolder: where the file goes (engine::spillFolderFor the target); empty: memory only.
  explicit RunRecord(std::string spillFolder = {});
  ~RunRecord() override;
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  void stretch(const engine::StretchRecord& record) override;
  void addLine(std::string_view line);
  void clearLines();

  // Every line, every stretch, in the order they came. Throws engine::IoError when the file
  // they went to cannot be read back.
  void forEachLine(const std::function<void(std::string_view)>& take) const;
  void forEachStretch(const std::function<void(const engine::StretchRecord&)>& take) const;
  std::size_t lineCount() const;
  std::size_t stretchCount() const;

  std::vector<std::string> notices;

 private:
  struct Store;
  std::string spillFolder_;
  std::unique_ptr<Store> lines_;
  std::unique_ptr<Store> stretches_;
};

// The stream's format as the run's detection found it, when it got that far.
struct StreamFormat {
  std::string codec = "AC-3";
  std::int32_t frameLength = 0;  // bytes (at 44.1 kHz the unpadded length)
  std::int32_t bitrate = 0;      // kbit/s
  std::int32_t sampleRate = 0;   // Hz; 0 when the default rules found none
  std::string layout;            // front.rear[-lfe], "1+1" for dual mono; empty when unknown
  engine::FrameClock clock;      // how long a frame (an E-AC-3 slot) plays; the log's times
};

// The format a finished detection left in the run state; nothing when detection did not
// decide one.
std::optional<StreamFormat> formatOf(const engine::RunState& state, bool precise);

// The words a report uses for a run's ending.
std::string_view outcomeText(engine::RunOutcome::Kind kind);

struct SourceFacts {
  std::string path;
  std::string target;                  // empty when there is none
  std::string log;                     // the saved log's path; empty when none is saved
  std::optional<std::int64_t> size;    // bytes; none when the source cannot be looked at
  std::optional<StreamFormat> format;  // none when detection did not get that far
  std::string outcome;                 // outcomeText, or the batch's own words
  int exitStatus = 0;
  std::int64_t entries = 0;  // frame numbers the scan gave out (totalFrames)
  // How the audio is stored, and for a container the track the run chose (none when it
  // chose none).
  engine::SourceKind kind = engine::SourceKind::Raw;
  std::optional<engine::TrackInfo> track;
  // The recording's first video timestamp (90 kHz), when it has video.
  std::optional<std::int64_t> firstVideoPts;
};

// The entry for one source, whole.
nlohmann::ordered_json sourceReport(const SourceFacts& facts, const RunRecord& record);

// The options every run of the command line shares, as the report states them.
nlohmann::ordered_json optionsReport(const RunOptions& options);

// The whole document: the tool, its options and the sources in the order given.
nlohmann::ordered_json reportDocument(nlohmann::ordered_json options,
                                      nlohmann::ordered_json sources);

// Writes the document to path, "-" being standard output. A file is written beside its
// final name and renamed into place, so a reader never sees half a report. Throws
// engine::IoError naming path.
void writeReport(const nlohmann::ordered_json& document, const std::string& path);

// The same for a single run's report, whose one source's log and stretches are written from
// the record as the text goes out rather than held as a document first.
void writeRunReport(nlohmann::ordered_json options, const SourceFacts& facts,
                    const RunRecord& record, const std::string& path);

// A batch's document, its sources' entries written one after the other rather than held as
// one document: for each source in order, entryFrom(i) says where its entry is, and the text
// is byte for byte what writeReport writes for the same entries.
struct BatchEntry {
  // The report file of the source's own run (a single run's document, whose one entry is
  // copied as it stands); empty: entry, built here.
  std::string runReport;
  nlohmann::ordered_json entry;
};
void writeBatchReport(nlohmann::ordered_json options, std::size_t count,
                      const std::function<BatchEntry(std::size_t)>& entryFrom,
                      const std::string& path);

// The entries of a single run's report file (one, or one per track of a run on every track)
// with their logs and stretches left out, which is what a batch needs of them until the
// report is written. Throws when the file cannot be read or is not such a report.
nlohmann::ordered_json runReportSummaries(const std::string& runReport);

// Writes text to path beside its final name and renames it into place (a device such as
// /dev/null is written as it is). Throws engine::IoError naming path.
void writeWholeFile(const std::string& text, const std::string& path);

// text written whole beside path's final name (a device such as /dev/null as it is), put in
// place only by place(), so that several files are placed together once every one is whole;
// one never placed is removed. Both throw engine::IoError naming path.
class StagedFile {
 public:
  StagedFile(const std::string& text, std::string path);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  void place();

 private:
  std::string path_;
  std::string temporary_;  // empty once placed, or when written in place
};

// The notice for a report that writeReport could not write.
std::string reportFailureNotice(const engine::IoError& failure);

}  // namespace tolvane::cli
