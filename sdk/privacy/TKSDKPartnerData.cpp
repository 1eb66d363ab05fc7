/*
 * Keeps one partner's entry in the caller's table current: an accepted dictionary goes under
 * "partnerData", one whose JSON is too long leaves an error text under "error". Each call with a
 * usable id first clears that partner from both sections, so an id never stands in both. The info
 * is then checked for type, JSON form and length, in that order.
 */
#include "privacy/TKSDKPartnerData.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/data/Json.h"

namespace trakelle {

namespace {

// Returns a reference into the table itself, so callers edit in place. A missing entry, or one
// that is not a dictionary, is replaced by an empty dictionary first, which keeps the dereference
// at the end valid.
Value::Dictionary& section(Value::Dictionary& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end() || !it->second.isDictionary()) {
    it = table.insert_or_assign(std::string(key), Value(Value::Dictionary{})).first;
  }
  return *it->second.getIf<Value::Dictionary>();
}

}  // namespace

std::size_t TKSDKPartnerData::platformLength(std::string_view text) {
  std::size_t units = 0;
  for (const unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++units;  // each sequence start is a character...
    if ((byte & 0xF8) == 0xF0) ++units;  // ...and a four-byte one a surrogate pair
  }
  return units;
}

void TKSDKPartnerData::set(std::optional<Value::Dictionary>& table, const std::optional<std::string>& partnerId,
                           const std::optional<Value>& partnerInfo) {
  if (!partnerId || partnerId->empty()) {
    tklog("`partnerId` is empty or `nil`");
    return;
  }
  // The old entry goes before the new info is checked, so info refused below still removes what
  // was stored.
  if (table && !table->empty()) {
    section(*table, kPartnerDataKey).erase(*partnerId);
    section(*table, kErrorKey).erase(*partnerId);
  } else {
    table = Value::Dictionary{{std::string(kPartnerDataKey), Value::Dictionary{}},
                              {std::string(kErrorKey), Value::Dictionary{}}};
  }

  const auto* dictionary = partnerInfo ? partnerInfo->getIf<Value::Dictionary>() : nullptr;
  if (dictionary == nullptr || dictionary->empty()) {
    if (partnerInfo && !partnerInfo->isNull() && dictionary == nullptr) {
      tklog("Partner info should be a dictionary. Ignoring it");
    } else {
      tklog("Partner info is missing or `nil`");
    }
    return;
  }
  // Serialized here rather than with the request: a dictionary holding dates or bytes has
  // no JSON form, and would otherwise make every later launch unwritable.
  const auto json = toJson(*partnerInfo);
  if (!json) {
    tklog("Partner info cannot be written as JSON (%@). Ignoring it", json.error()->message);
    return;
  }
  const std::size_t length = platformLength(*json.text());
  if (length <= kMaxJSONLength) {
    section(*table, kPartnerDataKey).insert_or_assign(*partnerId, *partnerInfo);
    return;
  }
  tklog("Partner info should not contain more than 1000 characters");
  // A length of 1500 is recorded as "limit_exceeded: 1500".
  section(*table, kErrorKey)
      .insert_or_assign(*partnerId, Value(Value::Dictionary{{"error", formatString("limit_exceeded: %zd", length)}}));
}

}  // namespace trakelle
