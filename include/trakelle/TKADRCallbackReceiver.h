#pragma once

#include "trakelle/Export.h"

#include <optional>
#include <string_view>
#include <vector>

namespace trakelle {

// The platform's object tree (platform/Value.h).
class Value;

// A callback's arguments, as platform values, in the order the callback declares them.
using TKADRArguments = std::vector<Value>;

// Anything an ad network can make its delegate: an object answering named callbacks. An ad
// network's delegate protocol is a named set of such callbacks ("adDidTrackImpression:",
// ...); an object says which protocols it adopts and which callbacks it handles, and the
// network calls only those it handles.
class TRAKELLE_API TKADRCallbackReceiver {
 public:
  virtual ~TKADRCallbackReceiver() = default;

  virtual bool conformsToProtocol(std::string_view protocol) const = 0;
  virtual bool respondsToSelector(std::string_view selector) const = 0;
  // Runs the callback; its return value, or nothing for a callback that returns nothing.
  virtual std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) = 0;
};

}  // namespace trakelle
