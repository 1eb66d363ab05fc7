/*
 * Checks that toXmlPropertyList and parsePropertyList carry Value trees through property lists
 * without changing them, and that input they cannot represent faithfully comes back as an error.
 * Written XML is compared with libplist's own output, and read trees with dates taken straight
 * from the text or with expected values. Where libplist's builder cannot easily produce a file,
 * binaryList assembles one from raw objects, so loops, shared nodes and odd keys can be tried.
 * Several refusals must happen before libplist parses the bytes, since its recursion or an abort
 * would take the whole test process down.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/PropertyList.h"
#include "support/TestData.h"
#include "support/HostileFiles.h"

namespace trakelle {
namespace {

// The two dates fall on either side of 2001, where property list time starts: 900000000 is
// 78307200 seconds before it, so a negative offset has to survive as well. Null is left out
// because it has no property list form.
TEST(PropertyListTest, RoundTripKeepsEveryKind) {
  const Value tree(Value::Dictionary{
      {"string", "a <b> & \"c\" é"},
      {"empty", ""},
      {"bool", false},
      {"negative", std::numeric_limits<std::int64_t>::min()},
      {"unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"real", 0.1},
      {"data", Value(Value::Data{0x00, 0x01, 0xFE, 0xFF})},
      {"emptyData", Value(Value::Data{})},
      {"emptyDictionary", Value::Dictionary{}},
      {"date", Value::date(1700000000)},
      {"before2001", Value::date(900000000)},
      {"nested", Value::Array{Value::Dictionary{{"inner", Value::Array{1, "two"}}}, Value::Array{}}},
  });
  const auto xml = toXmlPropertyList(tree);
  ASSERT_TRUE(xml) << xml.error()->message;
  EXPECT_NE(xml.bytes()->find("<date>2023-11-14T22:13:20Z</date>"), std::string::npos) << *xml.bytes();

  const auto parsed = parsePropertyList(*xml.bytes());
  ASSERT_TRUE(parsed) << parsed.error()->message;
  EXPECT_EQ(*parsed.value(), tree);
  // The kind is checked as well as the value: the lowest signed integer must stay signed, while
  // 2^64 - 1 does not fit a signed integer and must come back unsigned.
  EXPECT_TRUE(parsed.value()->find("negative")->isInt64());
  EXPECT_TRUE(parsed.value()->find("unsigned")->isUInt64());
  EXPECT_TRUE(parsed.value()->find("date")->isDate());
}

// The XML is written without libplist's tree, but must stay the bytes libplist writes:
// cache files and stores written by either read back alike.
TEST(PropertyListTest, XmlIsLibplistsByteForByte) {
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"escaping", Value(Value::Dictionary{{"b<&>\"'", "x<&>\"' \xC3\xA9\t\n\r\x01\x7F]]>"}})},
      {"integers",
       Value(Value::Array{0, -5, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::uint64_t>::max()})},
      {"reals", Value(Value::Array{0.1, 3.0, 1e300, -2.5e-7, 0.0, -0.0, 1.5e-5, 123456789012345678.0,
                                   std::numeric_limits<double>::denorm_min()})},
      {"empties", Value(Value::Dictionary{{"d", Value::Dictionary{}}, {"a", Value::Array{}}, {"s", ""}})},
      {"nesting",
       Value(Value::Dictionary{{"arr", Value::Array{"z", Value::Dictionary{{"k", 1}, {"t", true}, {"f", false}}}},
                               {"deep", Value::Array{Value::Array{Value::Array{Value::Dictionary{{"x", 1.25}}}}}}})},
      {"a scalar at the top", Value("top")},
      {"a request body",
       Value(Value::Dictionary{
           {".METADATA",
            Value::Dictionary{{"SDK", "6.14.3"}, {"URL", "https://x/y?a=1&b=2"}, {"TYPE", std::uint64_t{8}}}},
           {".DATA", Value::Dictionary{{"eventvalue", "%7B%22level%22%3A%227%22%7D"},
                                       {"timestamp", 1766041200123.0},
                                       {"deviceData", Value::Dictionary{{"dim", "x"}}}}}})},
      // Kinds it hands to libplist.
      {"data and dates", Value(Value::Array{Value(Value::Data{0x00, 0xFF}), Value::date(1700000000)})},
      {"not finite",
       Value(Value::Array{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both writers get the same tree and the bytes are compared, so indentation, escaping and the
    // spelling of each real count. Comparing parsed trees would let such differences through.
    const auto direct = toXmlPropertyList(c.value);
    const auto reference = toXmlPropertyListThroughLibplist(c.value);
    ASSERT_TRUE(direct) << direct.error()->message;
    ASSERT_TRUE(reference) << reference.error()->message;
    EXPECT_EQ(*direct.bytes(), *reference.bytes());
  }
}

// The XML date form has no place for a fraction, so 1700000000.75 reads back as 1700000000: the
// fraction is cut, not rounded up to the next second.
TEST(PropertyListTest, XmlDatesKeepWholeSecondsOnly) {
  const auto xml = toXmlPropertyList(Value(Value::Array{Value::date(1700000000.75)}));
  ASSERT_TRUE(xml);
  const auto parsed = parsePropertyList(*xml.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed.value()->at(0), Value::date(1700000000));
}

TEST(PropertyListTest, ValuesWithoutAPropertyListFormAreRefused) {
  // 0xFF occurs nowhere in UTF-8. The string with the NUL is built with its length, 3, because the
  // constructor would otherwise stop after the "a". 5e9 seconds after 1970 falls in 2128, well
  // past the last year the writer accepts.
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"null", Value(Value::Dictionary{{"n", Value()}})},
      {"invalid utf-8", Value(Value::Array{std::string("\xFF")})},
      {"embedded NUL", Value(Value::Array{std::string("a\0b", 3)})},
      {"date beyond 2069", Value::date(5e9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = toXmlPropertyList(c.value);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error()->message.empty());
  }
}

TEST(PropertyListTest, ReadsXmlWrittenElsewhere) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.example.game</string>
	<key>TrakelleBufferSize</key>
	<integer>-3</integer>
	<key>Flag</key>
	<true/>
	<key>When</key>
	<date>2001-01-01T00:00:10Z</date>
</dict>
</plist>)";
  const auto parsed = parsePropertyList(xml);
  ASSERT_TRUE(parsed) << parsed.error()->message;
  // The expected date is 978307200, the seconds from 1970 to the start of 2001, plus the 10
  // seconds in the text.
  EXPECT_EQ(*parsed.value(), Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.game"},
                                                     {"TrakelleBufferSize", -3},
                                                     {"Flag", true},
                                                     {"When", Value::date(978307210)}}));
}

// Seconds since 1970 of each "<date>...Z</date>" in the text, in order.
std::vector<double> datesInText(const std::string& text) {
  std::vector<double> out;
  const std::regex date(R"(<date>(-?\d+)-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z</date>)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), date); it != std::sregex_iterator(); ++it) {
    // A tm counts years from 1900 and months from 0, so 2001-01 becomes 101 and 0. timegm reads
    // the fields as UTC, which the Z in the text calls for; mktime would shift the result by the
    // machine's time zone.
    std::tm fields{};
    fields.tm_year = std::stoi((*it)[1]) - 1900;
    fields.tm_mon = std::stoi((*it)[2]) - 1;
    fields.tm_mday = std::stoi((*it)[3]);
    fields.tm_hour = std::stoi((*it)[4]);
    fields.tm_min = std::stoi((*it)[5]);
    fields.tm_sec = std::stoi((*it)[6]);
    out.push_back(static_cast<double>(::timegm(&fields)));
  }
  return out;
}

// Walks the tree depth first and appends to `out` without clearing it. Dictionary entries come in
// the tree's order and not the file's, so the caller sorts both lists before comparing them.
void collectDates(const Value& value, std::vector<double>& out) {
  if (const auto* date = value.getIf<Value::Date>()) out.push_back(date->secondsSince1970);
  if (const auto* array = value.getIf<Value::Array>()) {
    for (const auto& element : *array) collectDates(element, out);
  }
  if (const auto* dictionary = value.getIf<Value::Dictionary>()) {
    for (const auto& [key, element] : *dictionary) collectDates(element, out);
  }
}

TEST(PropertyListTest, DatesOfLibplistsSampleFilesReadBackExactlyInXmlAndBinary) {
  const auto samples = test::testDataPath("libplist/test/data");
  if (!samples) GTEST_SKIP() << "libplist's sample files are not on this machine (TRAKELLE_TESTDATA_DIR)";
  std::size_t checked = 0;
  for (const char* name : {"1.plist", "2.plist", "3.plist", "4.plist", "7.plist"}) {
    SCOPED_TRACE(name);
    std::ifstream in(*samples / name, std::ios::binary);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The expected dates come from the raw text by pattern and not through the parser under test.
    // A sample that cannot be opened reads as an empty string, so the assertion below also catches
    // a missing file instead of comparing two empty lists.
    auto expected = datesInText(xml);
    ASSERT_FALSE(expected.empty());
    std::sort(expected.begin(), expected.end());

    // libplist turns the same XML into the binary form, so both encodings are held to one list of
    // dates.
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    ASSERT_NE(node, nullptr);
    char* binary = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &binary, &length);
    // Binary lists contain zero bytes, so the copy needs the explicit length. It is made before
    // libplist's buffer is released.
    const std::string bytes(binary, length);
    plist_to_bin_free(binary);
    plist_free(node);

    for (const std::string& form : {xml, bytes}) {
      const auto parsed = parsePropertyList(form);
      ASSERT_TRUE(parsed) << parsed.error()->message;
      std::vector<double> read;
      collectDates(*parsed.value(), read);
      std::sort(read.begin(), read.end());
      // Exact comparison of doubles works here because the dates are whole seconds, which a double
      // holds without rounding.
      EXPECT_EQ(read, expected);
    }
    checked += expected.size();
  }
  EXPECT_GT(checked, 0u);
}

TEST(PropertyListTest, ReadsBinaryPropertyLists) {
  plist_t root = plist_new_dict();
  // The dictionary takes ownership of each item set on it, so freeing the root later frees them
  // too. The date is given as seconds and microseconds after 2001: 978307200 + 10 + 0.5 is the
  // 978307210.5 expected below.
  plist_dict_set_item(root, "date", plist_new_date(10, 500000));
  plist_dict_set_item(root, "uid", plist_new_uid(7));
  plist_dict_set_item(root, "negative", plist_new_uint(static_cast<std::uint64_t>(-5)));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  // plist_to_bin filled a buffer of its own, so the tree can go before the bytes are looked at.
  plist_free(root);
  ASSERT_NE(bytes, nullptr);
  const std::string binary(bytes, length);
  plist_to_bin_free(bytes);

  const auto parsed = parsePropertyList(binary);
  ASSERT_TRUE(parsed) << parsed.error()->message;
  EXPECT_EQ(*parsed.value(),
            Value(Value::Dictionary{
                {"date", Value::date(978307210.5)}, {"uid", Value::Dictionary{{"CF$UID", 7u}}}, {"negative", -5}}));
}

TEST(PropertyListTest, GarbageIsAnErrorValue) {
  // The inputs are nothing at all, plain text, XML cut off inside a key, and a binary header
  // followed by two bytes, too short to hold the 32-byte trailer.
  for (const std::string& bytes : {std::string(), std::string("not a plist"), std::string("<plist><dict><key>a"),
                                   std::string("bplist00\x01\x02", 10)}) {
    const auto result = parsePropertyList(bytes);
    EXPECT_FALSE(result) << bytes;
  }
}

// Binary lists by hand: `objects` are the encoded objects (marker and references, one-byte
// references), the root is object 0.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::string table;
  for (const auto& object : objects) {
    // The offset is noted before the object is appended, so the first is 8, just past the header.
    // It is stored in one byte, so each object must start below 256; the longest list built here,
    // 40 arrays of three bytes and an empty one, has its last object at 128.
    table.push_back(static_cast<char>(out.size()));
    out += object;
  }
  const auto tableOffset = out.size();
  out += table;
  // The trailer is 32 bytes: six zeros, the width of an offset, the width of a reference, then
  // object count, root index and table position as 8-byte big-endian numbers.
  out.append(6, '\0');
  out.push_back(1);
  out.push_back(1);
  for (const std::uint64_t field : {std::uint64_t{objects.size()}, std::uint64_t{0}, std::uint64_t{tableOffset}}) {
    for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((field >> (8 * k)) & 0xFF));
  }
  return out;
}

// A file nested far deeper than any list the client writes must be refused before the
// parser (which recurses once a level) sees it; 512 levels are still fine.
TEST(PropertyListTest, NestingAndSharingAreBoundedBeforeParsing) {
  // Object k is 0xA2, an array of two references, both naming object k + 1; the closing 0xA0 is an
  // empty array. The objects take only 121 bytes, so file size alone cannot reveal how large the
  // unfolded tree is.
  std::vector<std::string> doubling;  // each array holds the next one twice: 2^40 nodes unfolded
  for (int k = 0; k < 40; ++k) doubling.push_back(std::string{static_cast<char>(0xA2)} + char(k + 1) + char(k + 1));
  doubling.push_back(std::string{static_cast<char>(0xA0)});
  // 600 openings are more than the 512 levels allowed, so the case that places them in an XML
  // comment parses only if tags there are not counted as nesting.
  std::string openedInText;
  for (int k = 0; k < 600; ++k) openedInText += "<array>";

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: parses
  };
  // The 512 and 513 pairs pin the limit in both encodings. The loop is an array whose single
  // reference, 0, is itself; the out-of-range case refers to object 5 in a list that has one
  // object.
  const Case cases[] = {
      {"xml 300000", nestedXmlPropertyList(300'000), "Property list nested too deeply"},
      {"binary 300000", nestedBinaryPropertyList(300'000), "Property list nested too deeply"},
      {"xml 512", nestedXmlPropertyList(512), nullptr},
      {"xml 513", nestedXmlPropertyList(513), "Property list nested too deeply"},
      {"binary 512", nestedBinaryPropertyList(512), nullptr},
      {"binary 513", nestedBinaryPropertyList(513), "Property list nested too deeply"},
      {"binary loop", binaryList({std::string{static_cast<char>(0xA1), 0}}), "Property list refers to itself"},
      {"binary shared", binaryList(doubling), "Property list too large"},
      {"binary reference out of range", binaryList({std::string{static_cast<char>(0xA1), 5}}), "Not a property list"},
      {"xml tags in a comment", "<plist><!--" + openedInText + "--><string>&lt;array&gt;</string></plist>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parsePropertyList(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error()->message;
    } else {
      ASSERT_FALSE(result);
      // The exact message shows which check refused the file; a failure for some other reason
      // would not pass.
      EXPECT_EQ(result.error()->message, c.error);
    }
  }
}

// A binary date object (marker 0x33, big-endian float of seconds since 2001).
std::string binaryDateObject(double since2001) {
  // memcpy takes the bit pattern of the double, and the shifts below emit it from the highest byte
  // down, so the result does not depend on the machine's byte order. The object is 9 bytes with
  // its marker.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &since2001, sizeof bits);
  std::string object{static_cast<char>(0x33)};
  for (int k = 7; k >= 0; --k) object.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  return object;
}

// The text goes in as it stands, unchecked and unescaped, so a case can supply spaces, a bad
// number or nothing.
std::string xmlInteger(const std::string& text) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><integer>)" + text + "</integer></plist>";
}

// A value read back is the value written, or the document is refused: never a different
// value without an error.
TEST(PropertyListTest, ValuesWithoutAFaithfulReadingAreRefused) {
  // Binary dates count from 2001 and Value::date from 1970, so this is added to the expected
  // value. For 1e300 the sum rounds back to 1e300, which is why that case names it without the
  // constant.
  constexpr double kSince1970To2001 = 978307200.0;
  // The integer cases sit on the edges: -9223372036854775808 and 18446744073709551615 are the last
  // values that fit, and one step beyond either is refused. "1e3" and "2.5" are refused because
  // reading only the leading digits would quietly give 1 and 2.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<Value> expected;  // nothing: refused
  } cases[] = {
      {"binary date in 2199", binaryList({binaryDateObject(6248390400.25)}),
       Value::date(6248390400.25 + kSince1970To2001)},
      {"binary date 1e300", binaryList({binaryDateObject(1e300)}), Value::date(1e300)},
      {"binary date NaN", binaryList({binaryDateObject(std::numeric_limits<double>::quiet_NaN())}), std::nullopt},
      {"binary date +inf", binaryList({binaryDateObject(std::numeric_limits<double>::infinity())}), std::nullopt},
      {"binary date -inf", binaryList({binaryDateObject(-std::numeric_limits<double>::infinity())}), std::nullopt},
      {"integer at the top", xmlInteger("9223372036854775807"), Value(std::numeric_limits<std::int64_t>::max())},
      {"integer at the bottom", xmlInteger("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min())},
      {"unsigned integer at the top", xmlInteger("18446744073709551615"),
       Value(std::numeric_limits<std::uint64_t>::max())},
      {"integer with spaces around", xmlInteger(" 42\n"), Value(42)},
      {"hexadecimal integer", xmlInteger("0x10"), Value(16)},
      {"integer below the bottom", xmlInteger("-9223372036854775809"), std::nullopt},
      {"integer above the top", xmlInteger("18446744073709551616"), std::nullopt},
      {"integer with an exponent", xmlInteger("1e3"), std::nullopt},
      {"integer with a fraction", xmlInteger("2.5"), std::nullopt},
      {"empty integer", xmlInteger(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parsePropertyList(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error()->message;
      EXPECT_EQ(*result.value(), *c.expected);
    } else {
      EXPECT_FALSE(result);
    }
  }
}

// libplist takes any object as a dictionary key and aborts the process when it reads back
// one that is not text or holds a NUL; such files are refused before it sees them.
TEST(PropertyListTest, DictionaryKeysMustBeTextWithoutNul) {
  // Builds a one-pair dictionary, 0xD1, with object 1 as key and object 2, the value true, behind
  // it. Only the key varies between the binary cases, so it alone decides the outcome.
  const auto dictionary = [](std::string key) {
    return binaryList({std::string{static_cast<char>(0xD1), 1, 2}, std::move(key), std::string{0x09}});
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;
  };
  // The high marker digit gives the type and the low one the length: 0x52 is two ASCII characters,
  // 0x61 one UTF-16 unit. The bytes 0, 'a' form a single unit and pass although one byte is zero;
  // a NUL is a unit that is zero as a whole, as in the 0x62 case. The key past the end announces
  // 0x7F, 127 characters, more than the rest of the file holds. In the XML case the NUL is
  // appended as a char because a literal would end there.
  const Case cases[] = {
      {"ascii key", dictionary(std::string{0x52, 'a', 'b'}), true},
      {"utf-16 key", dictionary(std::string{0x61, 0, 'a'}), true},
      {"integer key", dictionary(std::string{0x10, 5}), false},
      {"true as key", dictionary(std::string{0x09}), false},
      {"ascii key with a NUL", dictionary(std::string{0x52, 'a', 0}), false},
      {"utf-16 key with a NUL", dictionary(std::string{0x62, 0, 'a', 0, 0}), false},
      {"key past the end", dictionary(std::string{0x5F, 0x10, 0x7F, 'a'}), false},
      {"xml key with a NUL", std::string("<plist><dict><key>a") + '\0' + "b</key><true/></dict></plist>", false},
      {"xml key with a NUL entity", "<plist><dict><key>a&#0;b</key><true/></dict></plist>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parsePropertyList(c.bytes);
    EXPECT_EQ(static_cast<bool>(result), c.parses) << (result ? std::string() : result.error()->message);
  }
}

}  // namespace
}  // namespace trakelle
