#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/TKSDKEventOptions.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

// What a feature may send through the client's request pipeline: the same checks, cache,
// buffer and transport as the app's own events. Serial queue only.
class TKSDKRequestSending {
 public:
  using Completion = std::function<void(const std::optional<Value>& result, const std::optional<TKSDKError>& error)>;

  virtual ~TKSDKRequestSending() = default;

  // Refuses (with the error of the first failed check) or builds and queues the request.
  virtual void callServer(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                          Completion completion) = 0;
  // Caches and queues a prepared body, unless the client is stopped.
  virtual void executeRequest(std::string url, TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                              Completion completion) = 0;
  // The common body of launches and events, for a request that starts from it.
  virtual Value::Dictionary buildCommonBody(bool launch, double now) = 0;
};

}  // namespace trakelle
