// The growable byte buffer: contents survive growth from the heap into a mapping of its own,
// and moves.
#include "util/buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Buffer, KeepsEveryByteWhileGrowingPastTheHeap) {
  util::Buffer buffer;
  std::string expected;
  // Pieces of odd sizes, some appended and some written into room and committed, up to 9 MiB:
  // the buffer moves from the heap to a mapping and is remapped several times.
  for (std::size_t k = 0; expected.size() < (std::size_t{9} << 20); ++k) {
    const std::string piece(1 + k % 4093, static_cast<char>('a' + k % 26));
    if (k % 2 == 0) {
      buffer.append(piece);
    } else {
      const auto room = buffer.room(piece.size());
      ASSERT_GE(room.size(), piece.size());
      std::memcpy(room.data(), piece.data(), piece.size());
      buffer.commit(piece.size());
    }
    expected += piece;
  }
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(buffer.view() == expected);

  util::Buffer moved(std::move(buffer));
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(moved.view() == expected);
  moved.truncate(3);
  EXPECT_EQ(moved.view(), expected.substr(0, 3));
  util::Buffer assigned;
  assigned.append("x");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), expected.substr(0, 3));
}

}  // namespace
