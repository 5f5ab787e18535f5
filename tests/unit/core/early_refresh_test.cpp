// When early rounds fall due: the settling of a burst of changes, the bound
// of one round per 5 s, and what a round or an unchanged address answers.
#include "core/early_refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "row_names.h"

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = EarlyRefresh::Clock;
using Due = EarlyRefresh::Due;

namespace {

const Clock::time_point kT0 = Clock::now();
constexpr Clock::time_point kNever = Clock::time_point::max();

Clock::time_point at(Nanos d) { return kT0 + d; }

}  // namespace

struct DueCase {
  std::string name;
  std::vector<Nanos> changes;   // times of address changes
  std::vector<Nanos> requests;  // times of refresh requests
  Nanos lastRound;              // when the previous round began
  Nanos next;                   // when something falls due (kMax: nothing pending)
  Due dueAtNext;
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

constexpr Nanos kMax = Nanos::max();

const DueCase kDueCases[] = {
    {"nothing pending", {}, {}, -60s, kMax, Due::nothing},
    {"a change settles for 1 s", {0s}, {}, -60s, 1s, Due::addressCheck},
    {"each change of a burst settles it anew", {0s, 500ms, 900ms}, {}, -60s, 1900ms, Due::addressCheck},
    {"a burst that goes on is looked at 5 s after its first change",
     {0s, 900ms, 1800ms, 2700ms, 3600ms, 4500ms}, {}, -60s, 5s, Due::addressCheck},
    {"a change held back by the round gap", {0s}, {}, -2s, 3s, Due::addressCheck},
    {"a request at once", {}, {0s}, -60s, 0s, Due::round},
    {"a request held back by the round gap", {}, {0s}, -1s, 4s, Due::round},
    {"a storm of requests counts as the first", {}, {0s, 10ms, 20ms, 30ms}, -60s, 0s, Due::round},
    {"a request before a settling change", {0s}, {200ms}, -60s, 200ms, Due::round},
    {"a change and a request after the gap", {0s}, {0s}, -3s, 2s, Due::round},
};

class EarlyRefreshDue : public testing::TestWithParam<DueCase> {};

TEST_P(EarlyRefreshDue, FallsDueBySettlingAndTheRoundGap) {
  const DueCase& c = GetParam();
  EarlyRefresh e;
  for (Nanos t : c.changes) e.addressChanged(at(t));
  for (Nanos t : c.requests) e.requested(at(t));
  const Clock::time_point last = at(c.lastRound);
  const Clock::time_point want = c.next == kMax ? kNever : at(c.next);
  Clock::time_point next;
  EXPECT_EQ(e.due(at(-1ms), last, next), Due::nothing);
  EXPECT_EQ(next, want);
  if (want == kNever) return;
  EXPECT_EQ(e.due(want - 1ms, last, next), Due::nothing);
  EXPECT_EQ(e.due(want, last, next), c.dueAtNext);
}

INSTANTIATE_TEST_SUITE_P(Rows, EarlyRefreshDue, testing::ValuesIn(kDueCases),
                         testing_support::rowsByName());

TEST(EarlyRefresh, ARoundAnswersAllAndAnUnchangedAddressOnlyEarlierChanges) {
  EarlyRefresh e;
  Clock::time_point next;
  e.addressChanged(at(0s));
  e.requested(at(0s));
  e.roundBegins();
  EXPECT_EQ(e.due(at(60s), at(-60s), next), Due::nothing);
  EXPECT_EQ(next, kNever);

  // Looked at after the burst settled, unchanged: answered.
  e.addressChanged(at(0s));
  e.addressUnchanged(at(1s));
  EXPECT_EQ(e.due(at(60s), at(-60s), next), Due::nothing);

  // A change after the look stays, and settles from its own time; a flood
  // is looked at again 5 s after the look, not at once.
  e.addressChanged(at(0s));
  e.addressChanged(at(1500ms));
  e.addressUnchanged(at(1s));
  EXPECT_EQ(e.due(at(2s), at(-60s), next), Due::nothing);
  EXPECT_EQ(next, at(2500ms));
  e.addressChanged(at(2400ms));
  e.addressChanged(at(3300ms));
  e.addressChanged(at(4200ms));
  e.addressChanged(at(5100ms));
  e.addressChanged(at(5900ms));
  EXPECT_EQ(e.due(at(5950ms), at(-60s), next), Due::nothing);
  EXPECT_EQ(next, at(6s));
}

TEST(EarlyRefresh, EveryNoticeWakesTheLoop) {
  EarlyRefresh e;
  int woken = 0;
  e.addressChanged(at(0s));  // no waker yet: nothing to call
  e.setWaker([&woken] { ++woken; });
  e.addressChanged(at(0s));
  e.requested(at(0s));
  EXPECT_EQ(woken, 2);
  e.setWaker({});
  e.requested(at(0s));
  EXPECT_EQ(woken, 2);
}
