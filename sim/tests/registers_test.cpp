#include <gtest/gtest.h>
#include "ryx/sim/board.h"
TEST(Registers, Smoke) {
  auto b = ryx::sim::Board::Create({});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Read(50), 0x10196500u);
}
