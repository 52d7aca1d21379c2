// Source reader: the bytes it shows are the file's wherever a look falls against its read
// blocks (the next block read ahead by its thread), what a consumer took from the last look
// stays readable until the buffer moves on, and a file that has become shorter than the size
// the run took fails the read.
#include "engine/io/source_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/io/byte_file.h"
#include "engine/io/file_system.h"
#include "engine/io/io_error.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/io_error_code.h"
#include "tests/support/stream_builder.h"

namespace tolvane::engine {
namespace {

using test::Bytes;
constexpr std::int64_t kBlock = SourceReader::kBlock;

// Bytes that differ from their neighbours and repeat only after many blocks.
Bytes numbered(std::int64_t n) {
  Bytes b(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    b[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>((i * 7 + i / 251 + i / 65521) & 0xFF);
  return b;
}

class SourceReaderTest : public ::testing::Test {
 protected:
  void writeSource(const Bytes& bytes) {
    contents = bytes;
    test::writeFile(path, bytes);
  }

  // Looks at [from, from + n) and checks what it shows against the file.
  void expectLook(SourceReader& reader, std::int64_t from, std::int64_t n) {
    std::int64_t available = -1;
    const std::uint8_t* p = reader.look(from, n, &available);
    const auto size = static_cast<std::int64_t>(contents.size());
    const std::int64_t wanted = std::min(n, size - from);
    ASSERT_GE(available, wanted) << "at " << from;
    ASSERT_EQ(p, reader.bytes(from)) << "at " << from;
    ASSERT_EQ(std::memcmp(p, contents.data() + from, static_cast<std::size_t>(wanted)), 0)
        << "bytes differ at " << from << " (" << n << " asked)";
  }

  test::TempDir dir;
  std::string path = dir.file("source.ac3");
  Bytes contents;
};

// Looks that straddle every block boundary, the widest look allowed across each, and looks
// that end at or run past the end of the file.
TEST_F(SourceReaderTest, ShowsTheFileAcrossBlockBoundaries) {
  const std::int64_t size = 3 * kBlock + 1234;
  writeSource(numbered(size));
  ByteFile file = ByteFile::openForReading(path);
  SourceReader reader(file, size);
  EXPECT_EQ(reader.size(), size);
  std::int64_t from = 0;
  for (; from + 2 * 1536 < kBlock; from += 1536) expectLook(reader, from, 1538);
  for (int b = 1; b <= 3; ++b) {
    // Looks never go back, so the widest look comes first.
    expectLook(reader, b * kBlock - 700, SourceReader::kMaxLook);
    expectLook(reader, b * kBlock - 3, 2);
    expectLook(reader, b * kBlock - 1, 2);
    expectLook(reader, b * kBlock + 5, 1);
  }
  expectLook(reader, size - 10, 10);
  expectLook(reader, size - 4, 100);  // past the end: what there is
}

// Walks the whole file in steps that drift against the blocks, as a scan over damaged data
// does, looking at a frame and the two bytes after it each time.
TEST_F(SourceReaderTest, StepsThatDriftAgainstTheBlocksSeeEveryByte) {
  const std::int64_t size = 2 * kBlock + 777;
  writeSource(numbered(size));
  ByteFile file = ByteFile::openForReading(path);
  SourceReader reader(file, size);
  for (std::int64_t from = 0; from < size; from += 997) expectLook(reader, from, 1538);
}

TEST_F(SourceReaderTest, FileSmallerThanABlock) {
  writeSource(numbered(5000));
  ByteFile file = ByteFile::openForReading(path);
  SourceReader reader(file, 5000);
  expectLook(reader, 0, 1538);
  expectLook(reader, 4000, 1538);
  std::int64_t available = 0;
  reader.look(4999, 2, &available);
  EXPECT_EQ(available, 1);
}

// The writer writes the good frames the scan has looked at out of the buffer when the buffer
// is about to move on: at that moment every byte looked at since the last move must still be
// the file's.
TEST_F(SourceReaderTest, BytesLookedAtSinceTheLastMoveAreThereWhenTheBufferMovesOn) {
  const std::int64_t size = 3 * kBlock;
  writeSource(numbered(size));
  ByteFile file = ByteFile::openForReading(path);
  SourceReader reader(file, size);
  std::int64_t windowStart = -1;  // the first look since the last move
  std::int64_t windowEnd = -1;    // the end of the last look
  int moves = 0;
  reader.onDrop([&] {
    if (windowStart >= 0) {
      ++moves;
      EXPECT_EQ(std::memcmp(reader.bytes(windowStart), contents.data() + windowStart,
                            static_cast<std::size_t>(windowEnd - windowStart)),
                0)
          << "bytes from " << windowStart << " were gone before the move";
    }
    windowStart = -1;
  });
  for (std::int64_t from = 0; from + 1536 <= size; from += 1536) {
    std::int64_t available = 0;
    reader.look(from, 1536, &available);
    if (windowStart < 0) windowStart = from;
    windowEnd = from + 1536;
  }
  EXPECT_EQ(moves, 2) << "one move per block after the first";
}

// The run takes the size once; a file cut short after that fails where its bytes run out,
// naming the file. The block after the one in use may have been read before the cut, so the
// failure may come one block later, but never a byte that is not the file's.
TEST_F(SourceReaderTest, FileCutShortAfterItsSizeWasTakenFailsTheRead) {
  const std::int64_t size = 3 * kBlock;
  writeSource(numbered(size));
  ByteFile file = ByteFile::openForReading(path);
  SourceReader reader(file, size);
  expectLook(reader, 0, 1538);
  std::filesystem::resize_file(path, kBlock + 100);
  std::string message;
  std::string failedPath;
  const int code = test::ioErrorCodeOf(
      [&] {
        for (std::int64_t from = kBlock + 50; from < size; from += kBlock / 2)
          expectLook(reader, from, 10);
      },
      &message, &failedPath);
  EXPECT_EQ(code, kReadBeyondEnd);
  EXPECT_EQ(message, "Read beyond end of file");
  EXPECT_EQ(failedPath, path);
}

// A test's own file system counts the calls and acts on the nth: every read must come from
// the scan's own thread, when the scan needs it, not early from another.
TEST_F(SourceReaderTest, UnderATestsFileSystemEveryReadComesFromTheScansThread) {
  const std::int64_t size = 3 * kBlock;
  writeSource(numbered(size));
  ByteFile file = ByteFile::openForReading(path);
  test::FailingFileSystem fs;
  engine::ScopedFileSystem scoped(fs);
  std::vector<std::thread::id> readers;
  for (int nth = 1; nth <= 2; ++nth)
    fs.before(test::FailingFileSystem::Op::Read, nth,
              [&readers] { readers.push_back(std::this_thread::get_id()); });
  SourceReader reader(file, size);
  expectLook(reader, 0, 1538);
  expectLook(reader, kBlock + 5, 1538);
  EXPECT_EQ(readers, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  fs.fail(test::FailingFileSystem::Op::Read, 1, EIO);
  std::int64_t available = 0;
  EXPECT_EQ(test::ioErrorCodeOf([&] { reader.look(2 * kBlock + 5, 10, &available); }),
            codeFromErrno(EIO));
}

// A reader dropped while its next block is still being read leaves nothing running.
TEST_F(SourceReaderTest, AReaderDroppedMidReadEndsCleanly) {
  const std::int64_t size = 4 * kBlock;
  writeSource(numbered(size));
  ByteFile file = ByteFile::openForReading(path);
  for (int i = 0; i < 20; ++i) {
    SourceReader reader(file, size);
    expectLook(reader, i * 1000, 1538);
  }
}

TEST_F(SourceReaderTest, FileCutShortBeforeTheFirstReadFailsIt) {
  writeSource(numbered(5000));
  ByteFile file = ByteFile::openForReading(path);
  SourceReader reader(file, 5000);
  std::filesystem::resize_file(path, 4000);
  std::int64_t available = 0;
  EXPECT_EQ(test::ioErrorCodeOf([&] { reader.look(0, 1538, &available); }), kReadBeyondEnd);
}

}  // namespace
}  // namespace tolvane::engine
