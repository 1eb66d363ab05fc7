#include <gtest/gtest.h>

#include "attribution/TKSDKLinkResolution.h"
#include "attribution/TKSDKLinkUtils.h"
#include "trakelle/TrakelleDeepLink.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {
namespace {

TEST(LinkUtils, SocialLoginTokensAreRemovedWithTheirKey) {
  struct Case {
    const char* link;
    const char* expected;
  } cases[] = {
      // Between two other parameters: they end up joined by one ampersand.
      {"fb123://authorize?state=a&access_token=SECRET&expires_in=60", "fb123://authorize?state=a&expires_in=60"},
      {"fb://authorize#access_token=SECRET", "fb://authorize#"},
      {"fb42://authorize/?x=1&access_token=SECRET", "fb42://authorize/?x=1"},
      // Every token, wherever it stands, and whatever the case of the scheme.
      {"fb123://authorize?access_token=FIRST&x=1&access_token=SECOND", "fb123://authorize?x=1"},
      {"FB123://Authorize?x=1&access_token=SECRET&y=2", "FB123://Authorize?x=1&y=2"},
      {"fb1://authorize?access_token=A&access_token=B&access_token=C", "fb1://authorize?"},
      {"fb1://authorize?access_token=&x=1", "fb1://authorize?x=1"},
      {"fb1://authorize?my_access_token=KEEP&access_token=T", "fb1://authorize?my_access_token=KEEP"},
      // The key is found as the app would read it, escapes decoded, and in every shape the
      // redirect's URL may take.
      {"fb123://authorize?%61ccess_token=SECRET&x=1", "fb123://authorize?x=1"},
      {"fb123://authorize?access%5Ftoken=SECRET&x=1", "fb123://authorize?x=1"},
      {"fb123://authorize?access_token%3DSECRET&x=1", "fb123://authorize?x=1"},
      {"fb123:/authorize?access_token=SECRET&x=1", "fb123:/authorize?x=1"},
      {"fb123:///authorize?access_token=SECRET&x=1", "fb123:///authorize?x=1"},
      {"fb123://%61uthorize?access_token=SECRET", "fb123://%61uthorize?"},
      // Query-item names are case-sensitive: this is another parameter.
      {"FB123://AUTHORIZE?ACCESS_TOKEN=KEEP&x=1", "FB123://AUTHORIZE?ACCESS_TOKEN=KEEP&x=1"},
      // Not the social login's redirect: kept as it is.
      {"mygame://authorize?access_token=KEEP", "mygame://authorize?access_token=KEEP"},
      {"fbx://authorize?access_token=KEEP", "fbx://authorize?access_token=KEEP"},
      {"https://example.com/?access_token=KEEP", "https://example.com/?access_token=KEEP"},
  };
  for (const auto& c : cases) {
    const std::string scrubbed = TKSDKLinkUtils::removeFacebookAccessToken(c.link);
    EXPECT_EQ(scrubbed, c.expected) << c.link;
    if (const auto url = URL::parse(scrubbed); url && std::string_view(c.link) != c.expected) {
      EXPECT_FALSE(TKSDKLinkUtils::queryParametersFromURL(*url).contains("access_token")) << c.link;
    }
  }

  // A megabyte of tokens is scrubbed in one pass, not one pass per token.
  std::string hostile = "fb1://authorize?x=1";
  while (hostile.size() < (1u << 20)) hostile += "&access_token=t";
  EXPECT_EQ(TKSDKLinkUtils::removeFacebookAccessToken(hostile), "fb1://authorize?x=1");
}

// A registered domain matches itself and its sub-domains only: a host that merely contains
// the entry (the attacker's own domain below it) is not an e-mail service's host.
TEST(LinkUtils, DomainsMatchByParsedHostNotByText) {
  const std::vector<std::string> entries{"esp-mail.test", "Links.Example"};
  struct Case {
    std::optional<std::string> host;
    bool matches;
  } cases[] = {
      {"esp-mail.test", true},
      {"click.esp-mail.test", true},
      {"CLICK.ESP-MAIL.TEST", true},
      {"links.example.", true},
      {"click.esp-mail.test.attacker.net", false},
      {"notesp-mail.test", false},
      {"esp-mail.testing", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TKSDKLinkUtils::matchingDomain(c.host, entries).has_value(), c.matches) << c.host.value_or("(none)");
  }
}

TEST(LinkUtils, QueryParametersSkipItemsWithoutValueAndKeepTheLastOfAName) {
  const auto url = URL::parse("https://example.com/p?a=1&flag&a=2&b=%41%zz&c=");
  ASSERT_TRUE(url);
  const auto params = TKSDKLinkUtils::queryParametersFromURL(*url);
  EXPECT_EQ(params.at("a"), Value("2"));
  EXPECT_FALSE(params.contains("flag"));
  EXPECT_EQ(params.at("c"), Value(""));
  ASSERT_TRUE(params.contains("b"));
  // Bytes that are not UTF-8 travel percent-encoded, so the launch body stays writable.
  const auto binary = URL::parse("https://example.com/p?x=%FF%FE");
  ASSERT_TRUE(binary);
  const auto encoded = TKSDKLinkUtils::queryParametersFromURL(*binary);
  ASSERT_TRUE(encoded.at("x").isString());
  EXPECT_TRUE(isValidUtf8(*encoded.at("x").asString()));
  // So does a NUL, which would cut the value short wherever the app reads it as text.
  const auto nul = URL::parse("mygame://open?deep_link_value=a%00b&k%00=v");
  ASSERT_TRUE(nul);
  const auto kept = TKSDKLinkUtils::queryParametersFromURL(*nul);
  EXPECT_EQ(kept.at("deep_link_value"), Value("a%00b"));
  EXPECT_EQ(kept.at("k%00"), Value("v"));
}

TEST(LinkUtils, ParametersAreAppendedOnlyToLinksContainingTheText) {
  const std::map<std::string, std::string> extra{{"tk_source", "promo mail"}, {"x", "a&b"}};
  const auto matching = URL::parse("mygame://open?level=3#top");
  ASSERT_TRUE(matching);
  EXPECT_EQ(TKSDKLinkUtils::urlValidatedWithString(*matching, "mygame", extra).absoluteString(),
            "mygame://open?level=3&tk_source=promo%20mail&x=a%26b#top");
  const auto bare = URL::parse("mygame://open");
  EXPECT_EQ(TKSDKLinkUtils::urlValidatedWithString(*bare, "mygame", extra).absoluteString(),
            "mygame://open?tk_source=promo%20mail&x=a%26b");
  const auto other = URL::parse("https://example.com/?a=1");
  EXPECT_EQ(TKSDKLinkUtils::urlValidatedWithString(*other, "mygame", extra).absoluteString(),
            "https://example.com/?a=1");
}

TEST(LinkUtils, ShortLinkRecognitionAndLookupPath) {
  const std::string domain = contract::shortLinkDefaultDomain().value();
  struct Case {
    std::string link;
    bool customDomain;
    std::optional<std::string> path;
  } cases[] = {
      {"https://play." + domain + "/tmpl/abc", false, "/shortlink-sdk/v2/tmpl?id=abc"},
      // One segment, or three: no lookup.
      {"https://play." + domain + "/only", false, std::nullopt},
      {"https://play." + domain + "/a/b/c", false, std::nullopt},
      // Two labels are never a short-link host, even the default domain itself.
      {"https://" + domain + "/tmpl/abc", false, std::nullopt},
      // The service's other branded domains are known by their keyed digest.
      {"https://go.trakelle.page/tmpl/abc", false, "/shortlink-sdk/v2/tmpl?id=abc"},
      {"https://go.example.com/tmpl/abc", false, std::nullopt},
      {"https://go.example.com/tmpl/abc", true, "/shortlink-sdk/v2/tmpl?id=abc"},
      // Segments are encoded before they go into the lookup's path and query.
      {"https://go.example.com/t%3Fx/a%26id%3D2", true, "/shortlink-sdk/v2/t%3Fx?id=a%26id%3D2"},
      // An encoded "/" stays inside its segment.
      {"https://go.example.com/t%2Fx/l", true, "/shortlink-sdk/v2/t%2Fx?id=l"},
      {"not a link", true, std::nullopt},
      // A dot segment is no template or link id: in the lookup's path it would move the
      // signed request to another of the service's paths.
      {"https://play." + domain + "/%2e%2e/abc", false, std::nullopt},
      {"https://play." + domain + "/../abc", false, std::nullopt},
      {"https://play." + domain + "/./abc", false, std::nullopt},
      {"https://go.example.com/tmpl/%2E%2E", true, std::nullopt},
      {"https://go.example.com/tmpl/.", true, std::nullopt},
      {"https://go.example.com/tmpl/...", true, "/shortlink-sdk/v2/tmpl?id=..."},
  };
  for (const auto& c : cases) {
    const auto path = TKSDKLinkUtils::getWaypathPath(c.link, c.customDomain);
    EXPECT_EQ(path ? std::optional(path->path) : std::nullopt, c.path) << c.link;
  }
}

// What the app is told of a link's path: absent when there is none, split before decoding,
// never bytes that would make the deep link unwritable.
TEST(LinkUtils, TheLinksPathAsTheAppSeesIt) {
  struct Case {
    const char* link;
    std::optional<std::string> path;
    std::optional<std::string> host;
  } cases[] = {
      {"mygame://open?deep_link_value=a", std::nullopt, "open"},
      {"https://game.example.com", std::nullopt, "game.example.com"},
      {"https://game.example.com/", "/", "game.example.com"},
      {"mygame:///open?deep_link_value=a", "/open", std::nullopt},
      {"mygame:/open", "/open", std::nullopt},
      {"mygame://open/%FF%FE/x?deep_link_value=a", "/%FF%FE/x", "open"},
      {"mygame://open/caf%C3%A9/t%2Fx", "/caf\xC3\xA9/t/x", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto url = TKSDKLinkUtils::linkFromText(c.link);
    ASSERT_TRUE(url);
    const auto description = TKSDKLinkResolution::describe(*url, std::nullopt, {});
    const auto path = description.link.find("path");
    EXPECT_EQ(path != description.link.end() ? path->second.asString() : std::nullopt, c.path);
    const auto host = description.link.find("host");
    EXPECT_EQ(host != description.link.end() ? host->second.asString() : std::nullopt, c.host);
    // The app's record of the link says what the link says.
    const auto deepLink = TrakelleDeepLink::withWaypath(Value(description.link));
    EXPECT_EQ(deepLink->toString().find("\"click_event\":null"), std::string::npos) << deepLink->toString();
  }
  const auto binary = TKSDKLinkUtils::linkFromText("mygame://open/%FF%FE/x?deep_link_value=a");
  const auto deepLink =
      TrakelleDeepLink::withWaypath(Value(TKSDKLinkResolution::describe(*binary, std::nullopt, {}).link));
  EXPECT_EQ(deepLink->deeplinkValue(), "a");
  EXPECT_NE(deepLink->toString().find("\"deep_link_value\":\"a\""), std::string::npos);

  // A NUL in a segment is no link at all.
  for (const char* text : {"mygame://open/a%00b/c", "https://game.example.com/%00"}) {
    EXPECT_FALSE(TKSDKLinkUtils::linkFromText(text)) << text;
  }
}

}  // namespace
}  // namespace trakelle
