#include "controlplane/activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kQuotaHint = "请购买套餐，或在控制台永久删除不再使用的设备后重试";
const std::string kRecordHint = "请联系管理员调整设备档案安全上限后重试";

}  // namespace

TEST(CleanControlPlaneMessage, Table) {
  const std::string han300 = repeat("设", 300);
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"plain", "quota reached", "quota reached"},
      {"line breaks and runs", "  line one\r\n\n  line\ttwo   end  ", "line one line two end"},
      {"unicode spaces", "a\u00a0b\u3000c\u2028d\u0085e\u2009f", "a b c d e f"},
      {"300 ascii unchanged", repeat("x", 300), repeat("x", 300)},
      {"301 ascii cut", repeat("x", 301), repeat("x", 300) + "..."},
      {"300 multi-byte unchanged", han300, han300},
      {"301 multi-byte cut", han300 + "备", han300 + "..."},
      {"cut counts after joining", repeat("ab ", 100) + "  ", repeat("ab ", 99) + "ab"},
      {"cut after joining runs", repeat("é\n\n", 200), repeat("é ", 150) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanControlPlaneMessage(c.in), c.want) << c.name;
  }
  // A cut result is exactly 303 code points.
  EXPECT_EQ(countCodePoints(cleanControlPlaneMessage(han300 + "备备")), 303u);
}

TEST(ParseActivationHTTPError, Table) {
  const std::string longMessage = repeat("m", 301);
  const std::string code64 = repeat("a", 64);
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"code and message", 403, R"({"error":{"code":"device_quota_exceeded","message":"too many"}})",
       "device_quota_exceeded", "too many"},
      {"capitals and spaces", 403, R"({"error":{"code":"  DEVICE_QUOTA_EXCEEDED \n","message":"x"}})",
       "device_quota_exceeded", "x"},
      {"unicode space around code", 403, "{\"error\":{\"code\":\"\\u00a0bad_token\\u3000\"}}", "bad_token", ""},
      {"hyphen dropped, message kept", 400, R"({"error":{"code":"bad-token","message":"m"}})", "", "m"},
      {"punctuation dropped", 400, R"({"error":{"code":"bad.token!","message":"m"}})", "", "m"},
      {"inner space dropped", 400, R"({"error":{"code":"bad token"}})", "", ""},
      {"64 characters kept", 400, R"({"error":{"code":")" + code64 + R"("}})", code64, ""},
      {"65 characters dropped", 400, R"({"error":{"code":")" + code64 + R"(a"}})", "", ""},
      {"non-ASCII letter dropped", 400, R"({"error":{"code":"ündefined"}})", "", ""},
      {"message cleaned", 409,
       R"({"error":{"code":"conflict","message":"  two\n\nlines   here "}})", "conflict", "two lines here"},
      {"long message cut", 409, R"({"error":{"code":"c","message":")" + longMessage + R"("}})", "c",
       repeat("m", 300) + "..."},
      {"keys matched without case", 400, R"({"Error":{"CODE":"x1","Message":"hello"}})", "x1", "hello"},
      {"extra members ignored", 400, R"({"id":7,"error":{"code":"c","message":"m","more":[1]}})", "c", "m"},
      {"first value only", 400, R"({"error":{"code":"c"}} trailing <html>)", "c", ""},
      {"null members", 400, R"({"error":{"code":null,"message":null}})", "", ""},
      {"null error", 400, R"({"error":null})", "", ""},
      {"no error member", 500, R"({"message":"m"})", "", ""},
      {"html page", 502, "<html><body>Bad Gateway</body></html>", "", ""},
      {"empty body", 503, "", "", ""},
      {"cut body", 400, R"({"error":{"code":"c","message":"never end)", "", ""},
      {"code not text", 400, R"({"error":{"code":42,"message":"m"}})", "", ""},
      {"message not text", 400, R"({"error":{"code":"c","message":{"t":"m"}}})", "", ""},
      {"error not object", 400, R"({"error":"device_quota_exceeded"})", "", ""},
      {"error is array", 400, R"({"error":[{"code":"c"}]})", "", ""},
      {"top level array", 400, R"([{"error":{"code":"c"}}])", "", ""},
      {"top level text", 400, R"("device_quota_exceeded")", "", ""},
  };
  for (const auto& c : cases) {
    const ActivationHTTPError e = parseActivationHTTPError(c.status, c.body);
    EXPECT_EQ(e.statusCode, c.status) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
}

TEST(ActivationHTTPError, Texts) {
  struct Case {
    ActivationHTTPError e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{403, "", ""}, "control plane activation returned HTTP 403"},
      {{403, "", "hidden without a code"}, "control plane activation returned HTTP 403"},
      {{429, "device_quota_exceeded", ""}, "control plane activation returned HTTP 429 (device_quota_exceeded)"},
      {{400, "bad_token", "token revoked"}, "control plane activation returned HTTP 400 (bad_token): token revoked"},
      {{0, "", ""}, "control plane activation returned HTTP 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.want);
    const Error err = toError(c.e);
    EXPECT_EQ(err.message(), c.want);
    const auto* detail = err.as<ActivationHTTPError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->statusCode, c.e.statusCode);
    EXPECT_EQ(detail->code, c.e.code);
    EXPECT_EQ(detail->message, c.e.message);
  }
}

TEST(ActivationRetry, DelayAndAction) {
  struct Case {
    std::string name;
    Error err;
    Nanos delay;
    std::string action;
  };
  const Error quota = toError({429, "device_quota_exceeded", "buy more"});
  const Error records = toError({403, "device_record_limit_exceeded", ""});
  const std::vector<Case> cases = {
      {"quota", quota, 300s, kQuotaHint},
      {"record limit", records, 300s, kRecordHint},
      {"quota wrapped", Error::wrap("activate: ", quota), 300s, kQuotaHint},
      {"record limit wrapped twice", Error::wrap("a: ", Error::wrap("b: ", records)), 300s, kRecordHint},
      {"other code", toError({403, "forbidden", "no"}), 10s, ""},
      {"no code", toError({500, "", ""}), 10s, ""},
      {"code read from a body", toError(parseActivationHTTPError(
                                    403, R"({"error":{"code":" Device_Quota_Exceeded "}})")),
       300s, kQuotaHint},
      {"quota code as plain text only", Error::make("device_quota_exceeded"), 10s, ""},
      {"transport failure", Error::net(R"(Post "https://x/v1/agent/activate": Connection refused)",
                                       NetKind::network),
       10s, ""},
      {"invalid id", Error::make("control plane returned an invalid device id"), 10s, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activationRetryDelay(c.err), c.delay) << c.name;
    EXPECT_EQ(activationFailureAction(c.err), c.action) << c.name;
  }
}

namespace {

// Every text of up to `maxLen` characters over `alphabet`.
void allTexts(std::string_view alphabet, size_t maxLen, std::vector<std::string>& out) {
  std::vector<std::string> level{""};
  out.push_back("");
  for (size_t len = 1; len <= maxLen; ++len) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      for (char c : alphabet) next.push_back(prefix + c);
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
}

}  // namespace

TEST(ErrorCodePattern, AgreesWithRegex) {
  const std::regex re("^[a-z0-9_]{1,64}$");
  std::vector<std::string> texts;
  allTexts("az09_A-. \n\xc3", 3, texts);
  for (size_t n : {63, 64, 65, 66}) {
    texts.push_back(repeat("a", n));
    texts.push_back(repeat("_", n - 1) + "Z");
  }
  texts.push_back(std::string("a\0b", 3));
  size_t matched = 0;
  for (const auto& t : texts) {
    const bool want = std::regex_match(t, re);
    EXPECT_EQ(matchesErrorCodePattern(t), want) << '"' << t << '"';
    matched += want;
  }
  EXPECT_GT(matched, 100u);  // the table exercises both answers
}
