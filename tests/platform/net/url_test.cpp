/*
 * Feeds fixed strings to the URL type and compares what it parses, builds, encodes and resolves.
 * The tests also pin where percent escapes are decoded: path() returns decoded text, query() and
 * absoluteString() keep the escapes, and queryItems() decodes names and values after splitting
 * them.
 */
#include <gtest/gtest.h>

#include "platform/net/URL.h"

namespace trakelle {
namespace {

TEST(URLTest, ReadsTheComponentsOfAnAbsoluteURL) {
  auto url = URL::parse("https://user@Example.com:8443/a%20b/c?x=1&y=%20z#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "https://user@Example.com:8443/a%20b/c?x=1&y=%20z#frag");
  EXPECT_EQ(url->scheme(), "https");
  // The host keeps the case it was written in and comes without the user name and the port.
  EXPECT_EQ(url->host(), "Example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a b/c");
  EXPECT_EQ(url->query(), "x=1&y=%20z");
  EXPECT_EQ(url->fragment(), "frag");

  auto plain = URL::parse("http://[::1]/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host(), "::1");
  // A port that is not written stays absent; the scheme's default of 80 is not filled in.
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->query(), std::nullopt);

  // An app's own scheme, as deep links use.
  auto deepLink = URL::parse("trakelle-demo://open?link=1");
  ASSERT_TRUE(deepLink);
  EXPECT_EQ(deepLink->scheme(), "trakelle-demo");
  EXPECT_EQ(deepLink->host(), "open");
}

TEST(URLTest, RefusesWhatIsNotAnAbsoluteURL) {
  for (const char* text : {"", "not a url", "/relative/path", "example.com/path", "https://exa mple.com/",
                           "https://example.com:99999/"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  EXPECT_FALSE(URL::parse(std::string_view("https://a.com/\0x", 16)));
}

TEST(URLTest, SplitsAndDecodesQueryItemsInOrder) {
  // Splitting comes before decoding, so %26%3D turns into "&=" inside one value. "flag" has no
  // value while "empty=" has an empty one, a plus sign stays a plus, and the gap in "&&" gives no
  // item.
  auto url = URL::parse("https://h/p?b=2&a=1&flag&empty=&amp=%26%3D&sp=a%20b+c&&u=%C3%A9");
  ASSERT_TRUE(url);
  const std::vector<URLQueryItem> expected{{"b", "2"},        {"a", "1"},         {"flag", std::nullopt},
                                           {"empty", ""},     {"amp", "&="},      {"sp", "a b+c"},
                                           {"u", "\xC3\xA9"}};
  EXPECT_EQ(url->queryItems(), expected);
}

TEST(URLTest, BuildsFromComponentsSoTheItemsReadBackUnchanged) {
  URLComponents components;
  components.scheme = "https";
  components.host = "launches.trakelle.com";
  components.path = "/api/v6.14/ios event";
  components.queryItems = std::vector<URLQueryItem>{
      {"app_id", "id123"}, {"q", "a&b=c+d e"}, {"none", std::nullopt}, {"u", "\xC3\xA9"}};
  auto url = URL::fromComponents(components);
  ASSERT_TRUE(url);
  // The &, = and + inside a value are escaped, or reading back would split it or might take the
  // plus for a space. An item without a value is written without an equals sign.
  EXPECT_EQ(url->absoluteString(),
            "https://launches.trakelle.com/api/v6.14/ios%20event?app_id=id123&q=a%26b%3Dc%2Bd%20e&none&u=%C3%A9");
  EXPECT_EQ(url->queryItems(), *components.queryItems);
  EXPECT_EQ(url->path(), "/api/v6.14/ios event");

  auto rebuilt = URL::fromComponents(url->components());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->queryItems(), *components.queryItems);

  components.scheme.reset();
  EXPECT_FALSE(URL::fromComponents(components));
}

TEST(URLTest, PercentEncodesWithTheQueryAllowedSet) {
  // A percent sign already in the text becomes %25, so encoding the same text twice changes it
  // twice.
  EXPECT_EQ(URL::addingPercentEncoding("https://h.com/p?a=b c&d=\xC3\xA9#x%", URLAllowedCharacters::query),
            "https://h.com/p?a=b%20c&d=%C3%A9%23x%25");
  // Here & and = pass unchanged: this set suits a whole query, not a single value that may contain
  // them.
  EXPECT_EQ(URL::addingPercentEncoding("!$&'()*+,;=:@/?-._~", URLAllowedCharacters::query), "!$&'()*+,;=:@/?-._~");
  EXPECT_EQ(URL::addingPercentEncoding("a;b?c", URLAllowedCharacters::path), "a%3Bb%3Fc");
  EXPECT_EQ(URL::addingPercentEncoding("{\"k\":[1,2]}", URLAllowedCharacters::query), "%7B%22k%22:%5B1,2%5D%7D");

  EXPECT_EQ(URL::removingPercentEncoding("a%20b%C3%A9"), "a b\xC3\xA9");
  for (const char* broken : {"%", "%2", "%zz", "abc%4"}) EXPECT_FALSE(URL::removingPercentEncoding(broken)) << broken;
}

TEST(URLTest, ResolvesReferencesAsARedirectWould) {
  auto base = URL::parse("https://a.example.com/dir/page?x=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  };
  // A relative reference replaces the last segment and drops the base's query: "other" takes the
  // place of "page" under /dir/, and "../up" leaves dir as well. The deep link has an empty path,
  // which comes out as a slash.
  for (const Case& c : {Case{"/next?y=2", "https://a.example.com/next?y=2"},
                        Case{"other", "https://a.example.com/dir/other"},
                        Case{"../up", "https://a.example.com/up"},
                        Case{"https://b.example.com/x", "https://b.example.com/x"},
                        Case{"trakelle-demo://open?id=1", "trakelle-demo://open/?id=1"}}) {
    auto resolved = base->resolve(c.reference);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
  }
}

}  // namespace
}  // namespace trakelle
