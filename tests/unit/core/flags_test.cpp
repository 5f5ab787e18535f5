#include "core/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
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
  const char* name;
  std::vector<std::string> args;
  bool version;
  bool submit;
  std::string configPath;
  std::string deviceID;
};

void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

const OkCase kAccepted[] = {
    {"NoArguments", {}, false, false, kDefaultConfig, ""},
    {"VersionWithOneDash", {"-version"}, true, false, kDefaultConfig, ""},
    {"VersionWithTwoDashes", {"--version"}, true, false, kDefaultConfig, ""},
    {"ValueAfterEqualsWithOneDash", {"-config-path=/a"}, false, false, "/a", ""},
    {"ValueAfterEqualsWithTwoDashes", {"--config-path=/a"}, false, false, "/a", ""},
    {"ValueAsNextArgumentWithOneDash", {"-config-path", "/b"}, false, false, "/b", ""},
    {"ValueAsNextArgumentWithTwoDashes", {"--config-path", "/b"}, false, false, "/b", ""},
    // The next argument is the value, whatever it looks like.
    {"AFlagAsTheNextArgumentIsTheValue", {"-config-path", "-version"}, false, false, "-version", ""},
    {"DoubleDashAsTheValue", {"-config-path", "--"}, false, false, "--", ""},
    {"AnEmptyValue", {"-config-path="}, false, false, "", ""},
    {"SpacesKeptInTheValue", {"-config-path= /x "}, false, false, " /x ", ""},
    {"AnEqualsSignInTheValue", {"-config-path=a=b"}, false, false, "a=b", ""},
    // The last value wins.
    {"TheLastValueWins",
     {"-config-path=/a", "--config-path", "/c", "-device-id=d1", "-device-id", "d2"},
     false,
     false,
     "/c",
     "d2"},
    {"ALaterFalseTurnsABooleanOff", {"-version", "-version=false"}, false, false, kDefaultConfig, ""},
    // A boolean never takes the next argument: "false" is the first non-flag.
    {"ABooleanNeverTakesTheNextArgument",
     {"-version", "false", "-submit-diagnostics"},
     true,
     false,
     kDefaultConfig,
     ""},
    // "--" ends the flags; so do a non-flag, "-" alone and an empty argument.
    {"DoubleDashEndsTheFlags", {"-version", "--", "-submit-diagnostics"}, true, false, kDefaultConfig, ""},
    {"NothingAfterDoubleDashIsAFlag", {"--", "-bogus"}, false, false, kDefaultConfig, ""},
    {"ANonFlagEndsTheFlags", {"run", "-version"}, false, false, kDefaultConfig, ""},
    {"ALoneDashEndsTheFlags", {"-", "-version"}, false, false, kDefaultConfig, ""},
    {"AnEmptyArgumentEndsTheFlags", {"", "-version"}, false, false, kDefaultConfig, ""},
    {"WhatFollowsANonFlagIsNotLookedAt",
     {"-submit-diagnostics", "x", "---", "-bogus"},
     false,
     true,
     kDefaultConfig,
     ""},
};

class FlagSetAccepted : public testing::TestWithParam<OkCase> {};

TEST_P(FlagSetAccepted, AcceptedCommandLines) {
  const OkCase& c = GetParam();
  TestFlags t;
  std::string out;
  auto r = t.fs.parse(c.args, out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.version, c.version);
  EXPECT_EQ(t.submit, c.submit);
  EXPECT_EQ(t.configPath, c.configPath);
  EXPECT_EQ(t.deviceID, c.deviceID);
}

INSTANTIATE_TEST_SUITE_P(Rows, FlagSetAccepted, testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<OkCase>& info) { return info.param.name; });

const std::pair<std::string, bool> kTruth[] = {
    {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
};

class FlagSetTruth : public testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(FlagSetTruth, BooleanTruthValues) {
  const auto& [text, want] = GetParam();
  TestFlags t;
  t.version = !want;
  std::string out;
  auto r = t.fs.parse({"-version=" + text}, out);
  ASSERT_TRUE(r.has_value()) << text;
  EXPECT_EQ(t.version, want) << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, FlagSetTruth, testing::ValuesIn(kTruth),
                         [](const testing::TestParamInfo<std::pair<std::string, bool>>& info) {
                           return info.param.first;
                         });

struct ErrCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

const ErrCase kMalformed[] = {
    {"ThreeDashes", {"---version"}, "bad flag syntax: ---version"},
    {"OnlyThreeDashes", {"---"}, "bad flag syntax: ---"},
    {"ANameThatBeginsWithEqualsOneDash", {"-=x"}, "bad flag syntax: -=x"},
    {"ANameThatBeginsWithEqualsTwoDashes", {"--=x"}, "bad flag syntax: --=x"},
    {"EqualsAlone", {"-="}, "bad flag syntax: -="},
    {"AnUndefinedFlag", {"-bogus"}, "flag provided but not defined: -bogus"},
    {"AnUndefinedFlagWithAValue", {"--bogus=1"}, "flag provided but not defined: -bogus"},
    {"NamesAreCaseSensitive", {"-Version"}, "flag provided but not defined: -Version"},
    // The version flag does not stop the parsing of what follows it.
    {"VersionDoesNotStopTheParsing", {"-version", "-bogus"}, "flag provided but not defined: -bogus"},
    {"ATextFlagWithoutItsValue", {"-config-path"}, "flag needs an argument: -config-path"},
    {"ATextFlagWithoutItsValueAtTheEnd", {"-device-id=x", "--device-id"}, "flag needs an argument: -device-id"},
    {"YesIsNoTruthValue", {"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
    {"AnEmptyTruthValue", {"--submit-diagnostics="}, "invalid boolean value \"\" for -submit-diagnostics: parse error"},
    {"ATruthValueWithASpace", {"-version= true"}, "invalid boolean value \" true\" for -version: parse error"},
    {"QuotesAndBackslashesEscaped",
     {"-version=a\"b\\c"},
     "invalid boolean value \"a\\\"b\\\\c\" for -version: parse error"},
    {"ControlCharactersEscaped",
     {"-version=\t\n\x01\x7f"},
     "invalid boolean value \"\\t\\n\\x01\\x7f\" for -version: parse error"},
    {"UTF8Kept",
     {"-version=\xc3\xa9\xe2\x82\xac"},
     "invalid boolean value \"\xc3\xa9\xe2\x82\xac\" for -version: parse error"},
    {"InvalidUTF8Escaped", {"-version=\xff"}, "invalid boolean value \"\\xff\" for -version: parse error"},
    {"UnprintableCodePointsEscaped",
     {"-version=\xc2\xa0\xe2\x80\xa8"},
     "invalid boolean value \"\\u00a0\\u2028\" for -version: parse error"},
};

class FlagSetMalformed : public testing::TestWithParam<ErrCase> {};

TEST_P(FlagSetMalformed, MalformedCommandLines) {
  const ErrCase& c = GetParam();
  TestFlags t;
  std::string out;
  auto r = t.fs.parse(c.args, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.message);
  EXPECT_FALSE(r.error().is(FlagSet::errHelp()));
  // The message line, then the usage text.
  EXPECT_EQ(out, c.message + "\n" + t.fs.usage());
}

INSTANTIATE_TEST_SUITE_P(Rows, FlagSetMalformed, testing::ValuesIn(kMalformed),
                         [](const testing::TestParamInfo<ErrCase>& info) { return info.param.name; });

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

const HelpCase kHelp[] = {
    {"H", {"-h"}},
    {"Help", {"-help"}},
    {"HWithTwoDashes", {"--h"}},
    {"HelpWithTwoDashes", {"--help"}},
    {"HelpWithAValue", {"-help=1"}},
    {"HelpAfterVersionBeforeAnUndefinedFlag", {"-version", "-h", "-bogus"}},
};

class FlagSetHelp : public testing::TestWithParam<HelpCase> {};

TEST_P(FlagSetHelp, HelpRequestPrintsUsageOnly) {
  TestFlags t;
  std::string out;
  auto r = t.fs.parse(GetParam().args, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(FlagSet::errHelp()));
  EXPECT_EQ(r.error().message(), "flag: help requested");
  EXPECT_EQ(out, t.fs.usage());
}

INSTANTIATE_TEST_SUITE_P(Rows, FlagSetHelp, testing::ValuesIn(kHelp),
                         [](const testing::TestParamInfo<HelpCase>& info) { return info.param.name; });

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
