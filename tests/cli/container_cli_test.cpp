// Containers on the command line: --list-tracks, --track and --raw, the name of a container's
// repaired track, its report (kind, track, stretches counted by the clock) and a batch that
// finds containers in folders. Transport and program streams are built in the test, with the
// packets or sectors the test means to lose taken out.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_runner.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/container_builder.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Frames = std::vector<Bytes>;

constexpr int kFrames = 40;

std::string sourceDir() {
  const char* dir = std::getenv("TOLVANE_SOURCE_DIR");
  return dir != nullptr ? dir : TOLVANE_SOURCE_DIR_PATH;
}

// 48 kHz, 448 kbit/s stereo frames, each seed range its own track.
Frames frames(std::uint32_t seed) {
  Frames out;
  for (int i = 0; i < kFrames; ++i)
    out.push_back(makeFrame(HeaderFields{}, seed + static_cast<std::uint32_t>(i)));
  return out;
}

Bytes silence() { return makeFrame(HeaderFields{}, 777); }

Bytes concat(const Frames& f) {
  Bytes out;
  for (const Bytes& b : f) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The frames with silence in place of those numbered in gone.
Bytes repaired(Frames f, const std::set<int>& gone) {
  for (int i : gone) f[static_cast<std::size_t>(i)] = silence();
  return concat(f);
}

json readJson(const std::string& path) {
  const Bytes bytes = readFile(path);
  return json::parse(bytes.begin(), bytes.end());
}

class ContainerCliTest : public ::testing::Test {
 protected:
  ContainerCliTest() : trackA(frames(1000)), trackB(frames(5000)) {
    fs::create_directories(fs::path(dir.file("lib")) / "silence" / "48000" / "2.0");
    writeFile(fs::path(dir.file("lib")) / "silence" / "48000" / "2.0" / "sil448.dat", silence());
    writeFile(fs::path(dir.file("lib")) / "silence" / "48000" / "sil448.dat", silence());
    TsTrack a;
    a.pid = 0x100;
    a.frames = trackA;
    TsTrack b;
    b.pid = 0x101;
    b.frames = trackB;
    packets = transportStreamPackets({a, b});
  }

  // The transport stream with the first packet of PES 10 of track A and of PES 20 of
  // track B lost.
  Bytes damagedTs() const {
    std::vector<Piece> kept;
    for (const Piece& p : packets)
      if (!(p.unitStart && ((p.track == 0 && p.pes == 10) || (p.track == 1 && p.pes == 20))))
        kept.push_back(p);
    return joinPieces(kept);
  }

  CliResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--library", dir.file("lib")});
    return runCli(args);
  }

  TempDir dir;
  Frames trackA;
  Frames trackB;
  std::vector<Piece> packets;
};

TEST_F(ContainerCliTest, ListTracksPrintsEveryAudioTrack) {
  writeFile(dir.file("movie.ts"), joinPieces(packets));
  const CliResult r = runCli({"--list-tracks", dir.file("movie.ts")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> expected = {
      "1: PID 0x0100, program 1, AC-3, 48000 Hz, 2/0, 448 kbps, starts at 00:00:01.400",
      "2: PID 0x0101, program 1, AC-3, 48000 Hz, 2/0, 448 kbps, starts at 00:00:01.400"};
#ifdef TOLVANE_MATROSKA
  // Then every stream, as a Matroska target copies them.
  expected.insert(expected.end(),
                  {"Streams:", "  PID 0x0100, audio, ac3", "  PID 0x0101, audio, ac3"});
#endif
  EXPECT_EQ(r.outLines(), expected);
  EXPECT_EQ(r.err, "");
}

// A TARGET says by its extension whether the track or the recording is written; one that
// cannot hold what the source is, or --remux where there is no recording, is a usage error
// that names both files, and nothing is written.
TEST_F(ContainerCliTest, TargetThatDoesNotFitTheSourceIsAUsageError) {
  writeFile(dir.file("movie.ts"), damagedTs());
  writeFile(dir.file("movie.vob"),
            joinPieces(programStreamSectors({{0x80, trackA, 48000, 25200}})));
  writeFile(dir.file("movie.ac3"), concat(trackA));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // a part of standard error
  };
  const std::string vob = dir.file("movie.vob"), ac3 = dir.file("movie.ac3");
  const Case cases[] = {
      {"TsFromVob",
       {vob, dir.file("x.ts")},
       vob + " is a program stream: TARGET " + dir.file("x.ts") + " is a transport stream"},
      {"MkvFromRaw",
       {ac3, dir.file("x.mkv")},
       ac3 + " is a raw stream, not a recording: TARGET " + dir.file("x.mkv") + " is a recording"},
      {"M2tsFromRaw", {ac3, dir.file("x.M2TS")}, " is a raw stream, not a recording"},
      {"RawReadTsToMkv", {"--raw", dir.file("movie.ts"), dir.file("x.mkv")}, "is a raw stream"},
      {"RemuxOfRaw", {"--remux", ac3}, "--remux writes a recording, and " + ac3 + " is a raw"},
      {"RemuxToRawTrack", {"--remux", vob, dir.file("x.ac3")}, " is a raw track"},
      {"RemuxInABatch", {"--remux", "--out-dir", dir.file("out"), vob}, "--remux takes one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = run(c.args);
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const char* name : {"x.ts", "x.mkv", "x.M2TS", "x.ac3", "movie_fix.mkv", "out"})
    EXPECT_FALSE(fs::exists(dir.file(name))) << name;
}

// --remux on a transport stream names the recording after the source, in its own container.
TEST_F(ContainerCliTest, RemuxOfATransportStreamWritesStemFixTs) {
  writeFile(dir.file("movie.ts"), damagedTs());
  const CliResult r = run({"--remux", dir.file("movie.ts")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const Bytes ts = readFile(dir.file("movie_fix.ts"));
  ASSERT_GE(ts.size(), 188u);
  EXPECT_EQ(ts.size() % 188, 0u);
  for (std::size_t i = 0; i < ts.size(); i += 188) ASSERT_EQ(ts[i], 0x47) << i;
  EXPECT_FALSE(fs::exists(dir.file("movie_fix.ac3")));
}

#ifdef TOLVANE_MATROSKA
// --remux names the recording: a program stream's in Matroska beside the source.
TEST_F(ContainerCliTest, RemuxOfAProgramStreamWritesStemFixMkv) {
  std::vector<Piece> sectors = programStreamSectors({{0x80, trackA, 48000, 25200}});
  sectors.erase(sectors.begin() + 6);
  writeFile(dir.file("movie.vob"), joinPieces(sectors));
  const CliResult r = run({"--remux", dir.file("movie.vob")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const Bytes mkv = readFile(dir.file("movie_fix.mkv"));
  ASSERT_GE(mkv.size(), 4u);
  EXPECT_EQ(Bytes(mkv.begin(), mkv.begin() + 4), (Bytes{0x1A, 0x45, 0xDF, 0xA3}));  // EBML
  EXPECT_FALSE(fs::exists(dir.file("movie_fix.ac3")));
}

// The Matroska writer is a module the program finds beside itself or in the installed
// library folder. A copy of the program with neither, or with a file there that is no module,
// names the file it could not load and why, before it reads the source, and writes nothing;
// --list-tracks lists the tracks and then fails at the streams, which need the module.
TEST_F(ContainerCliTest, MatroskaModuleThatCannotBeLoadedIsNamed) {
  writeFile(dir.file("movie.ts"), damagedTs());
  writeFile(dir.file("movie.vob"),
            joinPieces(programStreamSectors({{0x80, trackA, 48000, 25200}})));
  const fs::path bin = dir.file("bin");
  fs::create_directories(bin);
  fs::copy_file(cliPath(), bin / "tolvane-cli");
  const std::string beside = (bin / "tolvane-matroska.so").string();
  // The installed folder, bin/../lib/..., taken as the program's folder's neighbour.
  const std::string installed = dir.file("lib") + "/";
  struct Case {
    const char* name;
    bool garbageBeside;
    std::vector<std::string> args;
    std::string err;  // a part of standard error
  };
  const std::string ts = dir.file("movie.ts");
  const Case cases[] = {
      {"Missing", false, {ts, dir.file("x.mkv")}, "Cannot load the Matroska writer " + installed},
      {"MissingRemux", false, {"--remux", dir.file("movie.vob")}, "writer " + installed},
      {"MissingStreams", false, {"--list-tracks", ts}, "writer " + installed},
      {"NotAModule",
       true,
       {ts, dir.file("x.mkv")},
       "Cannot load the Matroska writer " + beside + ": "},
  };
  const char* previous = std::getenv("TOLVANE_CLI");
  const std::string restore = previous != nullptr ? previous : "";
  setenv("TOLVANE_CLI", (bin / "tolvane-cli").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(beside);
    if (c.garbageBeside) writeFile(beside, Bytes(64, 0x55));
    const CliResult r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tolvane-matroska.so: "), std::string::npos) << r.err;
    if (c.args.front() == "--list-tracks") {
      EXPECT_EQ(r.outLines().size(), 2u) << r.out;
      EXPECT_EQ(r.out.find("Streams:"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  if (previous != nullptr)
    setenv("TOLVANE_CLI", restore.c_str(), 1);
  else
    unsetenv("TOLVANE_CLI");
  for (const char* name : {"x.mkv", "movie_fix.mkv", "movie_fix.ac3"})
    EXPECT_FALSE(fs::exists(dir.file(name))) << name;
}
#else
TEST_F(ContainerCliTest, MkvTargetWithoutMatroskaIsAUsageError) {
  writeFile(dir.file("movie.ts"), damagedTs());
  const CliResult r = run({dir.file("movie.ts"), dir.file("x.mkv")});
  EXPECT_EQ(r.exitStatus, 64);
  EXPECT_NE(r.err.find("built without Matroska output"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("x.mkv")));
}
#endif

TEST_F(ContainerCliTest, ListTracksRefusesWhatItCannotList) {
  writeFile(dir.file("movie.ac3"), concat(trackA));
  writeFile(dir.file("movie.ts"), joinPieces(packets));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--list-tracks", dir.file("movie.ac3")},
       1,
       dir.file("movie.ac3") + ": Not a program or transport stream"},
      {{"--list-tracks", dir.file("none.ts")}, 1, dir.file("none.ts") + ": Source file does not"},
      {{"--list-tracks", dir.file("movie.ts"), dir.file("x.ac3")}, 64, "takes one SOURCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliResult r = runCli(c.args);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ContainerCliTest, EachTrackIsRepairedIntoARawStreamNamedAfterTheContainer) {
  writeFile(dir.file("movie.ts"), damagedTs());
  struct Case {
    std::vector<std::string> options;
    Bytes target;
  };
  const Case cases[] = {
      {{}, repaired(trackA, {10})},
      {{"--track", "1"}, repaired(trackA, {10})},
      {{"--track", "2"}, repaired(trackB, {20})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "first AC-3 track" : c.options[1]);
    fs::remove(dir.file("movie_fix.ac3"));
    std::vector<std::string> args = c.options;
    args.push_back(dir.file("movie.ts"));
    const CliResult r = run(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(readFile(dir.file("movie_fix.ac3")) == c.target);
    EXPECT_FALSE(fs::exists(dir.file("movie_fix.ts")));
  }
}

TEST_F(ContainerCliTest, ATrackThatCannotBeRepairedWritesNothing) {
  writeFile(dir.file("movie.ts"), damagedTs());
  writeFile(dir.file("movie.ac3"), concat(trackA));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--track", "3", dir.file("movie.ts")},
       dir.file("movie.ts") + ": No track 3 (the source has 2 audio tracks)"},
      {{"--track", "2", dir.file("movie.ac3")},
       dir.file("movie.ac3") + ": Only a program or transport stream has tracks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const CliResult r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("movie_fix.ac3")));
  }
  EXPECT_EQ(run({"--track", "0", dir.file("movie.ts")}).exitStatus, 64);
}

TEST_F(ContainerCliTest, RawReadsAContainerAsTheBytesItIs) {
  writeFile(dir.file("movie.ts"), damagedTs());
  const CliResult r = run({"--raw", "--precise", dir.file("movie.ts")});
  // Read as a raw stream, a packet header every 188 bytes leaves no frame whole: the precise
  // detection finds none, and nothing names a track or takes the track's name.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.outLines(), std::vector<std::string>{"Error: wrong framelength: 0 bytes"});
  EXPECT_FALSE(fs::exists(dir.file("movie_fix.ac3")));
  EXPECT_FALSE(fs::exists(dir.file("movie_fix.ts")));
}

TEST_F(ContainerCliTest, TheReportNamesTheTrackAndPlacesStretchesOnItsClock) {
  // Three whole PES packets of track A lost, and later the first packet of another: the
  // second stretch sits after the first's three frames, not after one.
  std::vector<Piece> kept;
  for (const Piece& p : packets) {
    if (p.track == 0 && (p.pes == 5 || p.pes == 6 || p.pes == 7)) continue;
    if (p.track == 0 && p.pes == 20 && p.unitStart) continue;
    kept.push_back(p);
  }
  writeFile(dir.file("movie.ts"), joinPieces(kept));
  const std::string report = dir.file("r.json");
  const CliResult r = run({"--report", report, dir.file("movie.ts")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(readFile(dir.file("movie_fix.ac3")) == repaired(trackA, {5, 6, 7, 20}));
  const json s = readJson(report)["sources"][0];
  EXPECT_EQ(s["kind"], "TS");
  EXPECT_EQ(s["track"], json::parse(R"({"number": 1, "place": "PID 0x0100", "pid": 256,
      "program": 1, "stream_id": null, "substream": null, "first_pts": 126000,
      "first_video_pts": null, "starts_after_video_ms": null})"));
  ASSERT_EQ(s["stretches"].size(), 2u);
  const json& lost = s["stretches"][0];
  EXPECT_EQ(lost["first_frame"], 6);
  EXPECT_EQ(lost["reason"], "lost");
  EXPECT_EQ(lost["frames_written"], 3);
  EXPECT_EQ(lost["counted_by"], "timestamps");
  EXPECT_EQ(lost["start"]["time"], "00:00:00.160");  // five frames of 32 ms
  EXPECT_EQ(lost["end"]["time"], "00:00:00.256");
  const json& broken = s["stretches"][1];
  EXPECT_EQ(broken["first_frame"], 21);
  EXPECT_EQ(broken["counted_by"], "timestamps");
  EXPECT_EQ(broken["start"]["time"], "00:00:00.640");
  EXPECT_EQ(s["totals"]["frames_added"], 2);                   // the log's "Added frames"
  EXPECT_EQ(s["totals"]["duration"]["time"], "00:00:01.280");  // 40 frames
  EXPECT_EQ(readJson(report)["options"]["track"], nullptr);

  const std::string command = "python3 '" + sourceDir() + "/tests/cli/validate_report.py' '" +
                              sourceDir() + "/docs/report.schema.json' '" + report + "' 2>&1";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "python3-jsonschema is not installed";
  EXPECT_EQ(status, 0);
}

TEST_F(ContainerCliTest, ABatchFindsContainersAndNamesTheirTracks) {
  const fs::path in = dir.file("in");
  fs::create_directories(in / "a");
  fs::create_directories(in / "b");
  // A transport stream beside a raw stream of the same name, a DVD VOB elsewhere, a program
  // stream with no AC-3 track, and a text file.
  writeFile(in / "a" / "movie.ts", damagedTs());
  Frames rawDamaged = trackA;
  rawDamaged[10] = Bytes(700, 0);
  writeFile(in / "a" / "movie.ac3", concat(rawDamaged));
  PsTrack vobTrack;
  vobTrack.frames = trackB;
  const std::vector<Piece> sectors = programStreamSectors({vobTrack});
  std::vector<Piece> keptSectors;
  for (std::size_t i = 0; i < sectors.size(); ++i)
    if (i != 8) keptSectors.push_back(sectors[i]);
  writeFile(in / "b" / "disc.vob", joinPieces(keptSectors));
  PsTrack lpcm;
  lpcm.substream = 0xA0;
  lpcm.frames = {Bytes(4000, 0x11), Bytes(4000, 0x22)};
  writeFile(in / "b" / "music.vob", joinPieces(programStreamSectors({lpcm})));
  writeFile(in / "b" / "notes.txt", Bytes(5000, 'x'));

  const std::string report = dir.file("r.json");
  const CliResult r =
      run({"--out-dir", dir.file("out"), "--jobs", "2", "--report", report, in.string()});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  std::set<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("out")))
    made.insert(fs::relative(e.path(), dir.file("out")).string());
  EXPECT_EQ(made, (std::set<std::string>{"movie_fix.ac3", "movie_ts_fix.ac3", "disc_fix.ac3"}));
  EXPECT_TRUE(readFile(fs::path(dir.file("out")) / "movie_ts_fix.ac3") == repaired(trackA, {10}));
  EXPECT_NE(r.out.find("Not AC-3, left alone: 2 files"), std::string::npos) << r.out;
  std::map<std::string, std::string> kinds;
  const json doc = readJson(report);
  for (const json& s : doc["sources"])
    kinds[fs::path(s["path"].get<std::string>()).filename().string()] = s["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"movie.ac3", "raw"}, {"movie.ts", "TS"}, {"disc.vob", "PS"}}));
}

TEST_F(ContainerCliTest, ABatchRunsEachSourceWithTheTrackAskedFor) {
  writeFile(dir.file("one.ts"), damagedTs());
  writeFile(dir.file("two.m2t"), damagedTs());
  const CliResult r =
      run({"--out-dir", dir.file("out"), "--track", "2", dir.file("one.ts"), dir.file("two.m2t")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const char* name : {"one_fix.ac3", "two_fix.ac3"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(readFile(fs::path(dir.file("out")) / name) == repaired(trackB, {20}));
  }
}

// --track all writes each track into a raw stream of its own, named after TARGET (or the
// proposed name) and the track's number, in one run whose report gives each track its entry.
TEST_F(ContainerCliTest, TrackAllWritesEachTrackIntoItsOwnNumberedFile) {
  writeFile(dir.file("movie.ts"), damagedTs());
  struct Case {
    const char* name;
    std::vector<std::string> targets;  // none: the proposed name
    std::string one, two;
  };
  const Case cases[] = {
      {"proposed", {}, "movie_fix.1.ac3", "movie_fix.2.ac3"},
      {"given", {dir.file("out.ac3")}, "out.1.ac3", "out.2.ac3"},
      {"given without extension", {dir.file("out")}, "out.1.ac3", "out.2.ac3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--track", "all", "--report", dir.file("r.json"),
                                     dir.file("movie.ts")};
    args.insert(args.end(), c.targets.begin(), c.targets.end());
    const CliResult r = run(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(readFile(dir.file(c.one)) == repaired(trackA, {10}));
    EXPECT_TRUE(readFile(dir.file(c.two)) == repaired(trackB, {20}));
    const json report = readJson(dir.file("r.json"));
    EXPECT_EQ(report["options"]["track"], "all");
    ASSERT_EQ(report["sources"].size(), 2u);
    for (int t = 0; t < 2; ++t) {
      const json& e = report["sources"][static_cast<std::size_t>(t)];
      EXPECT_EQ(e["track"]["number"], t + 1);
      EXPECT_EQ(e["target"], dir.file(t == 0 ? c.one : c.two));
      EXPECT_EQ(e["outcome"], "finished");
      EXPECT_EQ(e["stretches"].size(), 1u);
      EXPECT_EQ(e["log"][0].get<std::string>().rfind("Track: " + std::to_string(t + 1), 0), 0u);
      EXPECT_EQ(e["log"].back(), "Finished.");
    }
    for (const char* name : {"movie_fix.ac3", "out.ac3", "out"})
      EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    for (const std::string& name : {c.one, c.two}) fs::remove(dir.file(name));
  }
  const CliResult r =
      runCli({"--track", "all", "--report", dir.file("r.json"), dir.file("movie.ts")});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string command = "python3 '" + sourceDir() + "/tests/cli/validate_report.py' '" +
                              sourceDir() + "/docs/report.schema.json' '" + dir.file("r.json") +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "python3-jsonschema is not installed";
  EXPECT_EQ(status, 0);
}

TEST_F(ContainerCliTest, TrackAllNamesThatClashOrCannotBeWrittenAreUsageErrors) {
  writeFile(dir.file("movie.ts"), damagedTs());
  writeFile(dir.file("movie.vob"),
            joinPieces(programStreamSectors({{0x80, trackA, 48000, 25200}})));
  const std::string ts = dir.file("movie.ts");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {"the log is a track's target",
       {"--track", "all", "--log", dir.file("out.2.ac3"), ts, dir.file("out.ac3")},
       "--track all names track 2's target " + dir.file("out.2.ac3") + ", which is " +
           dir.file("out.2.ac3")},
      {"the report is a track's target",
       {"--track", "all", "--report", dir.file("movie_fix.1.ac3"), ts},
       "names track 1's target"},
      {"a recording that does not fit the source",
       {"--track", "all", dir.file("movie.vob"), dir.file("x.ts")},
       "is a program stream: TARGET " + dir.file("x.ts") + " is a transport stream"},
      {"not a number", {"--track", "two", ts}, "--track"},
      {"zero", {"--track", "0", ts}, "--track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = run(c.args);
    EXPECT_EQ(r.exitStatus, 64);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const char* name :
       {"out.1.ac3", "out.2.ac3", "movie_fix.1.ac3", "movie_fix.2.ac3", "x.ts", "movie_fix.ts"})
    EXPECT_FALSE(fs::exists(dir.file(name))) << name;
  // The source itself as a track's target: a link named as track 1's target leads to it.
  fs::create_symlink(ts, dir.file("t.1.ac3"));
  const CliResult r = run({"--track", "all", ts, dir.file("t.ac3")});
  EXPECT_EQ(r.exitStatus, 64);
  EXPECT_NE(r.err.find("which is " + ts), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(ts) == damagedTs());
}

// Three tracks: the two of the fixture with their losses, and a third without any.
Bytes threeTracksTs(const Frames& a, const Frames& b, const Frames& c) {
  std::vector<TsTrack> tracks(3);
  const Frames* frames[] = {&a, &b, &c};
  for (int t = 0; t < 3; ++t) {
    tracks[static_cast<std::size_t>(t)].pid = 0x100 + t;
    tracks[static_cast<std::size_t>(t)].frames = *frames[t];
  }
  std::vector<Piece> kept;
  for (const Piece& p : transportStreamPackets(tracks))
    if (!(p.unitStart && ((p.track == 0 && p.pes == 10) || (p.track == 1 && p.pes == 20))))
      kept.push_back(p);
  return joinPieces(kept);
}

// --track all --map MAP: each track's map, MAP with the track's number before its extension,
// is byte for byte the map its own --track N --map run writes, into raw targets or into one
// recording; a track with nothing to repair has its map as its own run has.
TEST_F(ContainerCliTest, TrackAllWritesEachTracksMapAsItsOwnRunDoes) {
  writeFile(dir.file("movie.ts"), threeTracksTs(trackA, trackB, frames(9000)));
  struct Case {
    const char* name;
    std::string target;  // empty: the proposed raw targets
    std::string single;  // the target of each track's own run
  };
  std::vector<Case> cases = {
      {"raw targets", "", "one.ac3"},
      {"a transport stream", "x.ts", "one.ts"},
  };
#ifdef TOLVANE_MATROSKA
  cases.push_back({"Matroska", "x.mkv", "one.mkv"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--track", "all", "--map", dir.file("m.svg"),
                                     dir.file("movie.ts")};
    if (!c.target.empty()) args.push_back(dir.file(c.target));
    const CliResult all = run(args);
    ASSERT_EQ(all.exitStatus, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_FALSE(fs::exists(dir.file("m.svg"))) << "MAP itself is no track's map";
    for (int t = 1; t <= 3; ++t) {
      SCOPED_TRACE("track " + std::to_string(t));
      const CliResult alone = run({"--track", std::to_string(t), "--map", dir.file("one.svg"),
                                   dir.file("movie.ts"), dir.file(c.single)});
      ASSERT_EQ(alone.exitStatus, 0) << alone.err;
      const std::string mine = dir.file("m." + std::to_string(t) + ".svg");
      ASSERT_TRUE(fs::exists(mine));
      EXPECT_TRUE(readFile(mine) == readFile(dir.file("one.svg")))
          << "the track's map differs from its own run's";
      for (const char* name : {"one.svg", c.single.c_str()}) fs::remove(dir.file(name));
    }
    // Each pictures its own track's loss.
    EXPECT_FALSE(readFile(dir.file("m.1.svg")) == readFile(dir.file("m.2.svg")));
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "lib" && e.path().filename() != "movie.ts") fs::remove(e.path());
  }
}

// Each track's map is checked as a single run's map is, against the source, every target,
// the log, the report and the other tracks' maps: refused before the run, with the same words.
TEST_F(ContainerCliTest, TrackAllRefusesATrackMapOverAnyOtherFile) {
  const std::string ts = dir.file("movie.ts");
  writeFile(ts, damagedTs());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string m = dir.file("m.svg");
  std::vector<Case> cases = {
      {"a track's raw target",
       [] {},
       {"--map", dir.file("out.ac3"), ts, dir.file("out.ac3")},
       "Map file is the target file. Choose another map file"},
      {"the source",
       [&] { fs::create_symlink(ts, dir.file("m.2.svg")); },
       {"--map", m, ts},
       "Map file is the source file. Choose another map file"},
      {"the recording",
       [&] {
         writeFile(dir.file("x.ts"), Bytes{1});
         fs::create_symlink(dir.file("x.ts"), dir.file("m.1.svg"));
       },
       {"--yes", "--map", m, ts, dir.file("x.ts")},
       "Map file is the target file. Choose another map file"},
      {"the log",
       [] {},
       {"--log", dir.file("m.1.svg"), "--map", m, ts},
       "Map file is the log file. Choose another map file"},
      {"the report",
       [] {},
       {"--report", dir.file("m.2.svg"), "--map", m, ts},
       "Map file is the report file. Choose another map file"},
      {"another track's map",
       [&] {
         writeFile(dir.file("m.1.svg"), Bytes{2});
         fs::create_symlink(dir.file("m.1.svg"), dir.file("m.2.svg"));
       },
       {"--map", m, ts},
       "Map file is another track's map file. Choose another map file"},
      {"a folder",
       [&] { fs::create_directory(dir.file("m.2.svg")); },
       {"--map", m, ts},
       dir.file("m.2.svg") + ": Map file is a folder. Choose a file to write"},
  };
#ifdef TOLVANE_MATROSKA
  cases.push_back({"the Matroska recording",
                   [&] {
                     writeFile(dir.file("x.mkv"), Bytes{1});
                     fs::create_symlink(dir.file("x.mkv"), dir.file("m.2.svg"));
                   },
                   {"--yes", "--map", m, ts, dir.file("x.mkv")},
                   "Map file is the target file. Choose another map file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::vector<std::string> args = {"--track", "all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "tolvane-cli: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "lib" && name != "movie.ts" && name != "x.ts" && name != "x.mkv" &&
          name != "m.1.svg" && name != "m.2.svg")
        left.insert(name);
      else if (name != "lib" && name != "movie.ts")
        fs::remove_all(e.path());
    }
    EXPECT_EQ(left, std::set<std::string>{}) << "the refused run wrote something";
  }
  EXPECT_TRUE(readFile(ts) == damagedTs());
}

// The packets of a 188-byte transport stream on pid.
std::vector<Bytes> packetsOn(const Bytes& ts, int pid) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188)
    if ((((ts[at + 1] & 0x1F) << 8) | ts[at + 2]) == pid)
      out.emplace_back(ts.begin() + static_cast<std::ptrdiff_t>(at),
                       ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
  return out;
}

// --track all with a recording for TARGET (or --remux) writes every track into that one file,
// each track with its own entry in the report, as the run into raw tracks gives it.
TEST_F(ContainerCliTest, TrackAllWritesEveryTrackIntoTheOneRecording) {
  writeFile(dir.file("movie.ts"), damagedTs());
  std::vector<Piece> sectors =
      programStreamSectors({{0x80, trackA, 48000, 25200}, {0x81, trackB, 48000, 25200}});
  // A sector of each track (they take turns, the first after the system's).
  sectors.erase(sectors.begin() + 7);
  sectors.erase(sectors.begin() + 6);
  writeFile(dir.file("disc.vob"), joinPieces(sectors));
  // Each track's packets as the run of that track alone into a transport stream writes them.
  std::vector<std::vector<Bytes>> alone;
  for (const char* track : {"1", "2"}) {
    ASSERT_EQ(run({"--track", track, dir.file("movie.ts"), dir.file("one.ts")}).exitStatus, 0);
    alone.push_back(packetsOn(readFile(dir.file("one.ts")), 0x100 + (track[0] - '1')));
    fs::remove(dir.file("one.ts"));
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string target;
  };
  std::vector<Case> cases = {
      {"a transport stream", {dir.file("movie.ts"), dir.file("x.ts")}, "x.ts"},
      {"--remux of a transport stream", {"--remux", dir.file("movie.ts")}, "movie_fix.ts"},
  };
#ifdef TOLVANE_MATROSKA
  cases.push_back({"Matroska", {dir.file("movie.ts"), dir.file("x.mkv")}, "x.mkv"});
  cases.push_back(
      {"--remux of a program stream", {"--remux", dir.file("disc.vob")}, "disc_fix.mkv"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--track", "all", "--report", dir.file("r.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = run(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const Bytes written = readFile(dir.file(c.target));
    if (c.target.ends_with(".ts")) {
      EXPECT_TRUE(packetsOn(written, 0x100) == alone[0]);
      EXPECT_TRUE(packetsOn(written, 0x101) == alone[1]);
    } else {
      ASSERT_GE(written.size(), 4u);
      EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x1A, 0x45, 0xDF, 0xA3}));
    }
    const json report = readJson(dir.file("r.json"));
    ASSERT_EQ(report["sources"].size(), 2u);
    for (int t = 0; t < 2; ++t) {
      const json& e = report["sources"][static_cast<std::size_t>(t)];
      EXPECT_EQ(e["track"]["number"], t + 1);
      EXPECT_EQ(e["target"], dir.file(c.target));
      EXPECT_EQ(e["outcome"], "finished");
      EXPECT_EQ(e["stretches"].size(), 1u);
      EXPECT_EQ(e["log"].back(), "Finished.");
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"lib", "movie.ts", "disc.vob", "r.json", c.target}));
    fs::remove(dir.file(c.target));
  }
}

// With --map-each, each track's map too.
TEST_F(ContainerCliTest, ABatchWithTrackAllReportsEveryTrackOfEverySource) {
  writeFile(dir.file("one.ts"), damagedTs());
  const CliResult r = run({"--out-dir", dir.file("out"), "--track", "all", "--map-each", "--report",
                           dir.file("r.json"), dir.file("one.ts")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(readFile(fs::path(dir.file("out")) / "one_fix.1.ac3") == repaired(trackA, {10}));
  EXPECT_TRUE(readFile(fs::path(dir.file("out")) / "one_fix.2.ac3") == repaired(trackB, {20}));
  // Each track's map beside its target, as the single run on every track names them.
  for (const char* map : {"one_fix.1.svg", "one_fix.2.svg"})
    EXPECT_TRUE(fs::exists(fs::path(dir.file("out")) / map)) << map;
  EXPECT_FALSE(fs::exists(fs::path(dir.file("out")) / "one_fix.svg"));
  const json report = readJson(dir.file("r.json"));
  ASSERT_EQ(report["sources"].size(), 2u);
  EXPECT_EQ(report["sources"][1]["track"]["number"], 2);
}

}  // namespace
}  // namespace tolvane::test
