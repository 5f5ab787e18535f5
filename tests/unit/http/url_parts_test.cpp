#include "http/url_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "row_names.h"

using namespace tavrin;
using testing_support::rowsNamedBy;

namespace {

using TextPair = std::pair<std::string, std::string>;
const auto byFirst = rowsNamedBy([](const TextPair& c) { return c.first; });

const TextPair kWrittenHostPort[] = {
    {"https://cp.example.com/v1/agent/config", "cp.example.com"},
    {"https://cp.example.com:8443/v1", "cp.example.com:8443"},
    {"https://CP.Example.com", "CP.Example.com"},
    {"http://127.0.0.1:8080?x=1", "127.0.0.1:8080"},
    {"http://[::1]:8080/p", "[::1]:8080"},
    {"http://[::1]/p", "[::1]"},
    {"http://user:p@ss@host:1/p#f", "host:1"},
    {"http://host:/p", "host:"},
    {"http://host#frag", "host"},
    {"no scheme", ""},
};

class WrittenHostPort : public ::testing::TestWithParam<TextPair> {};

TEST_P(WrittenHostPort, Table) {
  const auto& [url, want] = GetParam();
  EXPECT_EQ(writtenHostPort(url), want) << url;
}

INSTANTIATE_TEST_SUITE_P(Rows, WrittenHostPort, ::testing::ValuesIn(kWrittenHostPort), byFirst);

struct OriginCase {
  std::string url;
  UrlOrigin want;
};

const OriginCase kOrigins[] = {
    {"https://CP.example.com/v1", {"https", "cp.example.com", "443"}},
    {"HTTP://cp.example.com/v1", {"http", "cp.example.com", "80"}},
    {"http://cp.example.com:8080", {"http", "cp.example.com", "8080"}},
    {"https://[::1]:9443/", {"https", "[::1]", "9443"}},
};

class OriginOfTable : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginOfTable, DefaultPortsAndCase) {
  const OriginCase& c = GetParam();
  auto got = originOf(c.url);
  ASSERT_TRUE(got.has_value()) << c.url;
  EXPECT_EQ(*got, c.want) << c.url;
}

INSTANTIATE_TEST_SUITE_P(Rows, OriginOfTable, ::testing::ValuesIn(kOrigins),
                         rowsNamedBy([](const OriginCase& c) { return c.url; }));

}  // namespace

TEST(OriginOf, SchemeTellsOriginsApart) {
  EXPECT_NE(*originOf("https://a.example:443/"), *originOf("http://a.example:443/"));
}

namespace {

class OriginOfUnparsable : public ::testing::TestWithParam<std::string> {};

TEST_P(OriginOfUnparsable, UnparsableURLIsAParseError) {
  const std::string& url = GetParam();
  auto got = originOf(url);
  ASSERT_FALSE(got.has_value()) << url;
  EXPECT_EQ(got.error().message().rfind("parse \"" + url + "\": ", 0), 0u) << got.error().message();
  EXPECT_EQ(got.error().netKind(), NetKind::none);
}

INSTANTIATE_TEST_SUITE_P(Rows, OriginOfUnparsable,
                         ::testing::Values("http://host:99999/", "http://[::1/", "://nothing", ""),
                         rowsNamedBy([](const std::string& url) { return url; }));

}  // namespace

namespace {

const std::string kBase = "https://cp.example.com:8443/v1/agent/activate?x=1";

const TextPair kLocations[] = {
    {"/v1/other", "https://cp.example.com:8443/v1/other"},
    {"other", "https://cp.example.com:8443/v1/agent/other"},
    {"../up", "https://cp.example.com:8443/v1/up"},
    {"?y=2", "https://cp.example.com:8443/v1/agent/activate?y=2"},
    {"//elsewhere.example/p", "https://elsewhere.example/p"},
    {"http://127.0.0.1:9/a", "http://127.0.0.1:9/a"},
    {"/with space", "https://cp.example.com:8443/with%20space"},
};

class ResolveLocation : public ::testing::TestWithParam<TextPair> {};

TEST_P(ResolveLocation, Table) {
  const auto& [loc, want] = GetParam();
  auto got = resolveLocation(kBase, loc);
  ASSERT_TRUE(got.has_value()) << loc << ": " << got.error().message();
  EXPECT_EQ(*got, want) << loc;
}

INSTANTIATE_TEST_SUITE_P(Rows, ResolveLocation, ::testing::ValuesIn(kLocations), byFirst);

}  // namespace

TEST(ResolveLocationBad, UnparsableLocationFails) {
  EXPECT_FALSE(resolveLocation(kBase, "http://[bad/").has_value());
}

TEST(HTTPOpName, GoStyle) {
  EXPECT_EQ(httpOpName("GET"), "Get");
  EXPECT_EQ(httpOpName("POST"), "Post");
  EXPECT_EQ(httpOpName("delete"), "Delete");
  EXPECT_EQ(httpOpName(""), "");
}

namespace {

const TextPair kRedacted[] = {
    {"https://cp.example.com/v1", "https://cp.example.com/v1"},
    {"https://user:secret@cp.example.com/v1", "https://user:xxxxx@cp.example.com/v1"},
    {"https://user@cp.example.com/v1", "https://user@cp.example.com/v1"},
    {"http://u:p@ss@host:1/p?a=b@c", "http://u:xxxxx@host:1/p?a=b@c"},
    {"http://host/p?x=a:b@c", "http://host/p?x=a:b@c"},
    {"not a url", "not a url"},
};

class RedactedURL : public ::testing::TestWithParam<TextPair> {};

TEST_P(RedactedURL, PasswordNeverAppears) {
  const auto& [in, want] = GetParam();
  EXPECT_EQ(redactedURL(in), want) << in;
}

INSTANTIATE_TEST_SUITE_P(Rows, RedactedURL, ::testing::ValuesIn(kRedacted), byFirst);

}  // namespace
