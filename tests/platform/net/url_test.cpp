#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/data/Json.h"
#include "platform/net/URL.h"
#include "support/TestData.h"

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

// Custom-scheme deep links come in every one of these shapes; the authority is only what
// follows "//", and it may be empty.
TEST(URLTest, ReadsOneTwoAndThreeSlashURLsAsTheGenericSyntaxDoes) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"myapp:///open", std::nullopt, "/open", std::nullopt},
      {"myapp:/open", std::nullopt, "/open", std::nullopt},
      {"myapp:open?x=1", std::nullopt, "open", "x=1"},
      {"myapp://open", "open", "", std::nullopt},
      {"myapp://open/", "open", "/", std::nullopt},
      {"myapp://?x", std::nullopt, "", "x"},
      {"https://h.com?q", "h.com", "", "q"},
      {"https://h.com/a/../b", "h.com", "/a/../b", std::nullopt},
      {"g:h", std::nullopt, "h", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
  }
}

TEST(URLTest, SplitsThePathBeforeDecodingEachSegment) {
  auto url = URL::parse("https://h.com/t%2Fx/l%20m/%FF/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathSegments(), (std::vector<std::string>{"t/x", "l m", "\xFF", ""}));
  EXPECT_EQ(url->path(), "/t/x/l m/\xFF/");
  // An escape that does not decode stays as written, in its own segment only.
  auto broken = URL::parse("https://h.com/a%zz/b%41");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->pathSegments(), (std::vector<std::string>{"a%zz", "bA"}));
}

TEST(URLTest, AnAuthorityMustHoldAValidHost) {
  for (const char* text :
       {"http://?", "http://#", "https://", "https://:443/", "https://user@/x", "myapp://:80/", "https://a|b.com/",
        "https://a%7Cb.com/", "https://a%zz.com/", "https://a%25.com/", "https://a%.com/", "https://a\x7F.com/",
        "https://a%7F.com/", "https://a%2Fb.com/", "https://a%00b.com/", "https://[zz::1]/", "https://[::1/",
        "myapp://a|b/x", "https://h.com/a%00b/c", "myapp:/x%00",
        // libcurl reads a host into these although they name none.
        "http:/127.0.0.1:18929/one-slash", "https:/example.com/", "https:example.com/", "http:a:b@www.example.com",
        // Escapes that decode to a short IPv4 form the resolver reads
        // as another address.
        "http://%30%78%37%66.1:18929/", "http://%31%32%37.1/", "http://127.1/"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  for (const char* text :
       {"https://a%41.com/", "https://xn--mnchen-3ya.de/", "https://a_b.example/", "https://[::1]:8443/x",
        "https://user:pw@h.com/", "myapp:///", "http://%31%32%37.0.0.1/", "myapp:/open"}) {
    EXPECT_TRUE(URL::parse(text)) << text;
  }
  EXPECT_EQ(URL::parse("https://a%41.com/")->host(), "aA.com");
}

TEST(URLTest, RefusesWhatIsNotAnAbsoluteURL) {
  for (const char* text : {"", "not a url", "/relative/path", "example.com/path", "https://exa mple.com/",
                           "https://example.com:99999/", "https://h.com/\x01", "1abc:x", ":x"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
  EXPECT_FALSE(URL::parse(std::string_view("https://a.com/\0x", 16)));
}

TEST(URLTest, SplitsAndDecodesQueryItemsInOrder) {
  auto url = URL::parse("https://h/p?b=2&a=1&flag&empty=&amp=%26%3D&sp=a%20b+c&&u=%C3%A9");
  ASSERT_TRUE(url);
  const std::vector<URLQueryItem> expected{{"b", "2"},    {"a", "1"},      {"flag", std::nullopt}, {"empty", ""},
                                           {"amp", "&="}, {"sp", "a b+c"}, {"u", "\xC3\xA9"}};
  EXPECT_EQ(url->queryItems(), expected);
}

TEST(URLTest, BuildsFromComponentsSoTheItemsReadBackUnchanged) {
  URLComponents components;
  components.scheme = "https";
  components.host = "launches.trakelle.com";
  components.path = "/api/v6.14/ios event";
  components.queryItems =
      std::vector<URLQueryItem>{{"app_id", "id123"}, {"q", "a&b=c+d e"}, {"none", std::nullopt}, {"u", "\xC3\xA9"}};
  auto url = URL::fromComponents(components);
  ASSERT_TRUE(url);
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
  for (const Case& c :
       {Case{"/next?y=2", "https://a.example.com/next?y=2"}, Case{"other", "https://a.example.com/dir/other"},
        Case{"../up", "https://a.example.com/up"}, Case{"https://b.example.com/x", "https://b.example.com/x"},
        Case{"trakelle-demo://open?id=1", "trakelle-demo://open?id=1"}}) {
    auto resolved = base->resolve(c.reference);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
  }
}

TEST(URLTest, ResolvesEveryExampleOfRFC3986) {
  const auto file = test::testDataPath("rfc3986/reference_resolution.json");
  if (!file) GTEST_SKIP() << "the RFC 3986 examples are not on this machine (TRAKELLE_TESTDATA_DIR)";
  std::ifstream in(*file);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parseJson(text.str());
  ASSERT_TRUE(parsed);
  const Value& suite = *parsed.value();
  const auto base = URL::parse(*suite.find("base")->asString());
  ASSERT_TRUE(base);
  const auto* cases = suite.find("cases")->getIf<Value::Array>();
  ASSERT_TRUE(cases);
  ASSERT_GE(cases->size(), 40u);
  for (const Value& c : *cases) {
    const auto& pair = *c.getIf<Value::Array>();
    const std::string reference = *pair.at(0).asString();
    const std::string expected = *pair.at(1).asString();
    const auto resolved = base->resolve(reference);
    // "http:g" is a web URL without a host to the generic syntax and one on the host "g"
    // to libcurl: no URL at all, rather than a host that is not the one fetched.
    if (expected.starts_with("http:") && !expected.starts_with("http://")) {
      EXPECT_FALSE(resolved) << "\"" << reference << "\"";
      continue;
    }
    ASSERT_TRUE(resolved) << "\"" << reference << "\"";
    EXPECT_EQ(resolved->absoluteString(), expected) << "\"" << reference << "\"";
  }
}

// The host libcurl connects to for a text: its own reading of the URL, escapes decoded, and
// a numeric form as the resolver reads it ("0x7f.1" is 127.0.0.1). Nothing when libcurl
// takes no host from the text.
std::optional<std::string> hostLibcurlConnectsTo(const std::string& text) {
  CURLU* handle = curl_url();
  std::optional<std::string> host;
  char* raw = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &raw, CURLU_URLDECODE) == CURLUE_OK && raw != nullptr) {
    host = raw;
    curl_free(raw);
  }
  curl_url_cleanup(handle);
  if (!host) return host;
  if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
  in_addr address{};
  char plain[INET_ADDRSTRLEN] = {};
  if (::inet_aton(host->c_str(), &address) == 1 && ::inet_ntop(AF_INET, &address, plain, sizeof plain)) {
    return std::string(plain);
  }
  return host;
}

// The WHATWG cases follow browsers where the platform follows RFC 3986, so their expected
// results do not apply here. What must hold for every one of them: a web URL this type
// accepts, whether from the text alone or resolved against the case's base, names the very
// host libcurl would connect to, or the checks made on its host are made on another one.
TEST(URLTest, EveryWebURLOfTheWhatwgSuiteNamesTheHostLibcurlConnectsTo) {
  const auto file = test::testDataPath("whatwg-url/urltestdata.json");
  if (!file) GTEST_SKIP() << "the WHATWG URL cases are not on this machine (TRAKELLE_TESTDATA_DIR)";
  std::ifstream in(*file);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parseJson(text.str());
  ASSERT_TRUE(parsed);
  const auto* cases = parsed.value()->getIf<Value::Array>();
  ASSERT_TRUE(cases);
  std::size_t webURLs = 0;
  for (const Value& c : *cases) {
    const Value* input = c.find("input");
    if (!input || !input->asString()) continue;  // the suite's comments
    std::vector<URL> accepted;
    if (auto url = URL::parse(*input->asString())) accepted.push_back(*url);
    if (const Value* base = c.find("base"); base && base->asString()) {
      if (auto baseURL = URL::parse(*base->asString())) {
        if (auto resolved = baseURL->resolve(*input->asString())) accepted.push_back(*resolved);
      }
    }
    for (const URL& url : accepted) {
      if (url.scheme() != "http" && url.scheme() != "https") continue;
      ++webURLs;
      const auto theirs = hostLibcurlConnectsTo(url.absoluteString());
      if (!url.host() || !theirs) {
        ADD_FAILURE() << url.absoluteString() << ": " << url.host().value_or("no host") << " but libcurl "
                      << theirs.value_or("no host");
        continue;
      }
      EXPECT_EQ(::strcasecmp(url.host()->c_str(), theirs->c_str()), 0)
          << url.absoluteString() << ": " << *url.host() << " but libcurl " << *theirs;
    }
  }
  EXPECT_GT(webURLs, 100u);
}

}  // namespace
}  // namespace trakelle
