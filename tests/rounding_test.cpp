// The rounding mode as src/rounding.cpp reads and sets it, against what each mode must do to
// one division.
#include <gtest/gtest.h>

#include <cfenv>

namespace {

#if defined(__x86_64__)
TEST(Rounding, EachModeIsReadBackAndRoundsTheWayItSays) {
  volatile double one = 1.0;
  volatile double three = 3.0;
  std::fesetround(FE_TONEAREST);
  const double nearest = one / three;
  const struct {
    int mode;
    int direction;  // of the quotient against the nearest one
  } cases[] = {{FE_TONEAREST, 0}, {FE_DOWNWARD, 0}, {FE_UPWARD, 1}, {FE_TOWARDZERO, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(std::fesetround(c.mode), 0);
    EXPECT_EQ(std::fegetround(), c.mode);
    const double quotient = one / three;
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(quotient > nearest ? 1 : quotient < nearest ? -1 : 0, c.direction) << c.mode;
  }
  EXPECT_NE(std::fesetround(0x1234), 0);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}
#endif

}  // namespace
