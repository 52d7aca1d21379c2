// The hint after a run under the default rules on an E-AC-3 stream: the run's own log and exit
// status stay as those rules make them, and one line on standard error tells the user what
// the stream is and which rules repair it.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_runner.h"
#include "tests/support/ac3_builder.h"
#include "tests/support/eac3_builder.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

Bytes eac3Stream(int slots) {
  Bytes out;
  for (int n = 0; n < slots; ++n) {
    const Bytes f = makeEac3Frame(eac3Fields(0, 3, 7, 1), 2560, static_cast<std::uint32_t>(n));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes ac3Stream(int frames) {
  Bytes out;
  for (int n = 0; n < frames; ++n) {
    const Bytes f = makeFrame(fields(0, 30, 7, 1), static_cast<std::uint32_t>(n));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

struct HintCase {
  const char* name;
  Bytes source;  // empty: no source file
  std::vector<std::string> options;
  bool hint;
};

void PrintTo(const HintCase& c, std::ostream* out) { *out << c.name; }

class CliEac3HintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(CliEac3HintTest, FollowsTheDefaultRunOnlyForEac3) {
  const HintCase& c = GetParam();
  TempDir dir;
  const std::string source = dir.file("show.eac3");
  if (!c.source.empty()) {
    Bytes damaged = c.source;
    damaged[damaged.size() / 2] ^= 0xFF;
    writeFile(source, damaged);
  }
  std::vector<std::string> args = c.options;
  args.push_back(source);
  args.push_back(dir.file("show_fix.eac3"));
  const CliResult r = runCli(args, inFolder(dir.path().string()));

  const std::string hint =
      "tolvane-cli: " + source + " looks like E-AC-3; repair it with --precise\n";
  const bool endsWithHint = r.err.size() >= hint.size() &&
                            r.err.compare(r.err.size() - hint.size(), hint.size(), hint) == 0;
  EXPECT_EQ(endsWithHint, c.hint) << r.err;
  // The default rules read no rate in E-AC-3: a silence file they looked for would be in a
  // folder that no library has.
  EXPECT_EQ(r.err.find("/silence/0/"), std::string::npos) << r.err;
  if (c.hint && c.options.empty()) {
    EXPECT_EQ(r.err, "tolvane-cli: " + source + ": Couldn't load silence file\n" + hint);
  }
  if (c.hint) {
    // Said once, after everything the run said; the log is the default rules' own.
    EXPECT_EQ(r.err.find(hint), r.err.size() - hint.size());
    EXPECT_NE(r.out.find("Framelength: "), std::string::npos);
  }
}

const HintCase kHintCases[] = {
    {"Eac3", eac3Stream(40), {}, true},
    {"Eac3PreviousMode", eac3Stream(40), {"--mode", "previous"}, true},
    {"Eac3Precise", eac3Stream(40), {"--precise"}, false},
    {"Ac3", ac3Stream(40), {}, false},
    {"Missing", {}, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, CliEac3HintTest, ::testing::ValuesIn(kHintCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::test
