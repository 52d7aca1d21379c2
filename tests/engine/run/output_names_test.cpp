// Output names: what the front ends propose as target and log for a chosen source.
#include "engine/run/output_names.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

struct NamesCase {
  const char* name;
  const char* source;
  std::optional<OutputNames> proposed;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

const NamesCase kNamesCases[] = {
    {"Plain", "/music/film.ac3", OutputNames{"/music/film_fix.ac3", "/music/film_fix.log"}},
    {"LastDotCounts", "/music/film.part1.ac3",
     OutputNames{"/music/film.part1_fix.ac3", "/music/film.part1_fix.log"}},
    {"CaseKeptLogAlwaysLog", "/A/CLIP.AC3", OutputNames{"/A/CLIP_fix.AC3", "/A/CLIP_fix.log"}},
    {"DotOnlyInAFolder", "/my.files/film", std::nullopt},
    {"EndsInADot", "/music/film.", OutputNames{"/music/film_fix.", "/music/film_fix.log"}},
    {"NameIsOnlyAnExtension", "/music/.ac3", OutputNames{"/music/_fix.ac3", "/music/_fix.log"}},
    {"Empty", "", std::nullopt},
};

class OutputNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(OutputNamesTest, ProposesTargetAndLog) {
  const NamesCase& c = GetParam();
  const std::optional<OutputNames> proposed = proposeOutputNames(c.source);
  ASSERT_EQ(proposed.has_value(), c.proposed.has_value());
  if (!proposed) return;
  EXPECT_EQ(proposed->targetPath, c.proposed->targetPath);
  EXPECT_EQ(proposed->logPath, c.proposed->logPath);
}

// A container's repaired track is a raw stream: its name says so, whatever the container's.
TEST(TrackOutputNamesTest, TargetTakesTheRawStreamsExtension) {
  const std::optional<OutputNames> vob = proposeTrackOutputNames("/dvd/VTS_01_1.VOB");
  ASSERT_TRUE(vob.has_value());
  EXPECT_EQ(vob->targetPath, "/dvd/VTS_01_1_fix.ac3");
  EXPECT_EQ(vob->logPath, "/dvd/VTS_01_1_fix.log");
  const std::optional<OutputNames> ts = proposeTrackOutputNames("/rec.d/show.part.m2ts");
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->targetPath, "/rec.d/show.part_fix.ac3");
  EXPECT_FALSE(proposeTrackOutputNames("/rec.d/show").has_value());
  const std::optional<OutputNames> eac3 =
      proposeTrackOutputNames("/rec.d/show.part.ts", AudioCodec::EAc3);
  ASSERT_TRUE(eac3.has_value());
  EXPECT_EQ(eac3->targetPath, "/rec.d/show.part_fix.eac3");
  EXPECT_EQ(eac3->logPath, "/rec.d/show.part_fix.log");
}

// The one reading of a target's name that the command line, the window and the run share:
// the last extension of the last path component, in any case.
TEST(OutputKindTest, TheLastExtensionOfTheNameDecides) {
  struct Case {
    const char* target;
    OutputKind kind;
  };
  const Case cases[] = {
      {"/out/film.mkv", OutputKind::Matroska},
      {"/out/FILM.MKV", OutputKind::Matroska},
      {"/out/show.ts", OutputKind::TransportStream},
      {"/out/show.M2TS", OutputKind::TransportStream},
      {"/out/show.mts", OutputKind::TransportStream},
      {"/out/show.mkv.ts", OutputKind::TransportStream},
      {"/out/show.ts.ac3", OutputKind::Track},
      {"/out/show.eac3", OutputKind::Track},
      {"/out/show.tsx", OutputKind::Track},
      {"/out/mkv", OutputKind::Track},
      {"/rec.mkv/show", OutputKind::Track},
      {"/rec.ts/show", OutputKind::Track},
      {"/out/show.", OutputKind::Track},
      {"", OutputKind::Track},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outputKindOf(c.target), c.kind) << c.target;
    EXPECT_EQ(namesTransportStream(c.target), c.kind == OutputKind::TransportStream) << c.target;
  }
}

// Each track's map is named as its raw target is, but keeps the map's own extension.
TEST(TrackMapPathTest, PutsTheTrackNumberBeforeTheMapsExtension) {
  struct Case {
    const char* map;
    int number;
    const char* expected;
  };
  const Case cases[] = {
      {"/out/map.svg", 2, "/out/map.2.svg"},
      {"/out/map.N.svg", 3, "/out/map.3.svg"},
      {"/out/rec.map.svg", 1, "/out/rec.map.1.svg"},
      {"/out/map", 1, "/out/map.1"},
      {"/out.d/map", 4, "/out.d/map.4"},
      {"/out/.svg", 1, "/out/.svg.1"},
      {"map.SVG", 12, "map.12.SVG"},
  };
  for (const Case& c : cases) EXPECT_EQ(trackMapPath(c.map, c.number), c.expected) << c.map;
}

INSTANTIATE_TEST_SUITE_P(Sources, OutputNamesTest, ::testing::ValuesIn(kNamesCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::engine
