#include "controlplane/fetch.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(DecodeConfiguration, AcceptedShapes) {
  struct Case {
    std::string name;
    std::string body;
    std::string frpcTOML;
    std::vector<RelayConfiguration> relays;
    bool hasPlan;
  };
  const std::vector<Case> cases = {
      {"legacy form", R"({"frpc_toml":"  [common]\n"})", "  [common]\n", {}, false},
      {"relays", R"({"relay_configs":[{"relay_node":"a","server_addr":"h:7000","frpc_toml":"x"},)"
                 R"({"relay_node":" b ","frpc_toml":"y"}]})",
       "",
       {{"a", "h:7000", "x"}, {" b ", "", "y"}},
       false},
      {"keys matched without case", R"({"Relay_Configs":[{"RELAY_NODE":"a","Server_Addr":"s","FRPC_toml":"t"}],)"
                                    R"("FRPC_TOML":"legacy","PLAN":{}})",
       "legacy",
       {{"a", "s", "t"}},
       true},
      {"nulls leave fields empty", R"({"frpc_toml":null,"relay_configs":null,"plan":null})", "", {}, false},
      {"null inside a relay", R"({"relay_configs":[{"relay_node":null,"server_addr":null,"frpc_toml":"t"}]})", "",
       {{"", "", "t"}}, false},
      {"null relay is an empty relay", R"({"relay_configs":[null]})", "", {{"", "", ""}}, false},
      {"empty array", R"({"relay_configs":[],"frpc_toml":""})", "", {}, false},
      {"unknown keys ignored everywhere",
       R"({"extra":1,"relay_configs":[{"relay_node":"a","frpc_toml":"t","weight":[1,2]}],)"
       R"("plan":{"product_code":"p","seats":{"n":3}}})",
       "",
       {{"a", "", "t"}},
       true},
      {"only the first value is read", R"({"frpc_toml":"one"} {"frpc_toml":"two"} garbage)", "one", {}, false},
      {"literal null", "null", "", {}, false},
      {"empty plan object", R"({"plan":{}})", "", {}, true},
      {"a repeated list replaces the earlier one",
       R"({"relay_configs":[{"relay_node":"a","frpc_toml":"t"}],"Relay_Configs":[{"relay_node":"b","frpc_toml":"u"}]})",
       "", {{"b", "", "u"}}, false},
      {"a later null empties the list",
       R"({"relay_configs":[{"relay_node":"a","frpc_toml":"t"}],"RELAY_CONFIGS":null})", "", {}, false},
  };
  for (const auto& c : cases) {
    auto got = decodeConfiguration(c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->frpcToml, c.frpcTOML) << c.name;
    EXPECT_EQ(got->relayConfigs, c.relays) << c.name;
    EXPECT_EQ(got->plan.has_value(), c.hasPlan) << c.name;
  }
}

TEST(DecodeConfiguration, Plan) {
  auto got = decodeConfiguration(
      R"({"plan":{"product_code":"basic","product_name":"Basic & More","status":"active",)"
      R"("starts_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00.5+08:00"}})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->plan.has_value());
  EXPECT_EQ(got->plan->productCode, "basic");
  EXPECT_EQ(got->plan->productName, "Basic & More");
  EXPECT_EQ(got->plan->status, "active");
  EXPECT_EQ(got->plan->startsAt.unixSeconds, 1767225600);
  EXPECT_EQ(got->plan->startsAt.offsetSeconds, 0);
  EXPECT_EQ(got->plan->expiresAt.unixSeconds, 1798732800);
  EXPECT_EQ(got->plan->expiresAt.nanos, 500000000);
  EXPECT_EQ(got->plan->expiresAt.offsetSeconds, 8 * 3600);

  // A plan without times keeps them at the zero time.
  auto partial = decodeConfiguration(R"({"plan":{"status":"trial","starts_at":null}})");
  ASSERT_TRUE(partial.has_value()) << partial.error().message();
  ASSERT_TRUE(partial->plan.has_value());
  EXPECT_EQ(partial->plan->status, "trial");
  EXPECT_TRUE(partial->plan->startsAt.isZero());
  EXPECT_TRUE(partial->plan->expiresAt.isZero());
}

TEST(DecodeConfiguration, Rejected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty body", ""},
      {"white space only", "  \n"},
      {"not JSON", "<html>oops</html>"},
      {"cut value", R"({"relay_configs":[{"relay_node":"a")"},
      {"top level array", R"([{"relay_configs":[]}])"},
      {"top level text", R"("frpc_toml")"},
      {"frpc_toml a number", R"({"frpc_toml":1})"},
      {"relay_configs an object", R"({"relay_configs":{"relay_node":"a"}})"},
      {"relay_configs a text", R"({"relay_configs":"a"})"},
      {"relay an array", R"({"relay_configs":[["a"]]})"},
      {"relay_node a number", R"({"relay_configs":[{"relay_node":7,"frpc_toml":"t"}]})"},
      {"server_addr a bool", R"({"relay_configs":[{"relay_node":"a","server_addr":true,"frpc_toml":"t"}]})"},
      {"frpc_toml an object", R"({"relay_configs":[{"relay_node":"a","frpc_toml":{}}]})"},
      {"plan a text", R"({"plan":"basic"})"},
      {"plan an array", R"({"plan":[]})"},
      {"plan text field a number", R"({"plan":{"product_code":5}})"},
      {"time with a space", R"({"plan":{"starts_at":"2026-01-01 00:00:00Z"}})"},
      {"time with lower-case t", R"({"plan":{"starts_at":"2026-01-01t00:00:00Z"}})"},
      {"time without offset", R"({"plan":{"expires_at":"2026-01-01T00:00:00"}})"},
      {"time a number", R"({"plan":{"expires_at":1767225600}})"},
      {"time empty", R"({"plan":{"expires_at":""}})"},
  };
  for (const auto& [name, body] : cases) {
    auto got = decodeConfiguration(body);
    EXPECT_FALSE(got.has_value()) << name;
  }
}

TEST(InvalidRelayConfiguration, OneDistinguishedValue) {
  const Error& a = errInvalidRelayConfiguration();
  const Error& b = errInvalidRelayConfiguration();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.message(), "control plane returned an invalid relay configuration");
  EXPECT_TRUE(Error::wrap("fetch: ", a).is(a));
  EXPECT_FALSE(Error::make(a.message()).is(a));
}

TEST(RelayNodePattern, AgreesWithRegex) {
  const std::regex re("^[a-zA-Z0-9_-]{1,48}$");
  std::vector<std::string> texts{""};
  std::vector<std::string> level{""};
  const std::string alphabet = "aZ09_-. /\t\xc3";
  for (size_t len = 1; len <= 3; ++len) {
    std::vector<std::string> next;
    for (const auto& p : level) {
      for (char c : alphabet) next.push_back(p + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (size_t n : {47, 48, 49, 50}) {
    texts.push_back(repeat("r", n));
    texts.push_back(repeat("-", n - 1) + "é");
    texts.push_back(" " + repeat("r", n - 1));
  }
  size_t matched = 0;
  for (const auto& t : texts) {
    const bool want = std::regex_match(t, re);
    EXPECT_EQ(matchesRelayNodePattern(t), want) << '"' << t << '"';
    matched += want;
  }
  EXPECT_GT(matched, 100u);
}

TEST(DecodeConfiguration, PeerTextInErrorsIsBounded) {
  // A time text of many escapes, echoed in full, made megabyte log lines.
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "\\u0041";
  const std::string body = R"({"relay_configs":[],"plan":{"starts_at":")" + huge + R"("}})";
  auto cfg = decodeConfiguration(body);
  ASSERT_FALSE(cfg.has_value());
  const std::string& msg = cfg.error().message();
  EXPECT_LT(msg.size(), 400u) << msg.size();
  EXPECT_EQ(msg.rfind("parsing time \"AAAA", 0), 0u) << msg.substr(0, 200);
  EXPECT_NE(msg.find("AAAA..."), std::string::npos) << msg.substr(0, 200);
}

TEST(DecodeConfiguration, AmplifyingAnswerFailsLikeAnyUndecodableBody) {
  std::string body = R"({"relay_configs":[)";
  while (body.size() < 2 * 1024 * 1024 - 8) body += "{},";
  body += "{}]}";
  auto cfg = decodeConfiguration(body);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message().rfind("invalid JSON: ", 0), 0u) << cfg.error().message();
}
