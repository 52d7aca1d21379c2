// Byte file layer: codes and messages of its failures, reads at and past the end,
// buffered writes that must not fail silently, and the same-file test.
#include "engine/io/byte_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/io/io_error.h"
#include "tests/support/engine_harness.h"
#include "tests/support/io_error_code.h"
#include "tests/support/prerequisite.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
using test::ioErrorCodeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Byte i is (i*7 + i/251) & 0xFF, so neighbouring bytes differ and the i/251 term shifts the
// pattern as the offset grows. For example, byte 1 is 7 and byte 251 is 1758 & 0xFF = 222, so a
// read from a wrong offset shows up as a mismatch.
Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return b;
}

// One expected pairing: a numeric I/O error code and the exact text that both ioErrorMessage and
// IoError::what must give for it.
struct MessageCase {
  int code;
  const char* message;
};

// GoogleTest calls this to print a parameter in failure output, so a failing case is named by its
// code alone.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << "code " << c.code; }

class IoErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

// The same code goes through both paths, so the plain message lookup and the thrown IoError can
// never disagree on text or code.
TEST_P(IoErrorMessageTest, CodeGivesItsMessage) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(ioErrorMessage(c.code), c.message);
  const IoError e = makeIoError(c.code);
  EXPECT_EQ(e.code(), c.code);
  EXPECT_STREQ(e.what(), c.message);
}

// Codes 2 to 5, 100 and 101 have their own texts; every other code tried (1, 23, 102, 1234)
// expects "I/O error " followed by the number. Each case is named after its code, for example
// Code23.
INSTANTIATE_TEST_SUITE_P(
    Codes, IoErrorMessageTest,
    ::testing::Values(MessageCase{2, "File not found"}, MessageCase{3, "Invalid filename"},
                      MessageCase{4, "Too many open files"}, MessageCase{5, "File access denied"},
                      MessageCase{100, "Read beyond end of file"}, MessageCase{101, "Disk full"},
                      MessageCase{1, "I/O error 1"}, MessageCase{23, "I/O error 23"},
                      MessageCase{102, "I/O error 102"}, MessageCase{1234, "I/O error 1234"}),
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });

struct NoticeCase {
  const char* name;
  const char* message;
  const char* notice;
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class FailureNoticeTextTest : public ::testing::TestWithParam<NoticeCase> {};

// A full stop is added only when the last character sorts after '.' in ASCII. Letters, digits and
// '/' do; '!' and '-' sort before it, and "Done." ends in '.' itself. So "Stop!" stays as it is,
// while "/tmp/x/" gains a stop. An empty message stays empty.
TEST_P(FailureNoticeTextTest, AppendsAFullStopOnlyAfterCharactersSortingAfterIt) {
  EXPECT_EQ(failureNoticeText(GetParam().message), GetParam().notice);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FailureNoticeTextTest,
    ::testing::Values(
        NoticeCase{"Letter", "File not found", "File not found."},
        NoticeCase{"Digit", "I/O error 23", "I/O error 23."}, NoticeCase{"Empty", "", ""},
        NoticeCase{"AlreadyFullStop", "Done.", "Done."},
        NoticeCase{"Exclamation", "Stop!", "Stop!"}, NoticeCase{"Hyphen", "a-", "a-"},
        NoticeCase{"Slash", "Cannot create file /tmp/x/", "Cannot create file /tmp/x/."},
        NoticeCase{"LogPath", "Cannot create file /tmp/a.log", "Cannot create file /tmp/a.log."}),
    [](const auto& info) { return info.param.name; });

TEST(CodeFromErrnoTest, MapsTheCommonFailures) {
  EXPECT_EQ(codeFromErrno(ENOENT), kFileNotFound);
  EXPECT_EQ(codeFromErrno(EACCES), kFileAccessDenied);
  EXPECT_EQ(codeFromErrno(ENAMETOOLONG), kInvalidFilename);
  EXPECT_EQ(codeFromErrno(EMFILE), kTooManyOpenFiles);
  EXPECT_EQ(codeFromErrno(ENOSPC), kDiskFull);
}

// Each test gets a fresh temporary folder, and make writes the given bytes to a file there and
// returns its path.
class ByteFileTest : public ::testing::Test {
 protected:
  std::string make(const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
  }
  TempDir dir;
};

// 70000 bytes let the seeks land on either side of 4096, at 65536, at the last byte and back at 0.
// Each read must return the byte at the new position and leave the position one past it.
TEST_F(ByteFileTest, ReadsBytesInOrderAndAfterSeeks) {
  const Bytes data = numbered(70000);
  ByteFile f = ByteFile::openForReading(make("a", data));
  EXPECT_EQ(f.size(), 70000);
  EXPECT_EQ(f.position(), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.readByte(), data[static_cast<std::size_t>(i)]);
  EXPECT_EQ(f.position(), 10);
  // Jumps far ahead, back to the start and into the middle, as the scan does.
  for (std::int64_t p : {69999, 0, 4096, 4095, 65536, 12345, 1}) {
    f.seek(p);
    EXPECT_EQ(f.readByte(), data[static_cast<std::size_t>(p)]) << "at " << p;
    EXPECT_EQ(f.position(), p + 1);
  }
  // The loop ends after reading byte 1, so the position is 2 and not at the end. Reading byte
  // 69999 brings the position to 70000, the size, which counts as the end.
  EXPECT_TRUE(f.atEnd() == false);
  f.seek(69999);
  f.readByte();
  EXPECT_TRUE(f.atEnd());
}

// A zero-length file is at the end before any read, and a single byte read throws IoError with
// kReadBeyondEnd and its fixed text.
TEST_F(ByteFileTest, EmptyFileIsAtEndAndAByteReadFailsWith100) {
  ByteFile f = ByteFile::openForReading(make("empty", {}));
  EXPECT_EQ(f.size(), 0);
  EXPECT_TRUE(f.atEnd());
  std::string message;
  EXPECT_EQ(ioErrorCodeOf([&] { f.readByte(); }, &message), kReadBeyondEnd);
  EXPECT_EQ(message, "Read beyond end of file");
}

// From 2000 only 1000 of the 1536 bytes asked for remain. readBlock returns no count, so a short
// read must throw rather than fill part of the buffer.
TEST_F(ByteFileTest, ShortUncountedReadFailsWith100) {
  ByteFile f = ByteFile::openForReading(make("a", numbered(3000)));
  f.seek(2000);
  Bytes buf(1536);
  std::string message;
  EXPECT_EQ(ioErrorCodeOf([&] { f.readBlock(buf.data(), 1536); }, &message), kReadBeyondEnd);
  EXPECT_EQ(message, "Read beyond end of file");
}

// 1464 + 1536 = 3000, exactly the size, so the whole read succeeds and leaves the position at the
// end.
TEST_F(ByteFileTest, WholeUncountedReadMovesThePosition) {
  const Bytes data = numbered(3000);
  ByteFile f = ByteFile::openForReading(make("a", data));
  f.seek(1464);
  Bytes buf(1536);
  f.readBlock(buf.data(), 1536);
  EXPECT_EQ(f.position(), 3000);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 1464));
}

// Straight from the system, in one go where the system gives that much: the bytes at the
// offset, larger than the read window, the position left alone.
TEST_F(ByteFileTest, ExactReadAtAnOffsetLeavesThePosition) {
  // Reading 2 MiB + 5 bytes from 300001 ends at 2397158, inside the 3 MiB file. The position set
  // to 17 before the read must still give data[17] after it.
  const Bytes data = numbered(3 << 20);
  ByteFile f = ByteFile::openForReading(make("a", data));
  f.seek(17);
  Bytes buf((2 << 20) + 5);
  f.readExactlyAt(buf.data(), static_cast<std::int64_t>(buf.size()), 300001);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 300001));
  EXPECT_EQ(f.position(), 17);
  EXPECT_EQ(f.readByte(), data[17]);
}

// 2000 + 1000 ends exactly at the size and succeeds; one byte more goes past the end and throws.
TEST_F(ByteFileTest, ExactReadPastTheEndFailsWith100) {
  ByteFile f = ByteFile::openForReading(make("a", numbered(3000)));
  Bytes buf(1536);
  f.readExactlyAt(buf.data(), 1000, 2000);
  std::string message;
  EXPECT_EQ(ioErrorCodeOf([&] { f.readExactlyAt(buf.data(), 1001, 2000); }, &message),
            kReadBeyondEnd);
  EXPECT_EQ(message, "Read beyond end of file");
}

// Seeking to or past the size is not an error, and position reports the place asked for, here 110.
// Both reads there throw, and seeking back to 99 makes the file readable again.
TEST_F(ByteFileTest, SeekToOrPastTheEndIsAllowedAndTheReadThereFails) {
  ByteFile f = ByteFile::openForReading(make("a", numbered(100)));
  f.seek(100);
  EXPECT_TRUE(f.atEnd());
  f.seek(110);
  EXPECT_TRUE(f.atEnd());
  EXPECT_EQ(f.position(), 110);
  EXPECT_EQ(ioErrorCodeOf([&] { f.readByte(); }), kReadBeyondEnd);
  Bytes buf(10);
  EXPECT_EQ(ioErrorCodeOf([&] { f.readBlock(buf.data(), 10); }), kReadBeyondEnd);
  f.seek(99);
  EXPECT_FALSE(f.atEnd());
  EXPECT_EQ(f.readByte(), numbered(100)[99]);
}

TEST_F(ByteFileTest, MissingFileFailsWith2) {
  std::string message;
  EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::openForReading(dir.file("nothing.ac3")); }, &message),
            kFileNotFound);
  EXPECT_EQ(message, "File not found");
}

TEST_F(ByteFileTest, EmptyPathNamesNoFile) {
  EXPECT_FALSE(fileExists(""));
  EXPECT_THROW(ByteFile::openForReading(""), IoError);
  EXPECT_THROW(ByteFile::createForWriting(""), IoError);
}

TEST_F(ByteFileTest, TooLongANameFailsWith3) {
  const std::string longName = dir.file(std::string(300, 'n') + ".ac3");
  EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::openForReading(longName); }), kInvalidFilename);
}

// A directory is not a file for fileExists, and opening it either way throws instead of returning
// a handle.
TEST_F(ByteFileTest, DirectoryIsNoFileAndCannotBeOpened) {
  EXPECT_FALSE(fileExists(dir.path().string()));
  EXPECT_THROW(ByteFile::openForReading(dir.path().string()), IoError);
  EXPECT_THROW(ByteFile::createForWriting(dir.path().string()), IoError);
}

// A zero-length file still exists, and a path below a missing folder answers false rather than
// throwing.
TEST_F(ByteFileTest, ExistsAnswersForFilesOnly) {
  EXPECT_TRUE(fileExists(make("a", {1})));
  EXPECT_TRUE(fileExists(make("empty", {})));
  EXPECT_FALSE(fileExists(dir.file("missing")));
  EXPECT_FALSE(fileExists(dir.file("missing/below")));
}

// Root is let through ordinary permission bits, so the denial comes from kernel files that
// refuse the access to everyone.
TEST_F(ByteFileTest, DeniedAccessFailsWith5) {
  const std::string writeOnly = "/sys/bus/pci/rescan";
  const std::string readOnly = "/sys/devices/system/cpu/online";
  // Without root, a file with all permission bits cleared is denied for both reading and creating.
  // The early return skips the sysfs checks, which only apply under root.
  if (geteuid() != 0) {
    const std::string locked = make("locked", {1, 2, 3});
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::openForReading(locked); }), kFileAccessDenied);
    EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::createForWriting(locked); }), kFileAccessDenied);
    return;
  }
  // Under root the sysfs files are needed; without them the prerequisite macro stops the test.
  REQUIRE_PREREQUISITE(fileExists(writeOnly) && fileExists(readOnly), "sysfs");
  std::string message;
  EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::openForReading(writeOnly); }, &message),
            kFileAccessDenied);
  EXPECT_EQ(message, "File access denied");
  EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::createForWriting(readOnly); }), kFileAccessDenied);
}

TEST_F(ByteFileTest, CreateInAMissingFolderFails) {
  EXPECT_THROW(ByteFile::createForWriting(dir.file("no/such/folder/t.ac3")), IoError);
}

// The file starts with 10000 bytes, so a size of 0 right after the create shows it was cut before
// any write.
TEST_F(ByteFileTest, CreateCutsAnExistingFileAndWritesInOrder) {
  const std::string path = make("t", numbered(10000));
  const Bytes data = numbered(3 * 1024 * 1024 + 17);
  {
    ByteFile f = ByteFile::createForWriting(path);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // Frame-sized pieces, as the writer hands them over, and one large piece.
    std::size_t done = 0;
    // The loop writes 1365 pieces of 1536 bytes (2096640 bytes, the most that fit in 2 MiB). The
    // remaining 1049105 of the 3145745 bytes then go in one call.
    while (done + 1536 <= 2 * 1024 * 1024) {
      f.writeBlock(data.data() + done, 1536);
      done += 1536;
    }
    f.writeBlock(data.data() + done, static_cast<std::int64_t>(data.size() - done));
    f.close();
  }
  EXPECT_EQ(readFile(path), data);
}

// The writer is destroyed without close, and the 5000 bytes must still reach the file.
TEST_F(ByteFileTest, AnAbandonedWriterStillLeavesWhatWasWritten) {
  const std::string path = dir.file("t");
  const Bytes data = numbered(5000);
  {
    ByteFile f = ByteFile::createForWriting(path);
    f.writeBlock(data.data(), 5000);
  }
  EXPECT_EQ(readFile(path), data);
}

TEST_F(ByteFileTest, ReadingNeverChangesTheFile) {
  const Bytes data = numbered(4000);
  const std::string path = make("a", data);
  {
    ByteFile f = ByteFile::openForReading(path);
    Bytes buf(4000);
    f.readBlock(buf.data(), 4000);
    EXPECT_TRUE(buf == data);
    f.close();
  }
  EXPECT_EQ(readFile(path), data);
}

// A full disk may show itself at the write, or only when the buffered bytes go out;
// either way it must surface as "Disk full".
TEST_F(ByteFileTest, FullDiskRaises101AtWriteOrClose) {
  REQUIRE_PREREQUISITE(std::filesystem::exists("/dev/full"), "/dev/full");
  // One small size and one of 8 MiB. For each, the code must be kDiskFull whether writeBlock or
  // close reports the failure.
  for (std::int64_t n : {std::int64_t{100}, std::int64_t{8} * 1024 * 1024}) {
    const Bytes data = numbered(static_cast<std::size_t>(n));
    std::string message;
    EXPECT_EQ(ioErrorCodeOf(
                  [&] {
                    ByteFile f = ByteFile::createForWriting("/dev/full");
                    f.writeBlock(data.data(), n);
                    f.close();
                  },
                  &message),
              kDiskFull)
        << n << " bytes";
    EXPECT_EQ(message, "Disk full");
  }
}

TEST_F(ByteFileTest, SameFileComparesFilesNotSpellings) {
  const std::string a = make("a.ac3", {1, 2, 3});
  const std::string b = make("b.ac3", {1, 2, 3});
  // The symbolic link and the hard link both reach a's file under other names, and sameFile must
  // treat them as that file.
  std::filesystem::create_symlink(a, dir.file("link.ac3"));
  std::filesystem::create_hard_link(a, dir.file("hard.ac3"));
  std::filesystem::create_directory(dir.file("sub"));

  EXPECT_TRUE(sameFile(a, a));
  EXPECT_TRUE(sameFile(a, dir.path().string() + "/./a.ac3"));
  EXPECT_TRUE(sameFile(a, dir.path().string() + "/sub/../a.ac3"));
  EXPECT_TRUE(sameFile(a, dir.file("link.ac3")));
  EXPECT_TRUE(sameFile(dir.file("link.ac3"), a));
  EXPECT_TRUE(sameFile(a, dir.file("hard.ac3")));
  // b holds the same three bytes as a, yet it is a different file.
  EXPECT_FALSE(sameFile(a, b));
  // Identical contents do not make two files one.
  EXPECT_FALSE(sameFile(b, dir.file("hard.ac3")));
  // A file not created yet is the same as another spelling of its own place only.
  EXPECT_TRUE(sameFile(dir.file("new.ac3"), dir.path().string() + "/./new.ac3"));
  EXPECT_FALSE(sameFile(dir.file("new.ac3"), a));
  EXPECT_FALSE(sameFile(dir.file("new.ac3"), dir.file("other.ac3")));
}

struct ErrnoCase {
  int err;
  int code;
};

// Every errno value the system may report must read as what it is: the mapped ones as their
// messages, every other one as "I/O error" with a code that no mapped message owns.
TEST(ErrnoMappingTest, MapsKnownErrorsAndKeepsTheRestApart) {
  // EROFS shares the access-denied code and EDQUOT shares the disk-full code with ENOSPC, so two
  // errno values can give one code.
  const ErrnoCase mapped[] = {{ENOENT, kFileNotFound},     {ENAMETOOLONG, kInvalidFilename},
                              {EMFILE, kTooManyOpenFiles}, {EACCES, kFileAccessDenied},
                              {EROFS, kFileAccessDenied},  {ENOSPC, kDiskFull},
                              {EDQUOT, kDiskFull},         {EBADF, kFileNotOpen},
                              {EIO, kDataError},           {ENXIO, kNotRegularFile}};
  for (const ErrnoCase& c : mapped) EXPECT_EQ(codeFromErrno(c.err), c.code) << c.err;
  // Unmapped errno values must not produce any of these codes. Their message must be "I/O error "
  // followed by kSystemErrorBase plus the errno.
  const int owned[] = {kFileNotFound,  kInvalidFilename, kTooManyOpenFiles, kFileAccessDenied,
                       kReadBeyondEnd, kDiskFull,        kFileNotOpen};
  for (int err : {EINTR, ENETDOWN, ENETUNREACH, ECONNABORTED, ESRCH, EPIPE}) {
    const int code = codeFromErrno(err);
    for (int taken : owned) EXPECT_NE(code, taken) << "errno " << err;
    EXPECT_EQ(ioErrorMessage(code), "I/O error " + std::to_string(kSystemErrorBase + err));
  }
}

TEST_F(ByteFileTest, DanglingLinksResolveToWhereTheyLead) {
  const std::string a = make("a.ac3", {1});
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink("not-yet.ac3", dir.file("dangling.ac3"));
  std::filesystem::create_symlink("../dangling.ac3", dir.file("sub/chain.ac3"));
  // The folder is made canonical because resolvePath returns fully resolved paths, and the
  // temporary folder itself may sit under a symbolic link.
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  // A link whose target does not exist still resolves to where it points. sub/chain.ac3 goes
  // through ../dangling.ac3 to the same place.
  EXPECT_EQ(resolvePath(dir.file("dangling.ac3")), folder + "/not-yet.ac3");
  EXPECT_EQ(resolvePath(dir.file("sub/chain.ac3")), folder + "/not-yet.ac3");
  // A path that does not exist has its '.' and 'sub/..' parts folded away, giving folder/sub/x.
  EXPECT_EQ(resolvePath(dir.file("sub/../sub/./x")), folder + "/sub/x");
  EXPECT_TRUE(sameFile(dir.file("sub/chain.ac3"), dir.file("not-yet.ac3")));
  EXPECT_FALSE(sameFile(dir.file("dangling.ac3"), a));
}

// Opening a FIFO for reading normally blocks until a writer appears. Both opens here must return
// kNotRegularFile instead, and probeFile reports the FIFO as Special.
TEST_F(ByteFileTest, SpecialFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::openForReading(fifo); }), kNotRegularFile);
  EXPECT_EQ(ioErrorCodeOf([&] { ByteFile::createForWriting(fifo); }), kNotRegularFile);
  EXPECT_EQ(probeFile(fifo), FileKind::Special);
  // /dev/null is reported as its own kind and, unlike the FIFO, can be created for writing,
  // written and closed without error.
  EXPECT_EQ(probeFile("/dev/null"), FileKind::NullDevice);
  ByteFile sink = ByteFile::createForWriting("/dev/null");
  sink.writeBlock("x", 1);
  sink.close();
}

}  // namespace
}  // namespace tolvane::engine
