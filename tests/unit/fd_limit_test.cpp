#include "core/fd_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

using corvane::core::raise_open_file_limit;

// A lowered soft limit comes back up to the hard one; at the hard limit
// already, nothing changes.
TEST(FdLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";

  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto raised = raise_open_file_limit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->before, 64u);
  EXPECT_EQ(raised->now, static_cast<std::uint64_t>(saved.rlim_max));
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);

  const auto again = raise_open_file_limit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->before, again->now);
}

}  // namespace
