#pragma once

#include "trakelle/Export.h"

#include <memory>
#include <optional>
#include <string>

namespace trakelle {

// The platform's object tree (platform/Value.h) and the client's error value
// (request/TKSDKError.h).
class Value;
class TKSDKError;

// One thing an ad network reported through an intercepted callback.
class TRAKELLE_API TKADREvent {
 public:
  // name: the ad network (the wrapper's type); actionName: which callback happened;
  // eventType: what the interceptor calls it; parameters: a dictionary.
  static TKADREvent eventWithName(std::optional<std::string> name, std::optional<std::string> actionName,
                                  std::optional<std::string> eventType, std::optional<Value> parameters,
                                  std::optional<TKSDKError> error);
  TKADREvent(std::optional<std::string> name, std::optional<std::string> actionName,
             std::optional<std::string> eventType, std::optional<Value> parameters, std::optional<TKSDKError> error);
  ~TKADREvent();
  TKADREvent(const TKADREvent&);
  TKADREvent& operator=(const TKADREvent&);

  const std::optional<std::string>& name() const;
  const std::optional<std::string>& actionName() const;
  const std::optional<std::string>& eventType() const;
  std::optional<Value> parameters() const;
  std::optional<TKSDKError> error() const;

  // {"name", "action_name", "event_type", "payload", "error"}, each left out when absent;
  // the error as {"domain", "code", "description"}.
  Value toDictionary() const;
  // The JSON text of toDictionary() ("" when the parameters hold something JSON cannot).
  std::string toString() const;

 private:
  struct Fields;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace trakelle
