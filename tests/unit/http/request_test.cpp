#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "row_names.h"

using namespace tavrin;

namespace {

using Headers = std::vector<HttpHeader>;
using TextPair = std::pair<std::string, std::string>;

const TextPair kHeaderNames[] = {
    {"authorization", "Authorization"},
    {"X-TAVRIN-Device-ID", "X-Tavrin-Device-Id"},
    {"x-tavrin-device-id", "X-Tavrin-Device-Id"},
    {"content-TYPE", "Content-Type"},
    {"Content-Type", "Content-Type"},
    {"a--b", "A--B"},
    {"-x", "-X"},
    {"x-", "X-"},
    {"www-authenticate", "Www-Authenticate"},
    {"x-1abc", "X-1abc"},
    {"", ""},
};

class CanonicalHeaderName : public ::testing::TestWithParam<TextPair> {};

TEST_P(CanonicalHeaderName, Table) {
  const auto& [in, want] = GetParam();
  EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

INSTANTIATE_TEST_SUITE_P(Rows, CanonicalHeaderName, ::testing::ValuesIn(kHeaderNames),
                         testing_support::rowsNamedBy([](const TextPair& c) { return c.first; }));

}  // namespace

TEST(SetHeader, ReplacesByCanonicalNameAndKeepsPosition) {
  HttpRequest r;
  r.setHeader("authorization", "Bearer a");
  r.setHeader("content-type", "text/plain");
  r.setHeader("AUTHORIZATION", "Bearer b");
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer b"}, {"Content-Type", "text/plain"}}));

  // Duplicates put there by hand collapse into the one replaced value.
  r.headers.push_back(HttpHeader{"Authorization", "Bearer c"});
  r.setHeader("Authorization", "Bearer d");
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer d"}, {"Content-Type", "text/plain"}}));
}

TEST(SetHeader, CredentialMarkFollowsTheLatestSet) {
  HttpRequest r;
  r.setCredentialHeader("authorization", "Bearer a");
  r.setHeader("Content-Type", "application/json");
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer a", true}, {"Content-Type", "application/json", false}}));
  r.setHeader("Authorization", "Basic b");
  EXPECT_EQ(r.headers, (Headers{{"Authorization", "Basic b", false}, {"Content-Type", "application/json", false}}));
}
