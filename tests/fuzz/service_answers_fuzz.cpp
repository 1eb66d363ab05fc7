// The service's smaller answers: the reinstall-detection answer, which decides the install
// date kept in the keychain, and the validate-and-log purchase answer, which decides what the
// app hears about a purchase. The first line is the status code, the rest the body.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "platform/data/Format.h"
#include "privacy/TKSDKReinstallDetection.h"
#include "revenue/TKSDKValidateAndLog.h"
#include "storage/TKSDKKeychainProtocol.h"
#include "storage/TKSDKStorageKeys.h"
#include "trakelle/TKSDKValidateAndLogResult.h"
#include "transport/TKSDKHTTPAnswer.h"
#include "transport/TKSDKHTTPClientProtocol.h"

using namespace trakelle;

namespace {

// The keychain's items in memory.
class MemoryKeychain : public TKSDKKeychainProtocol {
 public:
  // A missing key reads as 0, so a caller cannot tell it from a stored 0. The status argument is
  // left unwritten here and in the other overrides that take one.
  double timeIntervalForKey(const std::string& key, KeychainStatus*) override {
    const auto it = times_.find(key);
    return it == times_.end() ? 0 : it->second;
  }
  bool setTimeInterval(double value, const std::string& key, KeychainStatus*) override {
    times_[key] = value;
    return true;
  }
  std::optional<std::string> stringForKey(const std::string& key, KeychainStatus*) override {
    const auto it = texts_.find(key);
    return it == texts_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool setString(const std::string& value, const std::string& key, KeychainStatus*) override {
    texts_[key] = value;
    return true;
  }
  // The sum makes both erasures run, where || would skip the second after a hit in the first. The
  // result is true if either map held the key.
  bool removeKey(const std::string& key, KeychainStatus*) override { return times_.erase(key) + texts_.erase(key) > 0; }
  KeychainStatus migrateKeychainData() override { return KeychainStatus{}; }

 private:
  // Numbers and texts live apart, so one key can hold one of each at the same time.
  std::map<std::string, double> times_;
  std::map<std::string, std::string> texts_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::temporaryContainer();
  fuzz::Fields fields(data, size);
  // Text without a leading number gives 0, and "200abc" gives 200. This line has to be taken
  // before rest(), which empties the fields.
  const std::int64_t status = std::atoll(fields.next().c_str());
  const std::string body = fields.rest();
  const auto parsed = TKSDKHTTPAnswer::parseJSONObject(body);
  // The body goes in as raw text too, even when it did not parse as JSON.
  const Value::Dictionary info{{std::string(TKSDKHTTPResponseInfo::kStatusCode), Value(status)},
                               {std::string(TKSDKHTTPResponseInfo::kDataString), Value(body)}};

  // A new keychain for each run keeps a date written for one input from reaching the next. The
  // seeded date gives the handler an earlier install to compare with or replace.
  MemoryKeychain keychain;
  keychain.setTimeInterval(1700000000, std::string(TKSDKStorageKey::KeychainLastInstallDate), nullptr);
  TKSDKReinstallDetection::handleAnswer(parsed.result, info, parsed.error, keychain);

  // Stays empty when the body gave no dictionary, so that the conversion then has only the parse
  // error to work from.
  std::optional<Value> response;
  if (parsed.result) {
    response = Value(Value::Dictionary{{"statusCode", Value(status)}, {"result", Value(*parsed.result)}});
  }
  const auto result = TKSDKValidateAndLog::resultFromResponse(response, parsed.error);
  (void)result.status();
  if (const auto error = result.error()) (void)formatString("%@", *error);
  if (const auto shown = result.result()) (void)formatString("%@", *shown);
  if (const auto shown = result.errorData()) (void)formatString("%@", *shown);
  fuzz::settle();
  return 0;
}
