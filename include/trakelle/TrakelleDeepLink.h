#pragma once

#include "trakelle/Export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trakelle {

class Value;
class TKSDKError;

// A resolved deep link: the deferred one of a new install (matched by the service to an
// earlier click) or the direct one of a link that opened the app. Every field but
// clickEvent() and isDeferred() is text taken from the click's parameters of the same name;
// a parameter that is not text leaves its field empty.
class TRAKELLE_API TrakelleDeepLink {
 public:
  // From the deferred-deep-link answer; nothing unless the answer says "found": true.
  static std::shared_ptr<const TrakelleDeepLink> withParameters(const Value& answer);
  // From the parameters of a link that opened the app (its query, path and the short-link
  // expansion).
  static std::shared_ptr<const TrakelleDeepLink> withWaypath(const Value& linkParameters);

  // Every parameter of the click (a dictionary).
  const Value& clickEvent() const;
  const std::optional<std::string>& deeplinkValue() const { return deeplinkValue_; }
  const std::optional<std::string>& matchType() const { return matchType_; }
  const std::optional<std::string>& clickHTTPReferrer() const { return clickHTTPReferrer_; }
  const std::optional<std::string>& mediaSource() const { return mediaSource_; }
  const std::optional<std::string>& campaign() const { return campaign_; }
  const std::optional<std::string>& campaignId() const { return campaignId_; }
  const std::optional<std::string>& tkSub1() const { return tkSub_[0]; }
  const std::optional<std::string>& tkSub2() const { return tkSub_[1]; }
  const std::optional<std::string>& tkSub3() const { return tkSub_[2]; }
  const std::optional<std::string>& tkSub4() const { return tkSub_[3]; }
  const std::optional<std::string>& tkSub5() const { return tkSub_[4]; }
  bool isDeferred() const { return isDeferred_; }

  // JSON text of the twelve service keys, absent fields as null.
  std::string toString() const;
  std::string description() const { return toString(); }

  TrakelleDeepLink(bool isDeferred, Value clickEvent);

 private:
  bool isDeferred_ = false;
  std::shared_ptr<const Value> clickEvent_;
  std::optional<std::string> deeplinkValue_, matchType_, clickHTTPReferrer_, mediaSource_, campaign_, campaignId_;
  std::optional<std::string> tkSub_[5];
};

// What a resolution produced: a deep link, an error, or neither (nothing was found).
class TRAKELLE_API TrakelleDeepLinkResult {
 public:
  enum Status : std::uint64_t { NotFound = 0, Found = 1, Failure = 2 };

  // An error whose underlying error is the platform's request time-out (-1001) becomes
  // "Resolve DeepLink timeout" (code 10 in "com.trakelle.sdk.deeplink").
  TrakelleDeepLinkResult(std::shared_ptr<const TrakelleDeepLink> deepLink, std::shared_ptr<const TKSDKError> error);

  const std::shared_ptr<const TrakelleDeepLink>& deepLink() const { return deepLink_; }
  // Nothing when the resolution did not fail.
  const TKSDKError* error() const { return error_.get(); }
  Status status() const { return error_ ? Failure : deepLink_ ? Found : NotFound; }

 private:
  std::shared_ptr<const TrakelleDeepLink> deepLink_;
  std::shared_ptr<const TKSDKError> error_;
};

}  // namespace trakelle
