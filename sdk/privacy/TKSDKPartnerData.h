#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"

namespace trakelle {

// Small per-partner dictionaries the service forwards to the named partners, and the
// partners whose dictionary was refused, kept in one table:
// {"partnerData": {partner id: dictionary}, "error": {partner id: {"error": "limit_exceeded: N"}}}.
// The table is the facade's; callers hold the facade's lock around these calls, so a
// request being built never sees half an update.
class TKSDKPartnerData {
 public:
  static constexpr std::string_view kPartnerDataKey = "partnerData";
  static constexpr std::string_view kErrorKey = "error";
  // Longest JSON text of one partner's dictionary, in the platform's characters.
  static constexpr std::size_t kMaxJSONLength = 1000;

  // Replaces what the table holds for `partnerId` with `partnerInfo`, or with the error
  // that says why it was refused. Nothing for `partnerInfo` removes the partner.
  static void set(std::optional<Value::Dictionary>& table, const std::optional<std::string>& partnerId,
                  const std::optional<Value>& partnerInfo);

  // Length of a text as the platform counts it (UTF-16 units).
  static std::size_t platformLength(std::string_view text);

  TKSDKPartnerData() = delete;
};

}  // namespace trakelle
