// The conversion-value service's answers: the rule set a launch fetches ("sk_rules") and the
// conversion-value answer, each handed to the engine as the SKAN controller hands them, then
// in-app events counted by whatever rule was taken. One body serves as both answers.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "skan/SKAdNetworkImplementation.h"
#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "transport/TKSDKHTTPAnswer.h"

using namespace trakelle;

namespace {

// Stands in for the platform's SKAdNetwork: takes every value, reads the message as the
// platform adapters do.
class AcceptingAdapter : public SKAdNetworkImplementation {
 public:
  std::int64_t registerSKAdWithConversionValue(std::int64_t) override { return 255; }
  std::int64_t updateConversionValueWith(std::int64_t value, double) override { return value; }
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message, double,
                                                        const std::string&) override {
    (void)message.getCoarseValueRepresentation();
    (void)message.stringifiedRepresentation();
    return message.conversionValue();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::temporaryContainer();
  static const auto queue = DispatchQueue::serial("fuzz.skan");
  const auto answer = TKSDKHTTPAnswer::parseJSONObject(std::string(reinterpret_cast<const char*>(data), size)).result;
  if (!answer) {
    fuzz::settle();
    return 0;
  }
  const Value body(*answer);

  auto storage = std::make_shared<MemoryStorage>();
  TKSDKSKAdNetwork engine(queue, storage, {}, std::make_shared<AcceptingAdapter>());
  (void)engine.registerAppForAdNetworkAttribution();
  (void)engine.didReceiveConfiguration(body);
  (void)engine.mode();
  (void)engine.isSKWindowExpired();
  (void)engine.inAppFrequencyDelay();
  (void)engine.willUpdateConversionValueWithName("tksdk_s2s_upcv", 1766000000000, "UUID", body);
  const auto values = answer->find("values");
  for (const char* name : {"e0", "purchase", "level"}) {
    (void)engine.willUpdateConversionValueWithName(
        name, values != answer->end() ? std::optional<Value>(values->second) : std::nullopt);
  }
  // A later launch: the stored rule set and message are what it starts from.
  TKSDKSKAdNetwork again(queue, storage, {}, std::make_shared<AcceptingAdapter>());
  const auto stored = storage->skRules();
  (void)again.didReceiveConfiguration(stored ? std::optional<Value>(Value(*stored)) : std::nullopt);
  (void)again.willUpdateConversionValueWithName("tksdk_s2s_upcv", 1766000000001, "UUID2", body);
  fuzz::settle();
  return 0;
}
