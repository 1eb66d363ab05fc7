#include "privacy/TKSDKUninstallRegistration.h"

#include <utility>

#include "device/TKSDKDevice.h"
#include "device/TKSystemInfo.h"
#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "privacy/TKSDKiAdClient.h"
#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKHTTPClientProtocol.h"
#include "transport/TrakelleHTTPClient.h"

namespace trakelle {

namespace {

// The kind logRequestContent files these uploads under.
constexpr std::uint64_t kRequestKind = 64;

// Copies an Info.plist entry only when it is text; otherwise the key is left out of the body
// altogether.
void setInfoText(Value::Dictionary& body, const Bundle* bundle, std::string_view infoKey, std::string_view bodyKey) {
  if (!bundle) return;
  const auto value = bundle->objectForInfoDictionaryKey(infoKey);
  if (value && value->isString()) body[std::string(bodyKey)] = *value;
}

bool isSuccess(int status) { return status >= 200 && status < 300; }

}  // namespace

std::shared_ptr<TKSDKUninstallRegistration> TKSDKUninstallRegistration::make(
    std::shared_ptr<DispatchQueue> serial, std::shared_ptr<TKSDKStorageProtocol> storage,
    std::shared_ptr<TKSDKHTTPClientProtocol> httpClient, std::shared_ptr<TKSDKiAdClient> iAdClient,
    InputsProvider inputs) {
  auto registration = std::make_shared<TKSDKUninstallRegistration>(
      Passkey{}, std::move(serial), std::move(storage), std::move(httpClient), std::move(iAdClient), std::move(inputs));
  // Registered before the first upload: the background session re-sends the uploads an
  // earlier run left unanswered as soon as it exists, and their answers must be heard too.
  URLSession::setBackgroundCompletionHandler(
      std::string(TrakelleHTTPClient::kBackgroundSessionIdentifier),
      [weak = std::weak_ptr(registration)](const URLSessionTask& task, const std::optional<URLResponse>& response,
                                           const std::optional<URLError>& error) {
        if (auto self = weak.lock()) self->uploadFinished(task, response, error);
      });
  return registration;
}

TKSDKUninstallRegistration::TKSDKUninstallRegistration(Passkey, std::shared_ptr<DispatchQueue> serial,
                                                       std::shared_ptr<TKSDKStorageProtocol> storage,
                                                       std::shared_ptr<TKSDKHTTPClientProtocol> httpClient,
                                                       std::shared_ptr<TKSDKiAdClient> iAdClient, InputsProvider inputs)
    : serial_(std::move(serial)),
      storage_(std::move(storage)),
      httpClient_(std::move(httpClient)),
      iAdClient_(std::move(iAdClient)),
      inputs_(std::move(inputs)) {}

// Two lower-case hex digits per byte, high half first: the bytes 0x0A 0xFF become "0aff". Leading
// zeros are kept, so the text is always twice as long as the token.
std::string TKSDKUninstallRegistration::tokenText(std::span<const std::uint8_t> deviceToken) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(deviceToken.size() * 2);
  for (const std::uint8_t byte : deviceToken) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xF]);
  }
  return text;
}

// The token is turned into text before the delay because the span does not own its bytes, which
// may be gone when the delayed block runs. App clips and empty tokens stop here without a log
// line.
void TKSDKUninstallRegistration::registerUninstall(std::span<const std::uint8_t> deviceToken) {
  const auto inputs = inputs_();
  if (!inputs || inputs->isAppClip || deviceToken.empty()) return;
  serial_->asyncAfter(kDelaySeconds, [weak = weak_from_this(), token = tokenText(deviceToken)] {
    if (auto self = weak.lock()) self->registerOnQueue(token);
  });
}

bool TKSDKUninstallRegistration::canRegister(const Inputs& inputs) {
  return !inputs.devKey.empty() && !inputs.appleAppID.empty() && inputs.route;
}

void TKSDKUninstallRegistration::didSetAppIdentity() { sendWaitingToken(); }

void TKSDKUninstallRegistration::didReleaseStopSwitch() { sendWaitingToken(); }

void TKSDKUninstallRegistration::sendWaitingToken() {
  serial_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->waitingToken_) return;
    const auto inputs = self->inputs_();
    // A token that waited for the app's identity keeps waiting while the client is
    // stopped: it was handed over before the stop, and goes once the switch is released.
    if (!inputs || inputs->isStopped || !canRegister(*inputs)) return;
    const std::string token = *std::exchange(self->waitingToken_, std::nullopt);
    self->registerOnQueue(token);
  });
}

void TKSDKUninstallRegistration::registerOnQueue(const std::string& token) {
  const auto inputs = inputs_();
  if (!inputs) return;
  if (inputs->isStopped) {
    tklog("`isStopped` enabled. Ignoring new uninstall token");
    return;
  }
  if (storage_->stringForKey(TKSDKStorageKey::DeviceToken) == token || sendingToken_ == token) {
    tklog("Uninstall token didn't change. Ignoring new token");
    return;
  }
  if (!canRegister(*inputs)) {
    // Without both the registration has no host and no app to name; the newest token waits.
    waitingToken_ = token;
    tklog("[REGISTER UNINSTALL] Waiting for the developer key and the app id before registering the token");
    return;
  }
  waitingToken_.reset();
  sendingToken_ = token;
  backgroundRegisterUninstall(token);
}

void TKSDKUninstallRegistration::backgroundRegisterUninstall(const std::string& token) {
  iAdClient_->requestIDWithCompletionHandler(
      [weak = weak_from_this(), token](const TKSDKIdentifierAnswer& answer, bool) {
        auto self = weak.lock();
        if (!self) return;
        // Whatever happens below, this token is no longer on its way; only a registration that
        // actually left is written down as the token registered.
        if (self->sendingToken_ == token) self->sendingToken_.reset();
        const auto inputs = self->inputs_();
        if (!inputs) return;
        // The answer may have waited for the tracking decision while the host stopped the
        // client: nothing leaves a stopped client.
        if (inputs->isStopped) {
          tklog("`isStopped` enabled. Ignoring new uninstall token");
          return;
        }
        if (!canRegister(*inputs)) {
          self->waitingToken_ = token;
          return;
        }
        const std::string text = tksdk_stringify(Value(body(token, *inputs, answer, *self->storage_)));
        if (text.empty()) return;  // stringify has logged why
        const std::string urlText = inputs->route->registerUninstallURL(
            contract::kServerAPIVersion, contract::kSDKVersion, inputs->appleAppID, token);
        TrakelleUtils::logRequestContent(kRequestKind, urlText, text);
        const auto url = URL::parse(urlText);
        if (!url) {
          tklog("[REGISTER UNINSTALL] Not sent: `%@` is not a URL", urlText);
          return;
        }
        // Written before the hand-over: the session may answer (and a refusal clear it) at once.
        self->storage_->setString(token, TKSDKStorageKey::DeviceToken);
        self->httpClient_->sendRequestWithConfiguration(*url, text);
      });
}

// Value types differ from key to key and are part of what is sent: launch_counter, wifi and
// deviceTrackingDisabled are texts, while reInstallCounter is a number and useDevelopment and
// idfv_optout are booleans. Optional entries are left out when they have no value, not sent as
// null.
Value::Dictionary TKSDKUninstallRegistration::body(const std::string& token, const Inputs& inputs,
                                                   const TKSDKIdentifierAnswer& answer, TKSDKStorageProtocol& storage) {
  Value::Dictionary body{
      {"devkey", inputs.devKey},
      {"uid", inputs.uid},
      {"devicetoken", token},
      {"launch_counter", std::to_string(storage.launchCnt())},
      {"install_date", inputs.installDate},
      {"advertiserId", answer.identifier},
      {"OriginalTrakelleId", inputs.uid},
      {"reInstallCounter", storage.integerForKey(TKSDKStorageKey::ReInstallCounter)},
      {"sdk_version", std::string(contract::kSDKVersion)},
      {"useDevelopment", inputs.useUninstallSandbox},
      {"wifi", TrakelleUtils::isWifiAvailable() ? "true" : "false"},
      {"deviceData", TKSystemInfo::getSystemInfo()},
  };
  if (const auto topic = TKSDKDevice::bundleIdentifier()) body["topic"] = *topic;
  const auto bundle = Platform::mainBundle();
  setInfoText(body, bundle.get(), "CFBundleVersion", "bundleversion");
  setInfoText(body, bundle.get(), "CFBundleDisplayName", "bundlename");
  setInfoText(body, bundle.get(), "CFBundleShortVersionString", "shortbundleversion");
  // Either the opt-out flag or the vendor identifier is sent, never both. With collection disabled
  // the identifier is not even read.
  if (inputs.disableIDFVCollection) {
    body["idfv_optout"] = true;
  } else if (const auto vendorId = TKSDKDevice::identifierForVendor()) {
    body["vendorId"] = *vendorId;
  }
  if (inputs.customerUserID && !inputs.customerUserID->empty()) body["appUID"] = *inputs.customerUserID;
  if (inputs.anonymizeUser) body["deviceTrackingDisabled"] = "true";
  // The status is left out when it equals the constant for systems before iOS 14.
  if (answer.status != TKSDKiAdClient::kStatusBeforeIOS14) body["att_status"] = answer.status;
  if (inputs.consentData) body["consent_data"] = *inputs.consentData;
  return body;
}

// Reacts to a refusal only; success leaves the stored token in place. The handler serves the whole
// background session, so uploads to other paths are filtered out first.
void TKSDKUninstallRegistration::uploadFinished(const URLSessionTask& task, const std::optional<URLResponse>& response,
                                                const std::optional<URLError>& error) {
  const URLRequest& request = task.originalRequest();
  if (!request.url().path().ends_with(kPathSuffix)) return;
  // Without an answer the upload either waits in the session for a later attempt or may
  // have reached the service; only a refusal means this token is not registered.
  if (error || !response || isSuccess(response->statusCode())) return;
  // The token is read back from the request body because the upload may stem from an earlier run,
  // of which this object remembers nothing. A body that does not parse, or has no text under
  // "devicetoken", changes nothing.
  const int status = response->statusCode();
  std::optional<std::string> token;
  if (auto parsed = parseJson(request.httpBody()); parsed) {
    if (const auto* sent = parsed.value()->getIf<Value::Dictionary>()) {
      if (const auto it = sent->find("devicetoken"); it != sent->end() && it->second.isString()) {
        token = *it->second.asString();
      }
    }
  }
  if (!token) return;
  // Moved to the serial queue, where registerOnQueue also compares and writes the stored token, so
  // the check and the removal cannot interleave with a new registration. If token A is refused
  // after B was stored, the comparison fails and B stays.
  serial_->async([weak = weak_from_this(), token = *token, status] {
    auto self = weak.lock();
    if (!self) return;
    // A newer token registered meanwhile is not this refusal's business.
    if (self->storage_->stringForKey(TKSDKStorageKey::DeviceToken) != token) return;
    self->storage_->removeKey(TKSDKStorageKey::DeviceToken);
    tklog("[REGISTER UNINSTALL] The service answered %d: the token will be registered again when it is handed over",
          status);
  });
}

}  // namespace trakelle
