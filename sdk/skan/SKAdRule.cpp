/*
 * Finds an event's place in `ev` through a hash index, which indexEvents must rebuild after `ev`
 * changes, and names the modes.
 */
#include "skan/SKAdRule.h"

namespace trakelle {

void SKAdRule::indexEvents() {
  eventIndex_.clear();
  eventIndex_.reserve(ev.size());
  // try_emplace leaves an existing entry alone: {"a", "b", "a"} gives a = 0, b = 1.
  for (std::size_t i = 0; i < ev.size(); ++i) eventIndex_.try_emplace(ev[i], static_cast<std::int64_t>(i));
}

std::int64_t SKAdRule::indexOfEvent(std::string_view name) const {
  const auto it = eventIndex_.find(name);
  return it == eventIndex_.end() ? -1 : it->second;
}

std::string_view SKAdRule::modeName(std::uint8_t mode) {
  switch (mode) {
    case kModeEngagement: return "engagement";
    case kModeRevenue: return "revenue";
    case kModeEvents: return "events";
    case kModeS2S: return "s2s";
    default: return "undefined";
  }
}

}  // namespace trakelle
