#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trakelle/Export.h"
#include "trakelle/Value.h"

namespace trakelle {

class TKSDKError;
// Declared here so that the shared library exports it; the class befriends it below.
TRAKELLE_API bool operator==(const TKSDKError& a, const TKSDKError& b);

// The client's error value: a domain, a code and a user-info dictionary that carries the
// message and, when there is one, the error underneath. Errors are values handed to
// completions; nothing here throws.
class TRAKELLE_API TKSDKError {
 public:
  // Domains.
  static constexpr std::string_view kEventDomain = "com.trakelle.sdk.event";
  static constexpr std::string_view kNetworkDomain = "com.trakelle.sdk.network";
  static constexpr std::string_view kSerializeDomain = "com.trakelle.sdk.serialize";
  static constexpr std::string_view kDeepLinkDomain = "com.trakelle.sdk.deeplink";
  static constexpr std::string_view kGCDDomain = "com.trakelle.sdk.gcd";
  static constexpr std::string_view kPurchaseValidationDomain = "com.trakelle.sdk.purchasevalidation";
  static constexpr std::string_view kUnexpectedDomain = "com.trakelle.sdk.unexpected";

  // Codes, by domain (the same number means different things in different domains).
  struct Code {
    // kEventDomain
    static constexpr std::int64_t EventTimeout = 10;
    static constexpr std::int64_t StopTracking = 11;
    static constexpr std::int64_t EventTooLarge = 12;
    static constexpr std::int64_t NoDevKey = 41;
    static constexpr std::int64_t NoAppleAppID = 42;
    // kNetworkDomain
    static constexpr std::int64_t RequestFailed = 0;
    static constexpr std::int64_t NetworkFailure = 40;
    static constexpr std::int64_t StatusCodeFailure = 50;  // HTTP 400, 403, 500 or 503
    // kSerializeDomain
    static constexpr std::int64_t RootObjectIsArray = 60;
    static constexpr std::int64_t ResponseText = 61;
    static constexpr std::int64_t NilData = 62;
    // kDeepLinkDomain
    static constexpr std::int64_t InvalidDeepLink = 0;
    static constexpr std::int64_t DeepLinkTimeout = 10;
    // kGCDDomain, kPurchaseValidationDomain
    static constexpr std::int64_t Generic = 0;
    // kUnexpectedDomain
    static constexpr std::int64_t Unexpected = 100;
  };

  // The fixed messages ("%li" takes the HTTP status).
  struct Message {
    static constexpr std::string_view EventTimeout = "Event timeout. Check `minTimeBetweenSessions` param";
    static constexpr std::string_view StopTracking = "Skipping event because `isStopTracking` enabled";
    static constexpr std::string_view EventTooLarge =
        "Event too large: its name and values would make a request of more than 1 MiB, which the client cannot keep";
    static constexpr std::string_view NoDevKey = "No dev key";
    static constexpr std::string_view NoAppleAppID = "No appleAppID";
    static constexpr std::string_view NetworkFailure = "Network failure";
    static constexpr const char* StatusCodeFailure = "Status code failure: %li";
    static constexpr std::string_view RequestFailed = "Request failed";
    static constexpr std::string_view RootObjectIsArray = "Root object is an Array";
    static constexpr std::string_view NilData = "NSData parameter is `nil`";
    static constexpr std::string_view DeepLinkTimeout = "Resolve DeepLink timeout";
    static constexpr std::string_view InvalidDeepLink = "UniversalLink/Deeplink is `nil` or not of NSURL class";
    static constexpr std::string_view Unexpected = "Unexpected error";
  };

  // User-info keys of the message and of the error underneath (which the dictionary
  // holds as its description; `underlyingError()` gives the error itself).
  static constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";
  static constexpr std::string_view kUnderlyingErrorKey = "NSUnderlyingError";

  // User info = the given entries (when it is a dictionary), plus the message and the
  // underlying error when given; an empty result means no user info at all.
  static TKSDKError errorWithDomain(std::string_view domain, std::int64_t code, std::optional<Value> userInfo,
                                    std::optional<std::string> message,
                                    std::shared_ptr<const TKSDKError> underlyingError);
  // Code 0, no user info of the caller's.
  static TKSDKError errorWithDomain(std::string_view domain, std::optional<std::string> message,
                                    std::shared_ptr<const TKSDKError> underlyingError);
  static TKSDKError errorWithDomain(std::string_view domain, std::optional<std::string> message);
  static TKSDKError Unexpected();

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  // A dictionary, or nothing.
  const std::optional<Value>& userInfo() const { return userInfo_; }
  const std::shared_ptr<const TKSDKError>& underlyingError() const { return underlying_; }
  // The message, when one was given.
  std::optional<std::string> localizedDescription() const;

  // What "%@" shows: Error Domain=<domain> Code=<code> "<message>" UserInfo={...}
  std::string description() const;

  friend bool operator==(const TKSDKError& a, const TKSDKError& b);

 private:
  TKSDKError(std::string domain, std::int64_t code, std::optional<Value> userInfo,
             std::shared_ptr<const TKSDKError> underlying);

  std::string domain_;
  std::int64_t code_ = 0;
  std::optional<Value> userInfo_;
  std::shared_ptr<const TKSDKError> underlying_;
};

}  // namespace trakelle
