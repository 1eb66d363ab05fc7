#pragma once

#include "trakelle/Export.h"

#include "trakelle/TKADRCallbackReceiver.h"

namespace trakelle {

// The common base of the ad-revenue module's wrappers and interceptors: a receiver that
// adopts no protocol and handles no callback until a subclass says otherwise.
class TRAKELLE_API TKADRObject : public TKADRCallbackReceiver {
 public:
  bool conformsToProtocol(std::string_view protocol) const override;
  bool respondsToSelector(std::string_view selector) const override;
  std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) override;
};

}  // namespace trakelle
