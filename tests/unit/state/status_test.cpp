#include "state/status.h"
#include "platform_forms.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "platform/platform.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Timestamp at(int64_t unix, int32_t nanos = 0, int32_t offset = 0) {
  Timestamp t;
  t.unixSeconds = unix;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

Timestamp parsed(std::string_view text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Timestamp{});
}

using testing_support::TempDir;

}  // namespace

TEST(EncodeLocalStatus, ExactBytes) {
  const Timestamp updated = at(1797464585, 120000000);  // 2026-12-16T23:43:05.12Z
  struct Case {
    std::string name;
    LocalStatus s;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"no plan",
                   {std::string(kID), std::nullopt, updated},
                   R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","online":true,)"
                   R"("updated_at":"2026-12-16T23:43:05.12Z"})"
                   "\n"});
  cases.push_back({"plan with zero starts_at",
                   {std::string(kID),
                    PlanStatus{"basic", "Basic", "active", Timestamp{}, parsed("2027-01-01T00:00:00Z")},
                    at(1797464585)},
                   R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","online":true,)"
                   R"("plan":{"product_code":"basic","product_name":"Basic","status":"active",)"
                   R"("starts_at":"0001-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z"},)"
                   R"("updated_at":"2026-12-16T23:43:05Z"})"
                   "\n"});
  cases.push_back({"offsets kept, zero offset as Z",
                   {std::string(kID),
                    PlanStatus{"", "", "", parsed("2026-01-01T00:00:00+00:00"),
                               parsed("2027-01-01T00:00:00.250+08:00")},
                    at(1797464585, 1)},
                   R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","online":true,)"
                   R"("plan":{"product_code":"","product_name":"","status":"",)"
                   R"("starts_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00.25+08:00"},)"
                   R"("updated_at":"2026-12-16T23:43:05.000000001Z"})"
                   "\n"});
  cases.push_back({"escapes",
                   {"<id>",
                    PlanStatus{"a\"b\\c", "Basic & <Pro>", "line\nbreak\u2028", Timestamp{}, Timestamp{}},
                    at(1797464585, 500000000)},
                   R"({"device_id":"\u003cid\u003e","online":true,)"
                   R"("plan":{"product_code":"a\"b\\c","product_name":"Basic \u0026 \u003cPro\u003e",)"
                   R"("status":"line\nbreak\u2028","starts_at":"0001-01-01T00:00:00Z",)"
                   R"("expires_at":"0001-01-01T00:00:00Z"},"updated_at":"2026-12-16T23:43:05.5Z"})"
                   "\n"});
  cases.push_back({"empty device id",
                   {"", std::nullopt, at(1797464585)},
                   R"({"device_id":"","online":true,"updated_at":"2026-12-16T23:43:05Z"})"
                   "\n"});
  for (const auto& c : cases) {
    EXPECT_EQ(encodeLocalStatus(c.s), c.want) << c.name;
  }
}

TEST(WriteLocalStatus, BlankPathWritesNothing) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string path : {"", " ", " \t\n", "\u3000"}) {
    const StatusFile status(path);
    auto r = status.writeLocalStatus(std::string(kID), std::nullopt);
    EXPECT_TRUE(r.has_value()) << '"' << path << '"';
  }
  const bool empty = fs::is_empty(dir.path());
  fs::current_path(before);
  EXPECT_TRUE(empty) << "a blank status path created a file";
}

TEST(WriteLocalStatus, WritesPrivateFileInUTC) {
  TempDir dir;
  const StatusFile status(dir.file("var/lib/tavrin/status.json"));  // directory chain does not exist yet
  auto r = status.writeLocalStatus(std::string(kID), PlanStatus{"basic", "Basic", "active", Timestamp{}, Timestamp{}});
  ASSERT_TRUE(r.has_value()) << r.error().message();

  auto content = platform::readFile(status.path());
  ASSERT_TRUE(content.has_value()) << content.error().message();
  const std::regex shape(
      R"(\{"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","online":true,"plan":\{"product_code":"basic",)"
      R"("product_name":"Basic","status":"active","starts_at":"0001-01-01T00:00:00Z",)"
      R"("expires_at":"0001-01-01T00:00:00Z"\},"updated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z"\}\n)");
  EXPECT_TRUE(std::regex_match(*content, shape)) << *content;
  testing_support::expectPrivatePath(status.path(), false);

  // Rewriting replaces the whole file.
  ASSERT_TRUE(status.writeLocalStatus(std::string(kID), std::nullopt).has_value());
  auto again = platform::readFile(status.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->find("\"plan\""), std::string::npos) << *again;
}

TEST(WriteLocalStatus, WriteFailureIsReturned) {
  TempDir dir;
  const StatusFile status(dir.file("taken"));
  fs::create_directories(status.path() + "/inside");  // a directory where the file should go
  auto r = status.writeLocalStatus(std::string(kID), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().osErrno(), 0) << r.error().message();
  EXPECT_TRUE(fs::is_directory(status.path()));
}
