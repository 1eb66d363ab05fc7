#pragma once

#include <memory>

#include "facade/api/TKSDKComponents.h"
#include "request/TKSDKError.h"

namespace trakelle {

class TKSDKAttributionClient;

// The install's attribution result ("conversion data"): fetched from the service after a
// launch until an answer is cached, then handed over again from the cache on every launch
// until the cache is 60 days older than the last fresh answer. An install the service does
// not know (404 with a body) is an organic install, not a failure.
//
// Runs on the facade's serial queue; the app's delegate hears on the main queue.
class TKSDKConversionData : public TKSDKConversionDataComponent,
                            public std::enable_shared_from_this<TKSDKConversionData> {
 public:
  // Seconds; the cache is still valid at exactly this age.
  static constexpr double kCacheLifetime = 5184000;
  static constexpr std::int64_t kRetries = 2;

  explicit TKSDKConversionData(std::weak_ptr<TKSDKAttributionClient> state);

  void getConversionData() override;

  // "tk_sig": the request time in milliseconds, the UID and "id" + app id, joined by the
  // signature separator, under the developer key.
  static std::string signature(std::int64_t requestMillis, std::string_view uid, std::string_view appleAppID,
                               std::string_view devKey);

  // What an answer means for the app: the data to hand over, or the error it hears instead
  // (an organic install's 404 is data, not an error).
  struct Outcome {
    Value::Dictionary data;
    std::optional<TKSDKError> error;
  };
  static Outcome outcomeOfAnswer(const std::optional<Value::Dictionary>& body, const Value::Dictionary& info,
                                 const std::optional<TKSDKError>& clientError);

 private:
  void answered(const std::optional<Value::Dictionary>& body, const Value::Dictionary& info,
                const std::optional<TKSDKError>& error, double startedAt);
  void deliverSuccess(Value::Dictionary data);
  void deliverFailure(const TKSDKError& error);

  std::weak_ptr<TKSDKAttributionClient> state_;
};

}  // namespace trakelle
