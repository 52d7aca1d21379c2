// Page buffer: every byte of the size asked for can be written and read back, whatever the
// size against a page or a huge page, and a moved buffer leaves its memory to the new owner.
#include "engine/io/page_buffer.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

class PageBufferSizeTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageBufferSizeTest, HoldsEveryByteAskedFor) {
  const std::size_t size = GetParam();
  PageBuffer buffer(size);
  std::uint8_t* p = buffer.data();
  ASSERT_NE(p, nullptr);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  for (std::size_t i = 0; i < size; ++i)
    ASSERT_EQ(p[i], static_cast<std::uint8_t>(i * 7 + i / 4093)) << "at " << i;
}

// A byte, a page and one more, the source reader's block with its look-ahead, and the
// detection window on either side of a huge page.
INSTANTIATE_TEST_SUITE_P(Sizes, PageBufferSizeTest,
                         ::testing::Values(1, 4096, 4097, (512 << 10) + (16 << 10), (2 << 20) - 1,
                                           4 << 20, (4 << 20) + 1));

TEST(PageBufferTest, MovingHandsTheMemoryOn) {
  PageBuffer first(8192);
  first.data()[8191] = 0x77;
  std::uint8_t* memory = first.data();
  PageBuffer second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(second.data(), memory);
  EXPECT_EQ(second.data()[8191], 0x77);
  PageBuffer third(4096);
  third = std::move(second);
  EXPECT_EQ(second.data(), nullptr);
  EXPECT_EQ(third.data(), memory);
  EXPECT_EQ(third.data()[8191], 0x77);
}

}  // namespace
}  // namespace tolvane::engine
