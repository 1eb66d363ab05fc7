#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "facade/api/TKSDKComponents.h"
#include "platform/data/Value.h"

namespace trakelle {

// The app's store receipt, as the purchase event and the first two launches carry it:
// {"data": {"receipt-data": the file's bytes in Base64}}, or {"data": "-1", "message": why
// there is none}. The file belongs to the store, not to the client, so it is read as
// outside input: a regular file of bounded size, read afresh on every call.
class TKSDKStoreReceipt final : public TKSDKReceiptComponent {
 public:
  // Where the store keeps the receipt, inside the main bundle.
  static constexpr std::string_view kReceiptRelativePath = "StoreKit/receipt";
  // Receipts are a few kilobytes to a few hundred; one this big is not a receipt, and its
  // Base64 would swell every request that carries it.
  static constexpr std::size_t kMaxReceiptBytes = 4 * 1024 * 1024;
  static constexpr std::string_view kMissingReceipt = "App Store Receipt URL doesn't exist";

  Value::Dictionary getStoreReceipt() override { return readStoreReceipt(); }

  static Value::Dictionary readStoreReceipt();
  // The receipt file of the main bundle; nothing without a main bundle.
  static std::optional<std::string> receiptPath();
  // Standard alphabet with padding, one line.
  static std::string base64EncodedString(std::string_view bytes);
};

}  // namespace trakelle
