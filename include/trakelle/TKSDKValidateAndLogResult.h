#pragma once

#include "trakelle/Export.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace trakelle {

// The platform's object tree (platform/Value.h) and the client's error value
// (request/TKSDKError.h).
class Value;
class TKSDKError;

// What the service said about a purchase reported with validateAndLogInAppPurchase().
class TRAKELLE_API TKSDKValidateAndLogResult {
 public:
  enum Status : std::uint64_t {
    // The service confirmed the purchase: result() holds its answer.
    kStatusConfirmed = 0,
    // The service answered without confirming it (errorData() holds the answer), or the
    // client refused to send it (error() says why).
    kStatusNotConfirmed = 1,
    // The request failed on the way or got an HTTP error; error() carries the status as its
    // code (0 when no answer arrived, -1 when none is known).
    kStatusFailed = 2,
  };

  TKSDKValidateAndLogResult(std::uint64_t status, std::optional<Value> result, std::optional<Value> errorData,
                            std::optional<TKSDKError> error);
  ~TKSDKValidateAndLogResult();
  TKSDKValidateAndLogResult(const TKSDKValidateAndLogResult&);
  TKSDKValidateAndLogResult& operator=(const TKSDKValidateAndLogResult&);

  std::uint64_t status() const;
  // {"statusCode": 200, "result": the service's answer}, when confirmed.
  std::optional<Value> result() const;
  // The same dictionary, when the service answered without confirming.
  std::optional<Value> errorData() const;
  std::optional<TKSDKError> error() const;

 private:
  struct Fields;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace trakelle
