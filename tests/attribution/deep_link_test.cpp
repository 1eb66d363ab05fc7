/*
 * Checks how deep links are built from a deferred answer or from a direct link's parameters, how a
 * link and an error combine into a result status, and how a link is searched for in a push
 * payload. Inputs are mostly JSON literals turned into values by one helper, then handed to the
 * factory or search under test. The cases share no state; the push test installs its own log
 * recorder before searching, because it reads the log afterwards.
 */
#include <gtest/gtest.h>

#include "attribution/TKSDKPushPayload.h"
#include "platform/data/Json.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "support/RecordingLogClient.h"
#include "trakelle/TrakelleDeepLink.h"

namespace trakelle {
namespace {

// A parse failure is recorded without ending the test, and a default Value is returned so that the
// failed optional is never dereferenced.
Value json(std::string_view text) {
  auto parsed = parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed.value() : Value();
}

TEST(DeepLink, DeferredAnswerFillsOnlyTextFieldsAndDropsTheClickBookkeeping) {
  // "deep_link_value" stands both beside and inside "custom_params": the outer "level-7" must win,
  // while "tk_sub1", present only inside, is lifted out.
  const auto link = TrakelleDeepLink::withParameters(json(R"({"found": true, "click_event": {
      "deep_link_value": "level-7", "campaign": 42, "timestamp": "t",
      "custom_params": {"tk_sub1": "gift", "deep_link_value": "overridden"}}})"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isDeferred());
  EXPECT_EQ(link->deeplinkValue(), "level-7");
  EXPECT_EQ(link->tkSub1(), "gift");
  // The number 42 is not text, so the accessor stays empty, yet the click event still keeps the
  // value unchanged.
  EXPECT_FALSE(link->campaign());
  EXPECT_EQ(*link->clickEvent().find("campaign"), Value(42));
  EXPECT_EQ(link->clickEvent().find("timestamp"), nullptr);
  EXPECT_EQ(link->clickEvent().find("custom_params"), nullptr);
}

// Answers of the wrong shape yield no deep link or an emptier one, never a failure.
TEST(DeepLink, MisshapenDeferredAnswers) {
  // Only a boolean true counts as found: the string "true" and the number 1 are refused just like
  // false or a missing key.
  for (const char* answer : {R"({"found": "true", "click_event": {"deep_link_value": "x"}})", R"({"found": false})",
                             R"({"found": 1})", R"({})"}) {
    EXPECT_FALSE(TrakelleDeepLink::withParameters(json(answer))) << answer;
  }
  const auto arrayEvent = TrakelleDeepLink::withParameters(json(R"({"found": true, "click_event": [1, 2]})"));
  ASSERT_TRUE(arrayEvent);
  // An array cannot serve as the click event, so an empty dictionary takes its place and the link
  // still exists.
  EXPECT_EQ(arrayEvent->clickEvent(), Value(Value::Dictionary{}));
  const auto numberParams =
      TrakelleDeepLink::withParameters(json(R"({"found": true, "click_event": {"custom_params": 5, "tk_sub2": "s"}})"));
  ASSERT_TRUE(numberParams);
  // The unusable "custom_params" must not cost its neighbours: "tk_sub2" is still read.
  EXPECT_EQ(numberParams->tkSub2(), "s");
  EXPECT_FALSE(TrakelleDeepLink::withParameters(Value("not a dictionary")));
}

TEST(DeepLink, DirectLinkKeepsCampaignAndSourceFromTheirShortNames) {
  const auto link = TrakelleDeepLink::withWaypath(
      json(R"({"c": "spring", "pid": "mail", "clickid": "x", "idfa": "y", "deep_link_value": "shop", "link": "l"})"));
  EXPECT_FALSE(link->isDeferred());
  EXPECT_EQ(link->campaign(), "spring");
  EXPECT_EQ(link->mediaSource(), "mail");
  EXPECT_EQ(link->deeplinkValue(), "shop");
  // "c" and "pid" live on only through the accessors; their short names leave the click event
  // together with the identifiers.
  for (const char* removed : {"c", "pid", "clickid", "idfa"}) EXPECT_EQ(link->clickEvent().find(removed), nullptr);
  EXPECT_NE(link->clickEvent().find("link"), nullptr);
}

TEST(DeepLink, DescriptionHasTwelveKeysInOrder) {
  const auto empty = TrakelleDeepLink::withWaypath(Value(Value::Dictionary{}));
  // The whole string is compared, so key order matters, and an absent field must appear as null
  // instead of being left out.
  EXPECT_EQ(empty->toString(),
            R"({"click_event":{},"deep_link_value":null,"match_type":null,"click_http_referrer":null,)"
            R"("media_source":null,"campaign":null,"campaign_id":null,"tk_sub1":null,"tk_sub2":null,)"
            R"("tk_sub3":null,"tk_sub4":null,"tk_sub5":null})");
}

TEST(DeepLink, ResultStatusAndTheTimeOutError) {
  const auto link = TrakelleDeepLink::withWaypath(Value(Value::Dictionary{}));
  EXPECT_EQ(TrakelleDeepLinkResult(nullptr, nullptr).status(), TrakelleDeepLinkResult::NotFound);
  EXPECT_EQ(TrakelleDeepLinkResult(link, nullptr).status(), TrakelleDeepLinkResult::Found);

  // The time-out shows only in the underlying error, code -1001; the outer network error has code
  // 0.
  const auto timedOut = std::make_shared<const TKSDKError>(
      TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, 0, std::nullopt, std::string("Request failed"),
                                  std::make_shared<const TKSDKError>(TKSDKError::errorWithDomain(
                                      "NSURLErrorDomain", -1001, std::nullopt, std::string("timed out"), nullptr))));
  const TrakelleDeepLinkResult result(link, timedOut);
  // The error outweighs the link: both are given, and the status is still Failure.
  EXPECT_EQ(result.status(), TrakelleDeepLinkResult::Failure);
  ASSERT_TRUE(result.error());
  EXPECT_EQ(result.error()->domain(), TKSDKError::kDeepLinkDomain);
  EXPECT_EQ(result.error()->code(), 10);
  EXPECT_EQ(result.error()->localizedDescription(), "Resolve DeepLink timeout");

  // With no time-out underneath, the error must come through equal to the one passed in.
  const auto other = std::make_shared<const TKSDKError>(TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, "x"));
  EXPECT_EQ(*TrakelleDeepLinkResult(nullptr, other).error(), *other);
}

TEST(PushPayload, SearchOrderAndLimits) {
  auto logs = RecordingLogClient::install();
  // These paths are tried before the "tk" search, so a payload with both links yields the one at
  // data.link.
  const std::vector<std::vector<std::string>> paths{{"data", "link"}, {"custom"}};
  struct Case {
    const char* payload;
    std::optional<std::string> found;
  } cases[] = {
      {R"({"aps": {"alert": "hi"}, "tk": "https://go.example.com/x"})", "https://go.example.com/x"},
      {R"({"data": {"link": "https://a.example/1"}, "tk": "https://b.example/2"})", "https://a.example/1"},
      // A path's text without a host is no link; the search goes on.
      {R"({"custom": "mygame:open", "tk": "plain text"})", "plain text"},
      {R"({"tk": {"b": "2", "a": "1"}})", R"({"a":"1","b":"2"})"},
      {R"({"one": {"two": {"tk": "deep"}}})", "deep"},
      // Five dictionaries down is beyond the search.
      {R"({"a": {"b": {"c": {"d": {"tk": "too deep"}}}}})", std::nullopt},
      {R"({"tk": 5, "n": [1]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Value payload = json(c.payload);
    EXPECT_EQ(TKSDKPushPayload::findLink(TKSDKPushPayload::kSearchDepth, *payload.getIf<Value::Dictionary>(), paths),
              c.found)
        << c.payload;
  }
  // The recorder spans all the cases above, so this proves that at least one search logged the
  // message, not which one.
  EXPECT_FALSE(logs->textsContaining("Retry count exceeded").empty());

  // A "tk" dictionary that JSON cannot carry stops the search.
  Value::Dictionary notJSON{{"tk", Value::Dictionary{{"when", Value::date(0)}}},
                            {"nested", Value::Dictionary{{"tk", "never reached"}}}};
  // "nested" holds a text the search could otherwise return, so an empty result shows that it
  // stopped at the date instead of moving on.
  EXPECT_FALSE(TKSDKPushPayload::findLink(TKSDKPushPayload::kSearchDepth, notJSON, {}));
}

}  // namespace
}  // namespace trakelle
