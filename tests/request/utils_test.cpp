/*
 * Checks the TrakelleUtils helpers and tksdk_stringify against literal expected results.
 * Table-driven tests loop over their cases and stream the case's name or input into the failure
 * message, so a bad row can be told from its neighbours. Tests that look at logging install a
 * RecordingLogClient before the call and read the recorded entries back after it, so the install
 * has to come first.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request/TrakelleUtils.h"
#include "support/RecordingLogClient.h"

namespace trakelle {
namespace {

using Bytes = TrakelleUtils::Bytes;

// Builds the string from the byte range, not from a C string, so a zero byte would stay in the
// text instead of ending it.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Puts the value one level below the root: key "x" gives {"app_id": "id123", "nested": {"x":
// ...}}. A check that looked at the top level alone would miss it.
Value dictionaryWith(std::string key, Value value) {
  return Value(
      Value::Dictionary{{"app_id", "id123"}, {"nested", Value::Dictionary{{std::move(key), std::move(value)}}}});
}

// ---- JSON bodies --------------------------------------------------------------------------

TEST(JSONFromParametersTest, WritesCompactSortedJsonAndLeavesTheStatusAlone) {
  const Value body(Value::Dictionary{
      {"uid", "1700-42"},
      {"counter", 3},
      {"meta", Value::Dictionary{{"flag", true}, {"list", Value::Array{1, "two", nullptr}}}},
      {"ratio", 0.25},
  });
  // 7 is neither the failure value -1 nor a likely success value such as 0, so a write to the
  // status on success would show.
  std::int64_t status = 7;
  auto json = TrakelleUtils::JSONFromParameters(body, &status);
  ASSERT_TRUE(json);
  EXPECT_EQ(text(*json), R"({"counter":3,"meta":{"flag":true,"list":[1,"two",null]},"ratio":0.25,"uid":"1700-42"})");
  EXPECT_EQ(status, 7);
}

// Values JSON cannot carry, anywhere in the body: no bytes, status -1, one exception
// record, no exception thrown.
TEST(JSONFromParametersTest, BodyThatJsonCannotCarryIsRefusedAndReportedOnce) {
  struct Case {
    const char* name;
    Value body;
  };
  // Each body has one thing wrong. "\xC3" opens a two-byte UTF-8 sequence that is never finished,
  // and "\xFF" cannot occur in UTF-8 at all. The last row is a good string that is refused because
  // the root is not a collection.
  const Case cases[] = {
      {"date", dictionaryWith("when", Value::date(1700000000))},
      {"data", dictionaryWith("blob", Value::data("\x01\x02"))},
      {"nan", dictionaryWith("x", std::numeric_limits<double>::quiet_NaN())},
      {"infinity", dictionaryWith("x", -std::numeric_limits<double>::infinity())},
      {"invalid utf-8 value", dictionaryWith("name", std::string("caf\xC3", 4))},
      {"invalid utf-8 key", dictionaryWith(std::string("k\xFF"), "v")},
      {"date in array", Value(Value::Dictionary{{"a", Value::Array{1, Value::date(0)}}})},
      {"not a collection", Value("just text")},
  };
  for (const Case& c : cases) {
    // A new client for each case keeps the count of one exception below from including records of
    // earlier cases.
    auto log = RecordingLogClient::install();
    std::int64_t status = 0;
    EXPECT_FALSE(TrakelleUtils::JSONFromParameters(c.body, &status)) << c.name;
    EXPECT_EQ(status, -1) << c.name;
    const auto exceptions = log->exceptions();
    ASSERT_EQ(exceptions.size(), 1u) << c.name;
    EXPECT_EQ(exceptions[0].exceptionLabel, "TrakelleUtils_JSONFromParameters");
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the prefix is left open.
    EXPECT_EQ(exceptions[0].text.rfind("Error serializing NSDictionary to NSData: ", 0), 0u) << exceptions[0].text;
  }
}

TEST(StringifyTest, WritesJsonTextOrNothing) {
  EXPECT_EQ(tksdk_stringify(Value(Value::Dictionary{{"b", 1}, {"a", "x/y"}})), R"({"a":"x/y","b":1})");
  EXPECT_EQ(tksdk_stringify(Value(Value::Dictionary{})), "{}");

  auto log = RecordingLogClient::install();
  // The empty string marks failure and cannot be mistaken for an empty dictionary, which gives
  // "{}".
  EXPECT_EQ(tksdk_stringify(dictionaryWith("when", Value::date(1))), "");
  const auto lines = log->textsContaining("Error serializing JSON for stringify ");
  // The error line and the same text as an exception record.
  ASSERT_EQ(lines.size(), 2u);
  const auto exceptions = log->exceptions();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].exceptionLabel, "TrakelleUtils_tksdk_stringify");
  // Entries without an exception label are the plain log lines, and the flag is checked on those
  // alone.
  for (const auto& entry : log->entries()) {
    if (entry.exceptionLabel.empty()) {
      EXPECT_EQ(entry.flag, 2u);
    }
  }
}

// ---- Request log line ---------------------------------------------------------------------

TEST(LogRequestContentTest, LabelFollowsTheOptionsPrecedence) {
  const std::string separator = "\n<~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~~+~>\n";
  struct Case {
    std::uint64_t options;
    const char* label;
  };
  // Several rows set more than one bit to pin the precedence. 0x500 is 0x400 with 0x100 and reads
  // iAd, not Start; 0x180 is 0x100 with 0x80 and reads Start, not Event. Values with none of the
  // known bits, 0x4 and 0, fall to Other.
  const Case cases[] = {
      {0x1900, "<~+~   SEND First Start:   "}, {0x500, "<~+~   SEND iAd:   "},  {0x100, "<~+~   SEND Start:   "},
      {0x180, "<~+~   SEND Start:   "},        {0x80, "<~+~   SEND Event:   "}, {0x8000, "<~+~   SEND DDL:   "},
      {0x4, "<~+~   SEND Other:   "},          {0, "<~+~   SEND Other:   "},
  };
  for (const Case& c : cases) {
    auto log = RecordingLogClient::install();
    TrakelleUtils::logRequestContent(c.options, "https://x/y", "{\"a\":1}");
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    // The separator brings its own line breaks at both ends, so the extra "\n" before and after
    // the body leaves blank lines around it.
    EXPECT_EQ(entries[0].text, "\n" + separator + c.label + "https://x/y" + separator + "\n{\"a\":1}\n" + separator);
    EXPECT_EQ(entries[0].flag, 1u);
  }
}

// ---- Digests and joins --------------------------------------------------------------------

TEST(HexTest, WritesLowercaseAndWipesTheBuffer) {
  // 0x00 and 0x0f need a leading zero to keep two digits per byte, and 0xa0 and 0xff show the
  // letter case. The call zeroes its input, so a caller must not need the digest bytes afterwards.
  std::uint8_t buffer[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(TrakelleUtils::toHexString(buffer, sizeof buffer), "000fa0ff");
  for (std::uint8_t byte : buffer) EXPECT_EQ(byte, 0);
  EXPECT_EQ(TrakelleUtils::toHexString(nullptr, 0), "");
}

TEST(SignatureJoinTest, JoinsWithInvisibleSeparatorOnlyBetweenParts) {
  // The separator is U+2063, E2 81 A3 in UTF-8. Empty parts still count, so three parts give two
  // separators even with nothing between them. The literal is split because "\xA3c" would be read
  // as one longer hex escape.
  EXPECT_EQ(TrakelleUtils::signatureJoin({"a", "", "c"}),
            "a\xE2\x81\xA3\xE2\x81\xA3"
            "c");
  EXPECT_EQ(TrakelleUtils::signatureJoin({"", "b"}),
            "\xE2\x81\xA3"
            "b");
  EXPECT_EQ(TrakelleUtils::signatureJoin({"only"}), "only");
  EXPECT_EQ(TrakelleUtils::signatureJoin(std::initializer_list<std::string_view>{}), "");
  const std::vector<std::string> parts = {"trakelle.com", "v1", "id42"};
  EXPECT_EQ(TrakelleUtils::signatureJoin(parts), "trakelle.com\xE2\x81\xA3v1\xE2\x81\xA3id42");
}

// ---- Strings ------------------------------------------------------------------------------

TEST(StringUtilsTest, ReversesByUserPerceivedCharacter) {
  struct Case {
    const char* name;
    std::string input;
    std::string reversed;
  };
  // What moves is the whole visible character, not the byte or code point: "ae\xCC\x81z" has the
  // units a, e with its accent, and z. Four regional indicators pair up from the left as two
  // flags, which swap places without being broken. Bytes that are not valid UTF-8 count as one
  // unit each.
  const Case cases[] = {
      {"ascii", "abc", "cba"},
      {"empty", "", ""},
      {"two-byte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"combining mark stays after its base", "ae\xCC\x81z",
       "ze\xCC\x81"
       "a"},
      {"astral code point",
       "a\xF0\x9F\x98\x80"
       "b",
       "b\xF0\x9F\x98\x80"
       "a"},
      {"skin tone modifier", "x\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDx"},
      {"zwj sequence", "1\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"
       "1"},
      {"flags stay paired", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
      {"crlf keeps its order", "a\r\nb", "b\r\na"},
      {"invalid bytes move one by one", std::string("a\xFF\xC3", 3),
       std::string("\xC3\xFF"
                   "a",
                   3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrakelleUtils::reversedStringFromString(c.input), c.reversed) << c.name;
  }
}

TEST(StringUtilsTest, SmallHelpers) {
  // The length is in bytes: 1 for h, 2 for the accented letter and 4 for the emoji make 7.
  EXPECT_EQ(TrakelleUtils::getUTF8Length("h\xC3\xA9\xF0\x9F\x98\x80"), 7u);
  EXPECT_EQ(TrakelleUtils::unite(std::vector<std::string>{"ab", "", "c"}), "abc");
  EXPECT_EQ(TrakelleUtils::unite(std::vector<std::string>{}), "");
  EXPECT_EQ(TrakelleUtils::qualifiedAppleAppId("123456789"), "id123456789");
  EXPECT_EQ(TrakelleUtils::concatenate("a", "", "c"), "ac");
}

TEST(StringUtilsTest, VersionPattern) {
  struct Case {
    const char* pattern;
    const char* version;
    bool matches;
  };
  const Case cases[] = {
      {"6.14.+", "6.14.0", true},
      {"6.14.+", "6.14.12", true},
      {"6.14.+", "6.15.0", false},
      {"6.14.+", "6.14", false},
      {"6.14.+", "6.14.1.2", false},
      {"6.14.+", "6.14.x", false},
      {"6.14.+", "16.14.1", false},
      {"6.14.3", "6.14.3", true},
      {"6.14.3", "6.14.4", false},
      {"6.14.3.+", "6.14.7", true},
      {"+", "6.14.0", false},
      {"", "", false},
      {"6.14.+", "", false},
      // Pattern parts are text, not a regular expression.
      {"6.1*.+", "6.11.0", false},
      {"6.(.+", "6.(.1", true},
      {"6.[.+", "6.1.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrakelleUtils::currentVersionMatchesPattern(c.pattern, c.version), c.matches)
        << c.pattern << " vs " << c.version;
  }
}

TEST(StringUtilsTest, UrlNeedsSchemeAndHost) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"https://example.com/path?q=1", true},
      {"myapp://open/item", true},
      {"http://[::1]:8080/", true},
      {"https://", false},
      {"example.com/path", false},
      {"/relative/path", false},
      {"mailto:someone@example.com", false},
      {"file:///tmp/x", false},
      {"", false},
      {"not a url", false},
      {std::string("https://a.com\0b", 15), false},
  };
  for (const Case& c : cases) EXPECT_EQ(TrakelleUtils::isValidURLFromString(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace trakelle
