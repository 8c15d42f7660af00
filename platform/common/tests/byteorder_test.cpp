// Field loads and stores against hand-written bytes, in both orders and at every width.
#include "ryx/byteorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace ryx {
namespace {

constexpr uint8_t kBytes[] = {0x01, 0x82, 0x03, 0x84, 0x05, 0x86, 0x07, 0xF8};

TEST(ByteOrder, LoadsBothOrders) {
  EXPECT_EQ(LoadLe16(kBytes), 0x8201u);
  EXPECT_EQ(LoadLe32(kBytes), 0x84038201u);
  EXPECT_EQ(LoadLe64(kBytes), 0xF807860584038201ull);  // top bit set: no sign spreads into the result
  EXPECT_EQ(LoadBe16(kBytes), 0x0182u);
  EXPECT_EQ(LoadBe32(kBytes), 0x01820384u);
  EXPECT_EQ(LoadLe32(std::span<const uint8_t>(kBytes), 4), 0xF8078605u);
  static_assert(LoadLe32(kBytes) == 0x84038201u);
}

TEST(ByteOrder, StoresTouchOnlyTheField) {
  std::vector<uint8_t> b(20, 0xEE);
  StoreLe16(b.data() + 1, 0x8201);
  StoreLe32(b, 3, 0x84038201u);
  StoreBe32(b.data() + 7, 0x01820384u);
  StoreLe64(b, 11, 0xF807860584038201ull);
  EXPECT_EQ(b, (std::vector<uint8_t>{0xEE, 0x01, 0x82, 0x01, 0x82, 0x03, 0x84, 0x01, 0x82, 0x03, 0x84, 0x01, 0x82,
                                     0x03, 0x84, 0x05, 0x86, 0x07, 0xF8, 0xEE}));

  std::vector<uint8_t> grown = {0xAA};
  grown.reserve(32);  // GCC 12 at -O3 sees a false overflow in growing a one-byte vector
  AppendLe32(grown, 0x04030201u);
  AppendBe16(grown, 0x0506);
  AppendBe32(grown, 0x0708090Au);
  AppendLe64(grown, 0x0102030405060708ull);
  EXPECT_EQ(grown, (std::vector<uint8_t>{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace ryx
