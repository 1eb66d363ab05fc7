// The deferred-deep-link answer: the body as the HTTP client hands it over, the deep link
// made of it and everything the app reads from that link.
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "platform/data/Format.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "trakelle/TrakelleDeepLink.h"
#include "transport/TKSDKHTTPAnswer.h"

using namespace trakelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::temporaryContainer();
  const auto parsed = TKSDKHTTPAnswer::parseJSONObject(std::string(reinterpret_cast<const char*>(data), size));
  auto deepLink = TrakelleDeepLink::withParameters(Value(parsed.result.value_or(Value::Dictionary{})));
  const TrakelleDeepLinkResult result(deepLink,
                                      parsed.error ? std::make_shared<const TKSDKError>(*parsed.error) : nullptr);
  (void)result.status();
  if (const auto& link = result.deepLink()) {
    (void)link->toString();
    (void)formatString("%@", link->clickEvent());
    for (const auto* field : {&link->deeplinkValue(), &link->matchType(), &link->mediaSource(), &link->campaign(),
                              &link->campaignId(), &link->tkSub1(), &link->tkSub5()}) {
      if (*field) (void)(*field)->size();
    }
  }
  if (const auto* error = result.error()) (void)formatString("%@", *error);
  fuzz::settle();
  return 0;
}
