// The conversion-data answer: the status and body as the HTTP client hands them over, what
// they mean for the app, and the cached copy that every later launch reads back instead.
// The first line is the status code, the rest the body.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "attribution/TKSDKConversionData.h"
#include "platform/data/Value.h"
#include "platform/data/Format.h"
#include "storage/TKSDKStorageKeys.h"
#include "transport/TKSDKHTTPAnswer.h"
#include "transport/TKSDKHTTPClientProtocol.h"

using namespace trakelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::temporaryContainer();
  fuzz::Fields fields(data, size);
  const std::string status = fields.next();
  const auto parsed = TKSDKHTTPAnswer::parseJSONObject(fields.rest());
  Value::Dictionary info{{std::string(TKSDKHTTPResponseInfo::kStatusCode), Value(std::atoll(status.c_str()))}};
  auto outcome = TKSDKConversionData::outcomeOfAnswer(parsed.result, info, parsed.error);
  if (outcome.error) {
    (void)formatString("%@", *outcome.error);
    fuzz::settle();
    return 0;
  }
  outcome.data["is_first_launch"] = true;
  (void)formatString("%@", Value(outcome.data));
  MemoryStorage storage;
  storage.archive(Value(std::move(outcome.data)), TKSDKStorageKey::ConversionData);
  if (auto cached = storage.unarchiveForKey(TKSDKStorageKey::ConversionData)) {
    (void)formatString("%@", Value(std::move(*cached)));
  }
  fuzz::settle();
  return 0;
}
