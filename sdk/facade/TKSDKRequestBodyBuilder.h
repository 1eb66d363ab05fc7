#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "common/TKSDKEventOptions.h"

namespace trakelle {

class TKSDKEvent;
class TKSDKFacadeState;

// What a launch or an event says: the common body every such request carries, the fields
// of its kind (event name and values, ad-network values, touch, consent, the SKAN value),
// and, when it is taken to be sent, the "meta" block and what goes with it (remote
// configuration report, branded-link parameters, SKAN state, timings, host, partner data).
//
// The subsystems that add to a body are reached through the facade's components, here and
// nowhere else in the pipeline. Serial queue only.
class TKSDKRequestBodyBuilder {
 public:
  explicit TKSDKRequestBodyBuilder(std::shared_ptr<TKSDKFacadeState> state);

  // The common body. For launches it uses up the one-shot values of the facade (source
  // application, notification payload, referrer).
  Value::Dictionary commonBody(bool launch, double now);

  // The fields of the request's kind. `values` are the caller's as given, `plainValues`
  // without the touch entry, `touch` that entry.
  void addEventFields(Value::Dictionary& body, const std::string& name, const std::optional<Value>& values,
                      const std::optional<Value>& plainValues, const std::string& eventValue,
                      const std::optional<Value>& touch, TKSDKEventOptions options);

  // At send time: "meta" and the launch fields that belong to the moment of sending.
  void addMeta(TKSDKEvent& record);

  // Re-arms the once-per-process launch timing report.
  static void resetOnceGuards();

 private:
  const std::shared_ptr<TKSDKFacadeState> state_;
};

}  // namespace trakelle
