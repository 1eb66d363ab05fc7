// The remote configuration document as a fetch delivers it: its signature header (line 1;
// "-" for none, "!" for the signature the service would send), its "x-tk-date" header
// (line 2; "-" for none) and its bytes (the rest). The document is judged, stored and taken
// as the client does, read back as the next launch does, and its features are read; the
// same bytes also stand for a damaged stored copy of each archived configuration.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/storage/UserDefaults.h"
#include "remoteconfig/TKSDKEXMConfiguration.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCFetchResult.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "remoteconfig/TKSDKRCValidator.h"
#include "remoteconfig/TKSDKRemoteControl.h"
#include "remoteconfig/TKSDKRemoteDebugFeatureConfig.h"
#include "request/TKSDKServiceContract.h"

using namespace trakelle;

namespace {

constexpr const char* kAppId = "id1234567";
constexpr const char* kDevKey = "fuzzDevKey0123456789";
constexpr const char* kToken = "cdn0token";

struct Fixture {
  Fixture() {
    fuzz::temporaryContainer();
    storage = std::make_shared<TKSDKRCUserDefaultsStorage>(kAppId, "com.example.fuzz");
    settings = std::make_shared<TKSDKRCSettings>(kAppId, "com.example.fuzz", kDevKey, std::nullopt, storage);
  }
  std::shared_ptr<TKSDKRCUserDefaultsStorage> storage;
  std::shared_ptr<TKSDKRCSettings> settings;
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("fuzz.remoteconfig");
};

// The header the service signs the document with.
std::string serviceSignature(const Fixture& fixture, const std::string& document) {
  const TKSDKRCConfiguration kind(document, 0, nullptr);
  const bool isDefault = kind.configType() == TKSDKRCConfiguration::Default;
  return TKSDKRCValidator::signatureWithMessage(
      document, isDefault ? fixture.settings->defaultValidationKey() : std::string(kDevKey),
      contract::kConfigurationPlatform, contract::kConfigurationAPIVersion, isDefault ? "" : kToken);
}

void readFeatures(const TKSDKRCConfiguration& configuration) {
  (void)configuration.description();
  (void)TKSDKEXMConfiguration(&configuration).dictionary();
  (void)configuration.remoteDebugShouldReportFor(3);
  if (const auto& debug = configuration.getRemoteDebugFeatureConfig()) {
    (void)debug->isTTLValid(1766000000);
    (void)debug->isSDKVersionValid();
    (void)debug->isAppVersionValid();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  fuzz::Fields fields(data, size);
  const std::string signature = fields.next();
  const std::string date = fields.next();
  const std::string document = fields.rest();

  TKSDKRCFetchResult result;
  result.status = TKSDKRCFetchResult::ResponseArrived;
  result.maxAge = 86400;
  result.data = document;
  result.CDNToken = kToken;
  if (signature == "!") {
    result.CDNSignature = serviceSignature(fixture, document);
  } else if (signature != "-") {
    result.CDNSignature = signature;
  }
  if (date != "-") result.CDNConfigTTL = date;

  {
    auto control = std::make_shared<TKSDKRemoteControl>(fixture.settings, fixture.storage, nullptr, fixture.queue,
                                                        std::weak_ptr<TKSDKRemoteConfigDelegate>());
    control->handle(std::move(result));
    (void)control->lastUpdateMetadata();
    if (const auto current = control->currentConfig()) readFeatures(*current);
  }
  if (fixture.storage->configurationData()) {
    auto nextLaunch = std::make_shared<TKSDKRemoteControl>(fixture.settings, fixture.storage, nullptr, fixture.queue,
                                                           std::weak_ptr<TKSDKRemoteConfigDelegate>());
    nextLaunch->handle(TKSDKRCFetchResult{});
    if (const auto stored = nextLaunch->currentConfig()) readFeatures(*stored);
    fixture.storage->resetUserDefaults();
    // The store's writes of this run are done before the next.
    UserDefaults::synchronizeAll();
  }
  fixture.queue->sync([] {});

  const Value::Data bytes(data, data + size);
  if (const auto stored = TKSDKRCConfiguration::unarchived(bytes)) readFeatures(*stored);
  if (const auto stored = TKSDKEXMConfiguration::unarchived(bytes)) (void)stored->dictionary();
  if (const auto stored = TKSDKRemoteDebugFeatureConfig::unarchived(bytes)) (void)stored->archived();
  fuzz::settle();
  return 0;
}
