// The reader must accept and refuse exactly what nlohmann-json's parser does, and read the
// same tree; it only has to be faster.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/NlohmannJsonReader.h"
#include "platform/data/Json.h"

namespace trakelle {
namespace {

using namespace std::string_literals;

// Parses one text with both readers and compares the verdict, then the tree. The ASSERT leaves
// just this helper, so a caller that wants to stop has to look for failures itself.
void expectSameAsNlohmann(const std::string& text) {
  // The expected result comes from the reference parser at run time; nullopt means it refuses the
  // text.
  const auto expected = testing::parseWithNlohmann(text);
  const auto read = parseJson(text, true);
  ASSERT_EQ(read.ok(), expected.has_value()) << "text: " << text << (read ? "" : "; reader: " + read.error()->message);
  if (!expected) {
    EXPECT_FALSE(read.error()->message.empty());
    return;
  }
  EXPECT_EQ(*read.value(), *expected) << "text: " << text;
  // The sign of a zero survives too.
  if (const auto* d = expected->getIf<double>()) {
    // -0.0 == 0.0 holds, so the comparison above cannot tell the two apart; signbit can. This
    // looks at a text that is a lone number, such as "-0.0".
    EXPECT_EQ(std::signbit(*d), std::signbit(*read.value()->getIf<double>())) << "text: " << text;
  }
}

TEST(JsonReaderTest, AcceptsAndRefusesWhatNlohmannDoes) {
  // No outcome is listed, because the reference parser supplies it. Number cases sit at edges:
  // 9223372036854775807 is the largest signed 64-bit integer, 18446744073709551615 the largest
  // unsigned one, and 2e-324 lies under half of the smallest double, so it rounds to zero. Texts
  // with a NUL byte need the s suffix: without it "[1]\0junk" would end at the NUL and become
  // "[1]". The nesting rows count objects too: 511 brackets plus an object make 512 levels.
  const std::vector<std::string> texts = {
      // structure
      "{}",
      "[]",
      " { } ",
      "[1,2,3]",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{a:1}",
      "{'a':1}",
      "[1 2]",
      "[[[]]]",
      "[",
      "]",
      "{",
      "}",
      "",
      " ",
      "\t\r\n[]\t\r\n",
      "\v[]",
      "\f[]",
      "[]\v",
      "[] []",
      "{\"a\":1,\"a\":2}",
      "{\"\":0}",
      "[{\"k\":[{}]}]",
      // literals
      "true",
      "false",
      "null",
      "tru",
      "truex",
      "nul",
      "NULL",
      "True",
      "[true,false,null]",
      // numbers
      "0",
      "-0",
      "-0.0",
      "0.0",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "--1",
      "-",
      "1e",
      "1e+",
      "1E3",
      "1e-3",
      "0e0",
      "1.5e+3",
      "2.5E-3",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "1e308",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "1e309",
      "-1e400",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2e-324",
      "0.000000000000000000000000000000000000000000000000000000000000000001e-300",
      "1e99999999999999999999",
      "1e-99999999999999999999",
      "0e99999",
      "1.0000000000000000000000001",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one number too long for a line
      "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
      "0.1",
      "3.141592653589793",
      "1e1",
      "1x",
      "0x10",
      "Infinity",
      "NaN",
      "-Infinity",
      "[1e999]",
      // strings
      "\"\"",
      "\"abc\"",
      "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u0041\\u00e9\\u20ac\"",
      "\"\\u0000\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83dx\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\x\"",
      "\"\\'\"",
      "\"unterminated",
      "\"a\nb\"",
      "\"a\tb\"",
      "\"\x7f\"",
      "\"\x1f\"",
      "\"caf\xC3\xA9\"",
      "\"\xE2\x82\xAC\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xC3\"",
      "\"\xE2\x82\"",
      "\"\x80\"",
      "\"\xC3\\n\"",
      "\"a\\",
      "\"\\u",
      // a NUL byte, which nlohmann-json reads as the end of the text
      "[1]\0junk"s,
      "1\0 2"s,
      "\0[]"s,
      "[1\0]"s,
      "\"a\0\""s,
      "{\"a\":1}  \0"s,
      // a byte-order mark, whole or broken
      "\xEF\xBB\xBF[]",
      "\xEF\xBB\xBF",
      "\xEF\xBB[]",
      "\xEF[]",
      " \xEF\xBB\xBF[]",
      "\xEF\xBB\xBF\xEF\xBB\xBF[]",
      // nesting at and past the limit
      std::string(512, '[') + std::string(512, ']'),
      std::string(513, '[') + std::string(513, ']'),
      std::string(511, '[') + "{\"a\":1}" + std::string(511, ']'),
      std::string(512, '[') + "{}" + std::string(512, ']'),
  };
  // Every text is tried even after a failure, so one run shows all the differences.
  for (const auto& text : texts) expectSameAsNlohmann(text);
}

// Request bodies and answers like the service's, broken byte by byte at random (a fixed
// seed): each broken text is read the same by both or the test names it.
TEST(JsonReaderTest, BrokenDocumentsAreReadAsNlohmannReadsThem) {
  const std::vector<std::string> documents = {
      R"({"app_version_name":"1.2.3","eventName":"level_done","eventValue":"{\"score\":\"12\"}","counter":"42",)"
      R"("deviceData":{"cpu_abi":"x86_64","dim":{"size":"2","ydp":"403.4"}},"timepassedsincelastlaunch":-1,)"
      R"("isFirstCall":false,"date1":"2026-12-18_121500+0000","uid":"1702901234567-1234567","af":[1,2.5,-3e2,null]})",
      R"({"status":"ok","monitor":0,"send_background":1,"wp_domain":"\u00e9x\u00e0mple.com","list":[true,{"a":"\ud83d\ude00"}]})",
      R"([1.5e-7,-0,18446744073709551615,"\"quoted\"",{"":{"":[]}}])",
  };
  // The standard fixes the sequence of mt19937, and plain % is used on it, so a failing text comes
  // back on each run. The generator is shared by the documents: changing the first one can change
  // the edits made to the others.
  std::mt19937 random(20261218);
  // Mostly JSON's own punctuation, digits and the letters of true, false and null, so that many
  // edits stay nearly valid; the rest are control bytes and pieces of UTF-8 sequences, including
  // those of the byte-order mark.
  const std::string alphabet = "{}[]:,\"\\/ 0123456789.eE+-truefalsn\x01\x7f\x80\xC3\xA9\xED\xEF\xBB\xBF\xF0";
  for (const auto& document : documents) {
    // The untouched document goes first, so a difference in it is not blamed on an edit.
    expectSameAsNlohmann(document);
    for (int round = 0; round < 3000; ++round) {
      std::string text = document;
      const int edits = 1 + static_cast<int>(random() % 3);
      // The empty check guards the % text.size() below, which would divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
          case 0: text[at] = alphabet[random() % alphabet.size()]; break;
          // Removes one to three bytes; erase stops at the end of the text when fewer are left.
          case 1: text.erase(at, 1 + random() % 3); break;
          default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        }
      }
      expectSameAsNlohmann(text);
      // Ends the whole test at the first difference, so that the rest of the 9000 rounds do not
      // repeat it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace trakelle
