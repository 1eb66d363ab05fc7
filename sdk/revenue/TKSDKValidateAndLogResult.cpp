/*
 * Holds the outcome of a purchase validation as an immutable value. Copies of a result share one
 * constant block of fields, so copying is cheap and no copy can change another; each getter
 * returns its own copy of a field.
 */
#include "trakelle/TKSDKValidateAndLogResult.h"

#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

struct TKSDKValidateAndLogResult::Fields {
  std::uint64_t status = kStatusFailed;
  std::optional<Value> result;
  std::optional<Value> errorData;
  std::optional<TKSDKError> error;
};

TKSDKValidateAndLogResult::TKSDKValidateAndLogResult(std::uint64_t status, std::optional<Value> result,
                                                     std::optional<Value> errorData, std::optional<TKSDKError> error)
    : fields_(
          std::make_shared<const Fields>(Fields{status, std::move(result), std::move(errorData), std::move(error)})) {}

// Defaulted here, after Fields is complete, rather than where the class is declared. Copying and
// assigning only share the pointer to the block.
TKSDKValidateAndLogResult::~TKSDKValidateAndLogResult() = default;
TKSDKValidateAndLogResult::TKSDKValidateAndLogResult(const TKSDKValidateAndLogResult&) = default;
TKSDKValidateAndLogResult& TKSDKValidateAndLogResult::operator=(const TKSDKValidateAndLogResult&) = default;

std::uint64_t TKSDKValidateAndLogResult::status() const { return fields_->status; }
std::optional<Value> TKSDKValidateAndLogResult::result() const { return fields_->result; }
std::optional<Value> TKSDKValidateAndLogResult::errorData() const { return fields_->errorData; }
std::optional<TKSDKError> TKSDKValidateAndLogResult::error() const { return fields_->error; }

}  // namespace trakelle
