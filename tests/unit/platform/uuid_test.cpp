// The agent's new ids: version-4 UUIDs from the secure random source.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/uuid.h"
#include "platform/platform.h"

using namespace tavrin;

TEST(UUIDTest, NewIdsAreLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = platform::newUUIDv4();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_EQ(id->size(), 36u);
    EXPECT_TRUE(matchesUUIDPattern(*id)) << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    for (char c : *id) EXPECT_FALSE(c >= 'A' && c <= 'F') << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}
