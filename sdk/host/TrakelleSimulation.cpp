#include "trakelle/TrakelleSimulation.h"

#include <utility>

#include "platform/app/Bundle.h"
#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/device/Device.h"
#include "platform/device/SKAdNetwork.h"
#include "platform/storage/UserDefaults.h"

namespace trakelle {

std::optional<Value> TrakelleSimulation::infoDictionaryValue(std::string_view key) {
  const auto bundle = Platform::mainBundle();
  return bundle ? bundle->objectForInfoDictionaryKey(key) : std::nullopt;
}

void TrakelleSimulation::registerClass(std::string name) { Platform::runtime().registerClass(std::move(name)); }

bool TrakelleSimulation::setUserDefaultsValue(std::string_view key, Value value) {
  return Platform::standardUserDefaults()->setObject(std::move(value), key);
}

bool TrakelleSimulation::synchronizeUserDefaults() { return Platform::standardUserDefaults()->synchronize(); }

std::string TrakelleSimulation::systemVersion() { return Platform::device()->systemVersion(); }

std::vector<std::string> TrakelleSimulation::skAdNetworkCalls() {
  const auto service = Platform::skAdNetwork();
  if (!service) return {};
  service->waitForCompletions();
  std::vector<std::string> described;
  for (const auto& call : service->calls()) {
    described.push_back(call.selector + " fine=" + (call.fineValue ? std::to_string(*call.fineValue) : "-") +
                        " coarse=" + call.coarseValue.value_or("-") +
                        " lockWindow=" + (call.lockWindow ? (*call.lockWindow ? "yes" : "no") : "-"));
  }
  const auto kit = Platform::adAttributionKit();
  kit->waitForCompletions();
  for (const auto& call : kit->calls()) {
    described.push_back(std::string(AdAttributionKit::kPostbackClass) + "." + call.method +
                        " fine=" + std::to_string(call.fineValue) + " coarse=" + call.coarseValue.value_or("-") +
                        " lockPostback=" + (call.lockPostback ? "yes" : "no") +
                        " tag=" + (call.conversionTag ? "\"" + *call.conversionTag + "\"" : std::string("-")));
  }
  return described;
}

}  // namespace trakelle
