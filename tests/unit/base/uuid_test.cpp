#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "row_names.h"

using namespace tavrin;

namespace {

const std::regex& referencePattern() {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$");
  return re;
}

}  // namespace

TEST(UUIDTest, PatternAgreesWithRegularExpression) {
  const std::string valid = "123e4567-e89b-42d3-a456-426614174000";
  std::vector<std::string> cases = {
      "",
      valid,
      "123E4567-E89B-12D3-A456-426614174000",
      "123e4567-e89b-52d3-b456-426614174000",
      "123e4567-e89b-02d3-a456-426614174000",
      "123e4567-e89b-62d3-a456-426614174000",
      "123e4567-e89b-42d3-c456-426614174000",
      "123e4567-e89b-42d3-7456-426614174000",
      "00000000-0000-0000-0000-000000000000",
      "{123e4567-e89b-42d3-a456-426614174000}",
      "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
      "123e4567e89b42d3a456426614174000",
      "123e4567-e89b-42d3-a456-42661417400",
      "123e4567-e89b-42d3-a456-4266141740000",
      "123e4567-e89b-42d3-a456_426614174000",
      "123e4567-e89b-42d3-a456-42661417400g",
      " 123e4567-e89b-42d3-a456-426614174000",
      "123e4567-e89b-42d3-a456-426614174000\n",
      "123e4567-e89b-42d3-a456-426614174000\nsecond",
      "123e456--e89b-42d3-a456-426614174000",
      "123e4567-e89b-42d3-a456-4266141740-0",
      "--------------------------------------",
  };
  // Every single-character change of a valid id, over a set of characters
  // that covers each class the pattern distinguishes.
  const std::string alphabet = "0159aAbBcCfFgG-x\n ";
  for (size_t i = 0; i < valid.size(); ++i) {
    for (char ch : alphabet) {
      std::string s = valid;
      s[i] = ch;
      cases.push_back(s);
    }
  }
  for (const auto& s : cases) {
    EXPECT_EQ(matchesUUIDPattern(s), std::regex_match(s, referencePattern())) << "\"" << s << "\"";
  }
  EXPECT_TRUE(matchesUUIDPattern(valid));
}

namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct TextCase {
  std::string text;
  bool hyphenated;  // isHyphenatedUUID
  bool accepted;    // isAcceptedUUIDText
};

const TextCase kTexts[] = {
    {kId, true, true},
    {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, true},
    {"00000000-0000-0000-0000-000000000000", true, true},  // version and variant unchecked
    {"urn:uuid:" + kId, false, true},
    {"URN:Uuid:" + kId, false, true},
    {"urn:uuld:" + kId, false, false},
    {"{" + kId + "}", false, true},
    {"(" + kId + "]", false, true},
    {"{" + kId, false, false},
    {"0f8fad5bd9cb469fa16570867728950e", false, true},
    {"0f8fad5bd9cb469fa16570867728950g", false, false},
    {kId + "0", false, false},
    {"0f8fad5bd-9cb-469f-a165-70867728950e", false, false},
    {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false},
    {"{0f8fad5b-d9cb-469f-a165-70867728950g}", false, false},
    {"", false, false},
};

class UUIDText : public ::testing::TestWithParam<TextCase> {};

TEST_P(UUIDText, AcceptedTextsAreTheFormsOtherSoftwareWrites) {
  const TextCase& c = GetParam();
  EXPECT_EQ(isHyphenatedUUID(c.text), c.hyphenated) << c.text;
  EXPECT_EQ(isAcceptedUUIDText(c.text), c.accepted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, UUIDText, ::testing::ValuesIn(kTexts),
                         testing_support::rowsNamedBy([](const TextCase& c) { return c.text; }));

}  // namespace

TEST(UUIDTest, TheHyphenatedFormHasItsFixedSize) {
  EXPECT_EQ(kId.size(), kUUIDTextSize);
}
