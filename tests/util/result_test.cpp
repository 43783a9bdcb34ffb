// The system's error texts.
#include "util/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Checks that two errno values become their system description followed by the Linux number in
// parentheses.
TEST(Result, OsErrorTextIsTheDescriptionThenTheNumber) {
  EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(util::os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
