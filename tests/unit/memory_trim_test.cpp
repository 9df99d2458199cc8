#include "core/memory_trim.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using corvane::core::TrimTrigger;

struct Look {
  std::uint64_t ended;
  std::uint64_t open;
  bool trim;
};

struct TrimCase {
  std::string name;
  std::vector<Look> looks;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

// Steady churn: `looks` looks of `per_look` ended connections each with 32
// open; then the churn stops, and the first look that sees no new end trims.
std::vector<Look> churn_then_stop(int looks, std::uint64_t per_look) {
  std::vector<Look> out;
  std::uint64_t ended = 0;
  for (int i = 0; i < looks; ++i) out.push_back({ended += per_look, 32, false});
  out.push_back({ended, 0, true});
  out.push_back({ended, 0, false});
  return out;
}

class TrimTriggerCases : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTriggerCases, TrimsOnceABurstHasEnded) {
  TrimTrigger trigger;
  const auto& looks = GetParam().looks;
  for (std::size_t i = 0; i < looks.size(); ++i)
    EXPECT_EQ(trigger.look(looks[i].ended, looks[i].open), looks[i].trim)
        << "look " << i << ": ended " << looks[i].ended << ", open " << looks[i].open;
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, TrimTriggerCases,
    ::testing::Values(
        // 2,000 slow connections, then all closed: not in the look that sees
        // them end (they may still be ending), in the next one, and once.
        TrimCase{"BurstThenAllClosed",
                 {{0, 0, false},
                  {0, 2000, false},
                  {0, 2000, false},
                  {2000, 0, false},
                  {2000, 0, true},
                  {2000, 0, false},
                  {2000, 0, false}}},
        // Opened and closed between two looks: never seen open.
        TrimCase{"BurstBetweenTwoLooks", {{0, 0, false}, {1000, 0, false}, {1000, 0, true}}},
        // Thousands a second coming and going: no trim while it lasts.
        TrimCase{"SteadyChurnThenStop", churn_then_stop(20, 3000)},
        // Too few ended to be worth a walk of the arenas.
        TrimCase{"FewEnded", {{0, 100, false}, {100, 0, false}, {100, 0, false}, {100, 0, false}}},
        // Most of what was open is still open.
        TrimCase{"MostStillOpen",
                 {{0, 2000, false}, {300, 2000, false}, {300, 2000, false}, {300, 1800, false}, {300, 1800, false}}},
        // A slow trickle of ends while the open count stays up.
        TrimCase{"TrickleWhileOpenStaysUp",
                 {{0, 500, false},
                  {50, 500, false},
                  {100, 500, false},
                  {150, 500, false},
                  {200, 500, false},
                  {250, 500, false},
                  {300, 500, false},
                  {350, 500, false}}},
        // After a trim, the next one waits for as many new ends again.
        TrimCase{
            "SecondBurstCountsAfresh",
            {{2000, 0, false}, {2000, 0, true}, {2100, 0, false}, {2100, 0, false}, {2400, 0, false}, {2400, 0, true}}},
        // A counter that starts lower again (a new owner) restarts the count.
        TrimCase{"CounterRestarts",
                 {{5000, 0, false},
                  {5000, 0, true},
                  {10, 0, false},
                  {200, 0, false},
                  {200, 0, false},
                  {400, 0, false},
                  {400, 0, true}}}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

}  // namespace
