// What the program says when the C++ runtime ends it, with the runtime linked as tervalin
// links it.
#include <gtest/gtest.h>

#include <csignal>

#include "support/process.hpp"

namespace {

TEST(Terminate, OneInternalErrorLineThenAbort) {
  const struct {
    const char* kind;
    const char* line;
  } cases[] = {
      {"std", "internal error: terminate called: the cause\n"},
      {"other", "internal error: terminate called: an exception of unknown type\n"},
      {"plain", "internal error: terminate called\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto result = test_support::run_process(TERVALIN_TERMINATE_PROBE, {c.kind});
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 128 + SIGABRT);
  }
}

}  // namespace
