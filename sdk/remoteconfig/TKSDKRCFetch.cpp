#include "remoteconfig/TKSDKRCFetch.h"

#include <cmath>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"
#include "platform/time/Clock.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"
#include "transport/TKSDKRefusal.h"

namespace trakelle {

namespace {

// A body logged whole would flood every log client; the start says enough.
constexpr std::size_t kLoggedBodyLimit = 4096;

std::string loggedBody(const std::string& body) {
  // The search for a character boundary below relies on valid UTF-8, so other bodies are logged by
  // size alone.
  if (!isValidUtf8(body)) return formatString("<%zd bytes, not text>", body.size());
  if (body.size() <= kLoggedBodyLimit) return body;
  // Steps back over continuation bytes (10xxxxxx) so the cut never splits a character: if a
  // three-byte character starts at 4095, body[4096] is a continuation byte and the cut becomes
  // 4095. Reading body[cut] is in range because the body is longer than the limit here.
  std::size_t cut = kLoggedBodyLimit;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut) + formatString("… (%zd bytes)", body.size());
}

}  // namespace

TKSDKRCFetch::TKSDKRCFetch(std::shared_ptr<TKSDKRCSettings> settings, std::string host, std::string prefix)
    : settings_(std::move(settings)), host_(std::move(host)), prefix_(std::move(prefix)) {
  // newFetchSession reads the timeout from settings_, so the settings must be set, and not null,
  // by now.
  fetchSession_ = newFetchSession();
}

// Dropping the session cancels what it still runs.
TKSDKRCFetch::~TKSDKRCFetch() = default;

std::shared_ptr<URLSession> TKSDKRCFetch::newFetchSession() const {
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  configuration.usesCookies = false;
  configuration.timeoutIntervalForConnect = settings_->fetchTimeout();
  configuration.maximumResponseSize = kMaximumDocumentSize;
  return URLSession::make(std::move(configuration));
}

void TKSDKRCFetch::recreateNetworkSession() {
  // The new session is built before the lock and the old one released after it, so mutex_ covers
  // the swap alone. A completion run by the teardown could otherwise block on mutex_ when it asks
  // for the session.
  auto fresh = newFetchSession();
  std::shared_ptr<URLSession> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(fetchSession_, std::move(fresh));
  }
  // `old` goes here, cancelling its tasks.
}

std::shared_ptr<URLSession> TKSDKRCFetch::currentNetworkSession() const {
  // The returned copy keeps the session alive for its holder even if recreateNetworkSession swaps
  // it out meanwhile.
  std::lock_guard lock(mutex_);
  return fetchSession_;
}

std::string TKSDKRCFetch::generateCDNToken(std::string_view appleAppId, std::string_view devKey) {
  const std::string message =
      appleAppId.empty()
          ? TrakelleUtils::signatureJoin({contract::kDefaultBaseDomain, contract::kConfigurationAPIVersion})
          : TrakelleUtils::signatureJoin(
                {contract::kDefaultBaseDomain, contract::kConfigurationAPIVersion, appleAppId});
  return TrakelleUtils::hmacSHA256(message, devKey);
}

std::string TKSDKRCFetch::generateServerURL(std::string_view CDNToken) const {
  const bool sandbox = settings_->isSandbox();
  std::string url =
      "https://" + prefix_ +
      std::string(sandbox ? contract::hostlabel::kConfigurationCDNTest : contract::hostlabel::kConfigurationCDN) + "." +
      host_;
  if (sandbox) url += "/sandbox";
  url += "/" + std::string(contract::kConfigurationPlatform) + "/" + std::string(contract::kConfigurationAPIVersion) +
         "/" + std::string(CDNToken) + "/settings";
  return url;
}

// The headers have no say: the answer is kMaxAge for every response.
double TKSDKRCFetch::cacheControlMaxAgeFromFields(const URLHeaderFields&) { return kMaxAge; }

std::optional<std::string> TKSDKRCFetch::CDNConfigTTLFromHeaderFields(const URLHeaderFields& fields) {
  return fields.value("x-tk-date");
}

std::optional<std::string> TKSDKRCFetch::CDNSignatureFromFields(const URLHeaderFields& fields) {
  return fields.value("x-amz-meta-tk-auth-v1");
}

std::optional<std::string> TKSDKRCFetch::CDNCloudflareCacheStatus(const URLHeaderFields& fields) {
  return fields.value("cf-cache-status");
}

void TKSDKRCFetch::fetchConfig(Completion completion) {
  if (!settings_->hasMinimumFetchIntervalElapsed()) {
    tklog("[CFG] No update needed\n");
    TKSDKRCFetchResult result;
    result.status = TKSDKRCFetchResult::NoFetchNeeded;
    result.CDNConfigTTL = "-1";
    completion(std::move(result));
    return;
  }
  const std::string token = generateCDNToken(settings_->appleAppId(), settings_->devKey());
  const std::string text = generateServerURL(token);
  tklog("[CFG] CDN URL: %@\n", text);

  const auto fail = [&](std::string description) {
    TKSDKRCFetchResult result;
    result.status = TKSDKRCFetchResult::Failed;
    result.CDNToken = token;
    result.metadata = TKSDKRCMetadata{};
    result.metadata->CDNToken = token;
    result.metadata->errorDescription = std::move(description);
    completion(std::move(result));
  };
  const auto url = URL::parse(text);
  if (!url) {
    fail("Invalid configuration URL");
    return;
  }
  URLRequest request(*url);
  request.setHTTPMethod("GET");
  request.setTimeoutInterval(settings_->fetchTimeout());

  const double start = Platform::clock()->uptime();
  auto session = currentNetworkSession();
  auto task = session->dataTask(
      std::move(request),
      [token, start, devKey = settings_->devKey(), completion = std::move(completion)](
          std::optional<std::string> data, std::optional<URLResponse> response, std::optional<URLError> error) {
        if (data && !data->empty()) tklog("[CFG] CDN Data: %@\n", loggedBody(*data));
        // The configuration's own session is the service too: a refusal says why here as well.
        if (response && !error) TKSDKRefusal::logIfRefused(*response, data, devKey);
        const double elapsed = Platform::clock()->uptime() - start;
        const auto latency = static_cast<std::int64_t>(std::llround(std::max(0.0, elapsed) * 1000));

        TKSDKRCMetadata metadata;
        metadata.CDNToken = token;
        metadata.latency = latency;
        metadata.networkLatency = latency;
        TKSDKRCFetchResult result;
        if (response) {
          const auto& fields = response->allHeaderFields();
          metadata.responseCode = response->statusCode();
          metadata.CDNCFCacheStatus = CDNCloudflareCacheStatus(fields);
          result.CDNConfigTTL = CDNConfigTTLFromHeaderFields(fields);
          result.CDNSignature = CDNSignatureFromFields(fields);
          result.maxAge = cacheControlMaxAgeFromFields(fields);
        }
        if (error) metadata.errorDescription = error->description();
        result.status = error ? TKSDKRCFetchResult::Failed : TKSDKRCFetchResult::ResponseArrived;
        result.metadata = std::move(metadata);
        result.data = std::move(data);
        result.CDNToken = token;
        result.error = std::move(error);
        completion(std::move(result));
      });
  task->resume();
}

}  // namespace trakelle
