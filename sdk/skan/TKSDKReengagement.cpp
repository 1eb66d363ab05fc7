/*
 * Finds a conversion tag in a universal link, keeps it in storage with an end time, and gives it
 * back while its window is open. The settings read from the bundle decide which query items are
 * searched and how long a window lasts; without a lifetime there, the stored rule set is
 * consulted. The tag and its end are two storage keys that are written and removed together, and
 * liveTag checks both again on every read.
 */
#include "skan/TKSDKReengagement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/net/URL.h"
#include "platform/time/Clock.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

// Applied to tags from links and to tags read back from storage. A byte of 0x80 or more fails
// whether char is signed (it is negative) or unsigned (it is above 0x7e).
bool isTag(std::string_view text) {
  if (text.empty() || text.size() > TKSDKReengagementSettings::kMaxTagLength) return false;
  return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

TKSDKReengagementSettings TKSDKReengagementSettings::fromBundle(const Bundle* bundle) {
  TKSDKReengagementSettings settings;
  settings.parameters.emplace_back(AdAttributionKit::kReengagementOpenKey);
  if (bundle == nullptr) return settings;
  if (const auto names = bundle->objectForInfoDictionaryKey(kParametersKey)) {
    const auto* array = names->getIf<Value::Array>();
    std::vector<std::string> taken;
    // The list is taken whole or not at all: one empty or non-string entry leaves the platform's
    // own key as the only name.
    const bool allNames = array != nullptr && std::ranges::all_of(*array, [&taken](const Value& name) {
                            const auto* text = name.getIf<std::string>();
                            if (text == nullptr || text->empty()) return false;
                            taken.push_back(*text);
                            return true;
                          });
    if (allNames && !taken.empty()) settings.parameters = std::move(taken);
  }
  if (const auto lifetime = bundle->objectForInfoDictionaryKey(kLifetimeKey)) {
    const auto seconds = lifetime->isNumber() ? lifetime->asDouble() : std::nullopt;
    // Zero is accepted and gives a window that has ended as soon as it opens, since liveTag needs
    // now to be before the end.
    if (seconds && std::isfinite(*seconds) && *seconds >= 0) settings.lifetime = *seconds;
  }
  return settings;
}

double TKSDKReengagementSettings::windowLength(TKSDKStorageProtocol& storage) const {
  if (lifetime) return *lifetime;
  const auto stored = storage.skRules();
  if (!stored) return kDefaultWindow;
  const auto rules = stored->find("sk_rules");
  const auto* entries = rules != stored->end() ? rules->second.getIf<Value::Dictionary>() : nullptr;
  const auto wi = entries != nullptr ? entries->find("wi") : Value::Dictionary::const_iterator{};
  // The null test must stay first: without entries, `wi` is a default iterator that may not be
  // compared or read.
  if (entries == nullptr || wi == entries->end() || !wi->second.isNumber()) return kDefaultWindow;
  // The engine takes the same bounds before it stores a rule set; the file may not keep to them.
  const auto hours = wi->second.asDouble();
  if (!hours || !std::isfinite(*hours) || *hours < 0 || *hours > std::numeric_limits<std::int16_t>::max()) {
    return kDefaultWindow;
  }
  // Part hours are dropped: a "wi" of 36.5 gives 36 * 3600 = 129600 seconds.
  return std::trunc(*hours) * 3600;
}

namespace TKSDKReengagement {

std::optional<std::string> tagInLink(std::string_view link, const TKSDKReengagementSettings& settings) {
  const auto url = URL::parse(link);
  // The platform hands re-engagements over as universal links only: web links the app's
  // associated domains claim.
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || !url->host()) return std::nullopt;
  const auto items = url->queryItems();
  for (const auto& name : settings.parameters) {
    const auto found = std::ranges::find_if(
        items, [&name](const URLQueryItem& item) { return item.name == name && item.value && !item.value->empty(); });
    if (found == items.end()) continue;
    // The first non-empty value decides. If it is no tag, the search ends here and later names are
    // not tried.
    if (!isTag(*found->value)) return std::nullopt;
    return found->value;
  }
  return std::nullopt;
}

void remember(TKSDKStorageProtocol& storage, const std::string& tag, double expiry) {
  storage.setString(tag, kTagKey);
  storage.setDouble(expiry, kTagExpiryKey);
}

void forget(TKSDKStorageProtocol& storage) {
  storage.removeKey(kTagKey);
  storage.removeKey(kTagExpiryKey);
}

std::optional<std::string> liveTag(TKSDKStorageProtocol& storage, const TKSDKReengagementSettings& settings) {
  auto tag = storage.stringForKey(kTagKey);
  if (!tag || !isTag(*tag)) return std::nullopt;
  const double now = Platform::clock()->now();
  const double expiry = storage.doubleForKey(kTagExpiryKey);
  // Written as a negation so that a NaN end counts as over.
  if (!(now < expiry)) return std::nullopt;
  // With a 24-hour window, an end 90000 seconds ahead is past the 86400 possible, so the tag goes.
  if (expiry > now + settings.windowLength(storage)) {
    forget(storage);
    return std::nullopt;
  }
  return tag;
}

}  // namespace TKSDKReengagement

}  // namespace trakelle
