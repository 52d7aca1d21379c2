// File names in the notices on standard error: a name with a newline or another control
// character is quoted, so that each notice stays one line, and an ordinary name is shown
// as it was given.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/quoted_name.h"
#include "tests/cli/cli_runner.h"
#include "tests/support/stream_builder.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

struct QuoteCase {
  const char* name;
  std::string given;
  std::string shown;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

const QuoteCase kQuoteCases[] = {
    {"Plain", "rips/movie.ac3", "rips/movie.ac3"},
    {"SpacesAndQuotesNeedNoQuoting", "my 'best' take.ac3", "my 'best' take.ac3"},
    {"Newline", "a\nb.ac3", "'a'$'\\n''b.ac3'"},
    {"LeadingControls", "\t\x01x", "$'\\t\\001''x'"},
    {"QuoteBesideAControl", "it's\n", "'it'\\''s'$'\\n'"},
    {"Delete", "x\x7f", "'x'$'\\177'"},
    {"CarriageReturnAndEscape", "a\r\x1b[2J", "'a'$'\\r\\033''[2J'"},
};

class QuotedNameTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedNameTest, QuotedOnlyWhenItHoldsAControlCharacter) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(cli::quotedName(c.given), c.shown);
  // Within a notice, every occurrence is quoted and the rest of the text is kept.
  EXPECT_EQ(cli::withQuotedNames("Cannot create file " + c.given + " or " + c.given, {c.given}),
            "Cannot create file " + c.shown + " or " + c.shown);
}

INSTANTIATE_TEST_SUITE_P(Names, QuotedNameTest, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuotedNameTest, ControlsOutsideNamesAreEscaped) {
  EXPECT_EQ(cli::withEscapedControls("one\ntwo\tthree\x1b"), "one\\ntwo\\tthree\\033");
  EXPECT_EQ(cli::withEscapedControls("plain text"), "plain text");
}

// End to end: each kind of notice that carries a name.
struct NoticeCase {
  const char* name;
  // Makes the files in dir and returns the arguments.
  std::vector<std::string> (*prepare)(const fs::path& dir);
  int exitStatus;
  std::string err;  // $DIR stands for the folder
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNewlineName = "a\nb.ac3";

const NoticeCase kNoticeCases[] = {
    {"MissingSource",
     [](const fs::path& dir) {
       return std::vector<std::string>{(dir / kNewlineName).string(), (dir / "out.ac3").string()};
     },
     1, "tolvane-cli: '$DIR/a'$'\\n''b.ac3': Source file does not exist\n"},
    {"FailureOfTheSource",
     [](const fs::path& dir) {
       writeFile(dir / kNewlineName, {});
       return std::vector<std::string>{(dir / kNewlineName).string(), (dir / "out.ac3").string()};
     },
     2, "tolvane-cli: '$DIR/a'$'\\n''b.ac3': Read beyond end of file.\n"},
    {"LogThatCannotBeCreated",
     [](const fs::path& dir) {
       writeFile(dir / "movie.ac3",
                 Stream().frames(20, 1536).cutFrame(1536, 1056).frames(20, 1536).data());
       fs::create_directories(dir / "silence" / "48000");
       writeFile(dir / "silence" / "48000" / "sil384.dat", makeFrame(1536, 0x1C, 1));
       return std::vector<std::string>{"--library",
                                       dir.string(),
                                       "--log",
                                       (dir / "no\n" / "x.log").string(),
                                       (dir / "movie.ac3").string(),
                                       (dir / "out.ac3").string()};
     },
     2, "tolvane-cli: Cannot create file '$DIR/no'$'\\n''/x.log'.\n"},
    {"TargetNamesAFolder",
     [](const fs::path& dir) {
       return std::vector<std::string>{(dir / "movie.ac3").string(), (dir / "new\ndir/").string()};
     },
     64, "tolvane-cli: '$DIR/new'$'\\n''dir/': TARGET names a folder; give the file to write\n"},
    {"MapThatCannotBeWritten",
     [](const fs::path& dir) {
       writeFile(dir / "movie.ac3",
                 Stream().frames(20, 1536).cutFrame(1536, 1056).frames(20, 1536).data());
       return std::vector<std::string>{"--mode",
                                       "previous",
                                       "--map",
                                       (dir / "no\n" / "x.svg").string(),
                                       (dir / "movie.ac3").string(),
                                       (dir / "out.ac3").string()};
     },
     2, "tolvane-cli: '$DIR/no'$'\\n''/x.svg': File not found.\n"},
    // A batch passes on its run's notice, which names the source already, quoted.
    {"MissingSourceInABatch",
     [](const fs::path& dir) {
       return std::vector<std::string>{"--out-dir", (dir / "out").string(),
                                       (dir / kNewlineName).string()};
     },
     1, "tolvane-cli: '$DIR/a'$'\\n''b.ac3': Source file does not exist\n"},
};

class NoticeNameTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NoticeNameTest, NoticeStaysOneLine) {
  const NoticeCase& c = GetParam();
  TempDir dir;
  const CliResult r = runCli(c.prepare(dir.path()));
  std::string err = c.err;
  err.replace(err.find("$DIR"), 4, dir.path().string());
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  // A usage error adds the usage after its one line.
  EXPECT_EQ(c.exitStatus == 64 ? r.err.substr(0, r.err.find('\n') + 1) : r.err, err);
}

INSTANTIATE_TEST_SUITE_P(Notices, NoticeNameTest, ::testing::ValuesIn(kNoticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::test
