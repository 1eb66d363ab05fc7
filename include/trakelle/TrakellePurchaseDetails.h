#pragma once

#include "trakelle/Export.h"

#include <optional>
#include <string>

namespace trakelle {

// One App Store purchase, as the app reports it for validation. Every field is required;
// an empty text counts as missing.
struct TRAKELLE_API TrakellePurchaseDetails {
  std::optional<std::string> productId;
  std::optional<std::string> transactionId;
  // The store's ISO 4217 code, such as "EUR".
  std::optional<std::string> currency;
  // The price as the store formats it for the service, such as "4.99".
  std::optional<std::string> price;
};

}  // namespace trakelle
