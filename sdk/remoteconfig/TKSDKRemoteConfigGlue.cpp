#include "remoteconfig/TKSDKRemoteConfigGlue.h"

#include "diagnostics/TKSDKLog.h"
#include "logupload/TKSDKLogExceptionClient.h"
#include "platform/app/Bundle.h"
#include "platform/base/Assert.h"
#include "platform/base/Platform.h"
#include "remoteconfig/TKSDKEXMConfiguration.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCFetch.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "remoteconfig/TKSDKRemoteControl.h"
#include "remoteconfig/TKSDKRemoteDebugFeatureConfig.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKOperation.h"

namespace trakelle {

namespace {

constexpr std::int64_t kOperationDone = 1;

// Any missing step gives nothing, and TKSDKRCSettings then keeps its defaults.
std::optional<Value> remoteConfigProperties() {
  const auto bundle = Platform::mainBundle();
  if (!bundle) return std::nullopt;
  const auto preferences = bundle->objectForInfoDictionaryKey("TrakellePreferences");
  if (!preferences) return std::nullopt;
  const Value* properties = preferences->find("RemoteConfig");
  if (properties == nullptr || !properties->isDictionary()) return std::nullopt;
  return *properties;
}

}  // namespace

TKSDKRemoteConfigGlue::TKSDKRemoteConfigGlue(Host host) : host_(std::move(host)) {}

std::shared_ptr<TKSDKRemoteControl> TKSDKRemoteConfigGlue::existingRemoteConfig() const {
  std::lock_guard lock(mutex_);
  return remoteControl_;
}

std::shared_ptr<TKSDKRemoteControl> TKSDKRemoteConfigGlue::remoteConfig() {
  std::lock_guard lock(mutex_);
  if (remoteControl_) return remoteControl_;
  tklog("[CFG] Initializing `RemoteControl`\n");
  const auto properties = remoteConfigProperties();
  const std::string appId = TrakelleUtils::qualifiedAppleAppId(host_.appleAppID());
  const auto bundleIdentifier = Platform::mainBundle() ? Platform::mainBundle()->bundleIdentifier() : std::nullopt;
  auto storage = std::make_shared<TKSDKRCUserDefaultsStorage>(appId, bundleIdentifier);
  TKSDKLogExceptionClient::sharedInstance()->setStorage(storage);
  auto settings = std::make_shared<TKSDKRCSettings>(appId, bundleIdentifier, host_.devKey(), properties, storage);
  const auto route = host_.route();
  auto fetch =
      std::make_shared<TKSDKRCFetch>(settings, route->CDNDefaultHost().value_or(""), route->CDNPrefix().value_or(""));
  remoteControl_ = std::make_shared<TKSDKRemoteControl>(settings, storage, fetch, host_.serialQueue,
                                                        std::weak_ptr<TKSDKRemoteConfigDelegate>(shared_from_this()));
  return remoteControl_;
}

void TKSDKRemoteConfigGlue::deallocRemoteControl() {
  // Callers that still hold the controller keep it alive. The next remoteConfig() builds a new one
  // from the host's values at that time.
  std::lock_guard lock(mutex_);
  remoteControl_.reset();
}

void TKSDKRemoteConfigGlue::willUpdateConfig() {
  // The check passes when the host supplies no isOnSerialQueue callback.
  TKSDK_ASSERT(!host_.isOnSerialQueue || host_.isOnSerialQueue(),
               "This method should only be run on the `com.trakelle.serial` queue");
  if (host_.APIGateway() != kReadyGateway) return;
  auto buffer = host_.networkBuffer();
  if (!buffer) return;
  auto record = std::make_shared<TKSDKEvent>(TKSDKEvent::singleEventWithOptions(TKSDKEventOptionRemoteConfig));
  // An operation waiting in the buffer must not keep this object alive, so it holds a weak
  // reference and locks it when it runs.
  std::weak_ptr<TKSDKRemoteConfigGlue> weakSelf = shared_from_this();
  buffer->addElement(TKSDKOperation::create(
      std::string(kOperationId), std::move(record), [weakSelf](const std::shared_ptr<TKSDKOperation>& operation) {
        auto self = weakSelf.lock();
        // The operation is finished even with nothing left to update, so it does not stay open.
        if (!self) {
          operation->finishWithStatusCode(kOperationDone);
          return;
        }
        // Created here, on the buffer's run, so the controller sees the key and id of the
        // moment the update runs.
        auto control = self->remoteConfig();
        // The callback holds the operation until the update reports back; the status is the same
        // however the update went.
        control->updateConfig([operation] { operation->finishWithStatusCode(kOperationDone); });
      }));
}

std::optional<Value> TKSDKRemoteConfigGlue::lastUpdateMetadata() {
  // Asks for the existing controller only, so reading the report never creates one; without a
  // controller there is no report.
  const auto control = existingRemoteConfig();
  if (!control) return std::nullopt;
  auto report = control->lastUpdateMetadata();
  if (!report) return std::nullopt;
  return Value(std::move(*report));
}

void TKSDKRemoteConfigGlue::resetLastUpdateMetadata() {
  if (const auto control = existingRemoteConfig()) control->resetLastUpdateMetadata();
}

std::optional<TKSDKRemoteConfigComponent::HeldConfig> TKSDKRemoteConfigGlue::heldConfig() {
  const auto control = existingRemoteConfig();
  const auto configuration = control ? control->currentConfig() : nullptr;
  if (!configuration) return std::nullopt;
  HeldConfig held;
  held.parsed = configuration->internal().has_value();
  held.version = configuration->version();
  held.nextFetchTime = control->nextFetchTime();
  // As didUpdateRemoteControlWithConfiguration switches them.
  const auto& remoteDebug = configuration->getRemoteDebugFeatureConfig();
  if (remoteDebug && host_.launchCount() < remoteDebug->maxCount()) held.features.emplace_back("remoteDebugger");
  if (configuration->featureSettings("exc_mngr") != nullptr) held.features.emplace_back("exceptionManager");
  return held;
}

bool TKSDKRemoteConfigGlue::remoteDebugShouldReportFor(std::int64_t launchCount) {
  const auto control = existingRemoteConfig();
  return control && control->remoteDebugShouldReportFor(launchCount);
}

void TKSDKRemoteConfigGlue::didUpdateRemoteControlWithConfiguration(
    const std::shared_ptr<TKSDKRCConfiguration>& configuration, std::int64_t source) {
  if (!configuration) return;
  tklog("[CFG] Applied new configuration with version: %@, of type: %@ from: %@ \n", configuration->version(),
        configuration->configType() != TKSDKRCConfiguration::Default ? "Custom" : "Default",
        source != TKSDKRemoteConfigDelegate::Server ? "Cache" : "Server");
  const auto& remoteDebug = configuration->getRemoteDebugFeatureConfig();
  const bool enableDebugger = remoteDebug && host_.launchCount() < remoteDebug->maxCount();
  if (host_.setRemoteDebuggerEnabled) host_.setRemoteDebuggerEnabled(enableDebugger);
  TKSDKLogExceptionClient::sharedInstance()->setUploadSwitch(
      std::make_shared<TKSDKEXMConfiguration>(configuration.get()));
}

}  // namespace trakelle
