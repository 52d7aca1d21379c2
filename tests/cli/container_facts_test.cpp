// What the front ends say of a container and make of it comes from its reader: the same
// transport stream, read by a reader whose facts differ, gets that reader's words in the
// report and in the messages, its own choice of what a target may be and what --remux names,
// and the run refuses a recording the reader says it cannot hold.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/output_kind.h"
#include "cli/run_report.h"
#include "engine/container/container_reader.h"
#include "engine/repair/repair_run.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/recording_sinks.h"
#include "tests/support/stream_builder.h"

namespace tolvane::cli {
namespace {

using engine::ContainerReader;
using engine::SourceKind;

// The transport stream's own reader, walk and all, with the facts the front ends ask for
// changed: tracks told by stream id, no recording of its own.
ContainerReader readerWithOtherFacts() {
  ContainerReader r = *engine::containerReader(SourceKind::TransportStream);
  r.tracksByPid = false;
  r.reportName = "XS";
  r.described = "an example stream";
  r.ownRecording = engine::OutputKind::Track;
  r.filesLabel = "Example streams";
  r.filePatterns = "*.xs";
  return r;
}

struct FactsCase {
  const char* name;
  bool otherFacts;
  const char* reportKind;
  bool pidFields;  // the track entry gives pid and program, not stream_id and substream
  std::optional<std::string> tsTargetRefusal;
  const char* remuxName;
};

const FactsCase kFactsCases[] = {
    {"RegisteredReader", false, "TS", true, std::nullopt, "rec/show_fix.ts"},
    {"ReaderWithOtherFacts", true, "XS", false,
     "rec/show.ts is an example stream: TARGET out.ts is a transport stream; give .mkv for the "
     "recording or .ac3 for the track",
     "rec/show_fix.mkv"},
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class ContainerFactsTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(ContainerFactsTest, ReachTheReportTheTargetChecksAndTheRemuxName) {
  const FactsCase& c = GetParam();
  const ContainerReader other = readerWithOtherFacts();
  const ContainerReader* readers[] = {&other, engine::containerReader(SourceKind::ProgramStream)};
  std::optional<engine::ScopedContainerReaders> swapped;
  if (c.otherFacts) swapped.emplace(readers);

  SourceFacts facts;
  facts.path = "rec/show.ts";
  facts.kind = SourceKind::TransportStream;
  engine::TrackInfo track;
  track.number = 1;
  track.container = SourceKind::TransportStream;
  track.pid = 0x100;
  track.program = 1;
  track.streamId = 0xBD;
  facts.track = track;
  const nlohmann::ordered_json entry = sourceReport(facts, RunRecord{});
  EXPECT_EQ(entry.at("kind"), c.reportKind);
  const nlohmann::ordered_json& t = entry.at("track");
  EXPECT_EQ(t.at("pid").is_null(), !c.pidFields) << t.dump();
  EXPECT_EQ(t.at("program").is_null(), !c.pidFields) << t.dump();
  EXPECT_EQ(t.at("stream_id").is_null(), c.pidFields) << t.dump();

  EXPECT_EQ(targetMismatch(facts.path, SourceKind::TransportStream, "out.ts"), c.tsTargetRefusal);
  EXPECT_EQ(targetMismatch(facts.path, SourceKind::TransportStream, "out.ac3"), std::nullopt);
  std::string problem;
  EXPECT_EQ(remuxTarget(facts.path, SourceKind::TransportStream, &problem), c.remuxName) << problem;
}

INSTANTIATE_TEST_SUITE_P(Readers, ContainerFactsTest, ::testing::ValuesIn(kFactsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine asks the reader too: a transport stream target for a source whose reader holds
// no recording of its own is refused, in that reader's words, before anything is written.
TEST(ContainerFactsRunTest, ARecordingTheReaderCannotHoldIsRefusedInItsWords) {
  test::TempDir dir;
  test::TsTrack track;
  for (int i = 0; i < 20; ++i)
    track.frames.push_back(test::makeFrame(test::fields(0, 14, 2, 0), 300 + 7 * i));
  test::writeFile(dir.file("show.ts"), test::joinPieces(test::transportStreamPackets({track})));
  const ContainerReader other = readerWithOtherFacts();
  const ContainerReader* readers[] = {&other};
  const engine::ScopedContainerReaders swapped(readers);

  engine::RunInputs inputs;
  inputs.sourcePath = dir.file("show.ts");
  inputs.targetPath = dir.file("out.ts");
  inputs.output = engine::OutputKind::TransportStream;
  test::RecordingSinks rec;
  engine::RunSinks sinks = rec.sinks();
  EXPECT_EQ(engine::repairRun(inputs, sinks).kind, engine::RunOutcome::Kind::StoppedByCheck);
  ASSERT_EQ(rec.errors.size(), 1U);
  EXPECT_EQ(rec.errors[0], dir.file("show.ts") + ": a transport stream target (" +
                               dir.file("out.ts") +
                               ") needs a transport stream source; this one is an example stream");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.ts")));
}

}  // namespace
}  // namespace tolvane::cli
