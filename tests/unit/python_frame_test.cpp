// The Python-free parts of the module frame: instance access flags and the
// mapping of engine failures onto the module's exception classes.

#include "python/borrow.hpp"
#include "python/error_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::python {
namespace {

TEST(BorrowFlag, SharedAccessesCoexistAndExcludeTheExclusiveOne) {
  BorrowFlag flag;
  auto first = Borrow::take(flag, BorrowKind::Shared);
  auto second = Borrow::take(flag, BorrowKind::Shared);
  ASSERT_TRUE(first && second);
  // A refused take yields an empty result instead of waiting.
  EXPECT_FALSE(Borrow::take(flag, BorrowKind::Exclusive));
  first.reset();
  // One of the two shared accesses is still out, so a single release is not enough.
  EXPECT_FALSE(Borrow::take(flag, BorrowKind::Exclusive));
  second.reset();
  // The temporary borrow gives its access back at the end of this statement.
  EXPECT_TRUE(Borrow::take(flag, BorrowKind::Exclusive));
}

TEST(BorrowFlag, ExclusiveAccessExcludesEveryOther) {
  BorrowFlag flag;
  {
    auto held = Borrow::take(flag, BorrowKind::Exclusive);
    ASSERT_TRUE(held);
    EXPECT_FALSE(Borrow::take(flag, BorrowKind::Shared));
    EXPECT_FALSE(Borrow::take(flag, BorrowKind::Exclusive));
  }
  EXPECT_TRUE(Borrow::take(flag, BorrowKind::Shared));
}

TEST(BorrowFlag, MovedBorrowReleasesOnce) {
  BorrowFlag flag;
  auto a = Borrow::take(flag, BorrowKind::Shared);
  auto b = Borrow::take(flag, BorrowKind::Shared);
  {
    // The optional `a` stays engaged after the move, so resetting it still destroys a borrow. If
    // that gave an access back, the count would go from 2 to 1 there and to 0 when `moved` ends,
    // and the exclusive take after the block would succeed beside b.
    Borrow moved(std::move(*a));
    a.reset();  // the moved-from borrow must not give back an access
    EXPECT_FALSE(Borrow::take(flag, BorrowKind::Exclusive));
  }
  EXPECT_FALSE(Borrow::take(flag, BorrowKind::Exclusive));  // b is still held
  b.reset();
  EXPECT_TRUE(Borrow::take(flag, BorrowKind::Exclusive));
}

TEST(BorrowFlag, RefusalTextFollowsWhatWasWanted) {
  // The text is chosen by the access asked for. A shared request is refused only because of an
  // exclusive holder, hence "mutably".
  EXPECT_STREQ(borrow_refusal_text(BorrowKind::Exclusive), "Already borrowed");
  EXPECT_STREQ(borrow_refusal_text(BorrowKind::Shared), "Already mutably borrowed");
}

TEST(BorrowFlag, ExclusiveNeverOverlapsSharedAcrossThreads) {
  BorrowFlag flag;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  auto work = [&](BorrowKind kind) {
    for (int i = 0; i < 20000; ++i) {
      auto held = Borrow::take(flag, kind);
      // A refused round is skipped, not retried, so no thread waits for another.
      if (!held) continue;
      if (kind == BorrowKind::Shared) {
        // Each side raises its own count before it looks at the other's. When both are inside at
        // once, the later one to raise its count sees the earlier one.
        readers.fetch_add(1);
        if (writers.load() != 0) overlap = true;
        readers.fetch_sub(1);
      } else {
        if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
        // The count drops before `held` is destroyed at the end of the round, so the next holder
        // cannot mistake a leftover count for an overlap.
        writers.fetch_sub(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(work, BorrowKind::Shared);
  for (int t = 0; t < 2; ++t) threads.emplace_back(work, BorrowKind::Exclusive);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(Borrow::take(flag, BorrowKind::Exclusive));  // everything given back
}

struct MappingCase {
  EngineErrorKind kind;
  ModuleError raised_as;
  const char* text;
};

class EngineErrorMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EngineErrorMappingTest, KindPicksClassAndPrefix) {
  const MappingCase& c = GetParam();
  // Each case gets a feature id, but only the UnsupportedFeature text shows it: "unsupported
  // feature: feature-id: detail" against "config error: detail".
  EngineError error{c.kind, "detail", "feature-id"};
  // Checking the entry's own kind catches a wrong row even where the class agrees, as with Runtime
  // and Internal, which both raise InternalError.
  EXPECT_EQ(engine_error_mapping(c.kind).kind, c.kind);
  EXPECT_EQ(engine_error_mapping(c.kind).raised_as, c.raised_as);
  EXPECT_EQ(error.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, EngineErrorMappingTest,
    ::testing::Values(MappingCase{EngineErrorKind::Config, ModuleError::ConfigError, "config error: detail"},
                      MappingCase{EngineErrorKind::Runtime, ModuleError::InternalError, "runtime error: detail"},
                      MappingCase{EngineErrorKind::Startup, ModuleError::StartupError, "startup error: detail"},
                      MappingCase{EngineErrorKind::Reload, ModuleError::ReloadError, "reload error: detail"},
                      MappingCase{EngineErrorKind::Shutdown, ModuleError::ShutdownError, "shutdown error: detail"},
                      MappingCase{EngineErrorKind::UnsupportedFeature, ModuleError::UnsupportedFeatureError,
                                  "unsupported feature: feature-id: detail"},
                      MappingCase{EngineErrorKind::Internal, ModuleError::InternalError, "internal error: detail"}));

TEST(ModuleErrorNames, FollowTheEnumeration) {
  EXPECT_EQ(module_error_name(ModuleError::CorvaneError), "CorvaneError");
  EXPECT_EQ(module_error_name(ModuleError::ConnectionError), "ConnectionError");
  EXPECT_EQ(module_error_name(ModuleError::UnsupportedCompositionError), "UnsupportedCompositionError");
}

}  // namespace
}  // namespace corvane::python
