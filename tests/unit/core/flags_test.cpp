#include "core/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// A small set shaped like the agent's: booleans, text flags with and without
// a default.
struct TestFlags {
  bool version = false;
  bool submit = false;
  std::string configPath;
  std::string deviceID;
  FlagSet fs{"tavrin-agent"};

  TestFlags() {
    fs.boolFlag("version", &version, false, "print Agent version and exit");
    fs.textFlag("config-path", &configPath, "/var/lib/tavrin/frpc.toml", "path used for generated frpc configuration");
    fs.textFlag("device-id", &deviceID, "", "device id assigned by the control plane");
    fs.boolFlag("submit-diagnostics", &submit, false, "submit the latest structured diagnostic and exit");
  }
};

const std::string kDefaultConfig = "/var/lib/tavrin/frpc.toml";

struct OkCase {
  std::vector<std::string> args;
  bool version;
  bool submit;
  std::string configPath;
  std::string deviceID;
};

TEST(FlagSet, AcceptedCommandLines) {
  const OkCase cases[] = {
      {{}, false, false, kDefaultConfig, ""},
      {{"-version"}, true, false, kDefaultConfig, ""},
      {{"--version"}, true, false, kDefaultConfig, ""},
      {{"-config-path=/a"}, false, false, "/a", ""},
      {{"--config-path=/a"}, false, false, "/a", ""},
      {{"-config-path", "/b"}, false, false, "/b", ""},
      {{"--config-path", "/b"}, false, false, "/b", ""},
      // The next argument is the value, whatever it looks like.
      {{"-config-path", "-version"}, false, false, "-version", ""},
      {{"-config-path", "--"}, false, false, "--", ""},
      {{"-config-path="}, false, false, "", ""},
      {{"-config-path= /x "}, false, false, " /x ", ""},
      {{"-config-path=a=b"}, false, false, "a=b", ""},
      // The last value wins.
      {{"-config-path=/a", "--config-path", "/c", "-device-id=d1", "-device-id", "d2"}, false, false, "/c", "d2"},
      {{"-version", "-version=false"}, false, false, kDefaultConfig, ""},
      // A boolean never takes the next argument: "false" is the first non-flag.
      {{"-version", "false", "-submit-diagnostics"}, true, false, kDefaultConfig, ""},
      // "--" ends the flags; so do a non-flag, "-" alone and an empty argument.
      {{"-version", "--", "-submit-diagnostics"}, true, false, kDefaultConfig, ""},
      {{"--", "-bogus"}, false, false, kDefaultConfig, ""},
      {{"run", "-version"}, false, false, kDefaultConfig, ""},
      {{"-", "-version"}, false, false, kDefaultConfig, ""},
      {{"", "-version"}, false, false, kDefaultConfig, ""},
      {{"-submit-diagnostics", "x", "---", "-bogus"}, false, true, kDefaultConfig, ""},
  };
  for (const auto& c : cases) {
    TestFlags t;
    std::string out;
    auto r = t.fs.parse(c.args, out);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message();
    EXPECT_EQ(out, "") << label;
    EXPECT_EQ(t.version, c.version) << label;
    EXPECT_EQ(t.submit, c.submit) << label;
    EXPECT_EQ(t.configPath, c.configPath) << label;
    EXPECT_EQ(t.deviceID, c.deviceID) << label;
  }
}

TEST(FlagSet, BooleanTruthValues) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : cases) {
    TestFlags t;
    t.version = !want;
    std::string out;
    auto r = t.fs.parse({"-version=" + text}, out);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(t.version, want) << text;
  }
}

struct ErrCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagSet, MalformedCommandLines) {
  const ErrCase cases[] = {
      {{"---version"}, "bad flag syntax: ---version"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Version"}, "flag provided but not defined: -Version"},
      // The version flag does not stop the parsing of what follows it.
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config-path"}, "flag needs an argument: -config-path"},
      {{"-device-id=x", "--device-id"}, "flag needs an argument: -device-id"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"--submit-diagnostics="}, "invalid boolean value \"\" for -submit-diagnostics: parse error"},
      {{"-version= true"}, "invalid boolean value \" true\" for -version: parse error"},
      {{"-version=a\"b\\c"}, "invalid boolean value \"a\\\"b\\\\c\" for -version: parse error"},
      {{"-version=\t\n\x01\x7f"}, "invalid boolean value \"\\t\\n\\x01\\x7f\" for -version: parse error"},
      {{"-version=\xc3\xa9\xe2\x82\xac"}, "invalid boolean value \"\xc3\xa9\xe2\x82\xac\" for -version: parse error"},
      {{"-version=\xff"}, "invalid boolean value \"\\xff\" for -version: parse error"},
      {{"-version=\xc2\xa0\xe2\x80\xa8"}, "invalid boolean value \"\\u00a0\\u2028\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    TestFlags t;
    std::string out;
    auto r = t.fs.parse(c.args, out);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().message(), c.message) << label;
    EXPECT_FALSE(r.error().is(FlagSet::errHelp())) << label;
    // The message line, then the usage text.
    EXPECT_EQ(out, c.message + "\n" + t.fs.usage()) << label;
  }
}

TEST(FlagSet, HelpRequestPrintsUsageOnly) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-version", "-h", "-bogus"},
  };
  for (const auto& args : cases) {
    TestFlags t;
    std::string out;
    auto r = t.fs.parse(args, out);
    std::string label = ::testing::PrintToString(args);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_TRUE(r.error().is(FlagSet::errHelp())) << label;
    EXPECT_EQ(r.error().message(), "flag: help requested") << label;
    EXPECT_EQ(out, t.fs.usage()) << label;
  }
}

TEST(FlagSet, UsageListsFlagsAlphabeticallyWithDefaults) {
  TestFlags t;
  EXPECT_EQ(t.fs.usage(),
            "Usage of tavrin-agent:\n"
            "  -config-path string\n"
            "    \tpath used for generated frpc configuration (default \"/var/lib/tavrin/frpc.toml\")\n"
            "  -device-id string\n"
            "    \tdevice id assigned by the control plane\n"
            "  -submit-diagnostics\n"
            "    \tsubmit the latest structured diagnostic and exit\n"
            "  -version\n"
            "    \tprint Agent version and exit\n");
}

TEST(FlagSet, UsageLayoutDetails) {
  bool b = false;
  std::string q, m;
  FlagSet fs("prog");
  fs.textFlag("quoted", &q, "a\"b\\c\x01", "text with quotes");
  fs.textFlag("multi", &m, "", "first line\nsecond line");
  // A one-letter boolean keeps its help on the flag's line; true is shown.
  fs.boolFlag("b", &b, true, "short");
  EXPECT_TRUE(b);
  EXPECT_EQ(q, "a\"b\\c\x01");
  EXPECT_EQ(fs.usage(),
            "Usage of prog:\n"
            "  -b\tshort (default true)\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -quoted string\n"
            "    \ttext with quotes (default \"a\\\"b\\\\c\\x01\")\n");
}

TEST(FlagSet, ParseErrorLeavesEarlierValuesAndStops) {
  TestFlags t;
  std::string out;
  auto r = t.fs.parse({"-config-path=/a", "-bogus", "-device-id=x"}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(t.configPath, "/a");
  EXPECT_EQ(t.deviceID, "");
}

}  // namespace
