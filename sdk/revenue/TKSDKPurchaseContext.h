#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "facade/api/TKSDKComponents.h"
#include "facade/api/TKSDKRequestSending.h"
#include "platform/data/Value.h"

namespace trakelle {

class TKSDKHTTPClientProtocol;
class TKSDKRouter;
class TKSDKiAdClient;

// What a purchase reads of the client, given by the facade on the serial queue as the
// purchase is taken: the configuration of that moment, who this installation is, and the
// collaborators the purchase's requests go through.
struct TKSDKPurchaseContext {
  bool isStopped = false;
  std::string devKey;
  std::string appleAppID;
  std::shared_ptr<const TKSDKRouter> route;
  bool useReceiptValidationSandbox = false;
  bool skipAdvancedJailbreakValidation = false;
  std::optional<std::string> advertisingIdentifier;
  std::optional<std::string> customerUserID;
  std::optional<Value> customData;
  // The installation's UID and the original one behind the reinstall counter.
  std::function<std::string()> uid;
  std::function<std::string()> originalUID;

  std::shared_ptr<TKSDKReceiptComponent> receipt;
  std::shared_ptr<TKSDKSKANComponent> skan;
  std::shared_ptr<TKSDKiAdClient> iAdClient;
  std::shared_ptr<TKSDKHTTPClientProtocol> httpClient;
  // Held weakly by what waits for the tracking decision: the facade may go meanwhile.
  std::weak_ptr<TKSDKRequestSending> pipeline;
};

}  // namespace trakelle
