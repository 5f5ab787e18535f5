#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "row_names.h"

using namespace tavrin;

namespace {

class ResolveAddress : public ::testing::TestWithParam<std::string> {};

TEST_P(ResolveAddress, AddressesComeBackAsThemselves) {
  const std::string& address = GetParam();
  auto r = platform::resolveHost(address);
  ASSERT_TRUE(r) << address << ": " << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{address});
}

INSTANTIATE_TEST_SUITE_P(Rows, ResolveAddress, ::testing::Values("127.0.0.1", "192.0.2.7", "::1", "2001:db8::7"),
                         testing_support::rowsNamedBy([](const std::string& a) { return a; }));

}  // namespace

TEST(ResolveHost, LocalhostIsLoopbackOnceEach) {
  auto r = platform::resolveHost("localhost");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const std::string& a : *r) EXPECT_TRUE(a == "::1" || a.starts_with("127.")) << a;
  EXPECT_EQ(std::set<std::string>(r->begin(), r->end()).size(), r->size());
}

TEST(ResolveHost, NameThatCannotExistIsADNSFailure) {
  auto r = platform::resolveHost("nothing.invalid");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("lookup nothing.invalid: ")) << r.error().message();
  EXPECT_EQ(r.error().netKind(), NetKind::dns);
}
