#include "SandboxClient.h"

#include "request/TKSDKEvent.h"
#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {

namespace {

// libcurl may call this several times in one transfer, so it appends. Returning any number but the
// full size would make libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The static runs the global initialisation once per process, even with several threads, and
// remembers a failure: each later handle is then null.
CURL* newHandle() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised ? curl_easy_init() : nullptr;
}

// The lambdas copy the flags, so the probes stay valid after the argument is gone.
TKSDKChecksum::Probes probesAnswering(const TKSDKChecksum::SanityFlags& flags) {
  TKSDKChecksum::Probes probes;
  probes.isSimulator = [flags] { return flags.isSimulator; };
  probes.isDevelopmentBuild = [flags] { return flags.isDevBuild; };
  probes.isJailBroken = [flags](bool) { return flags.isJailBroken; };
  probes.isDebuggerAttached = [flags] { return flags.isDebuggerAttached; };
  return probes;
}

}  // namespace

SandboxClient::SandboxClient(const Sandbox& sandbox)
    : caPath_(sandbox.caCertificatePath()), connectTo_(sandbox.connectTo()), handle_(newHandle(), curl_easy_cleanup) {}

SandboxClient::SandboxClient(std::string caPath, std::uint16_t port)
    : caPath_(std::move(caPath)),
      connectTo_("::127.0.0.1:" + std::to_string(port)),
      handle_(newHandle(), curl_easy_cleanup) {}

CurlExchange SandboxClient::post(const std::string& url, std::string_view body, std::string_view contentType) {
  const std::string copy(body);
  return perform(url, &copy, contentType);
}

CurlExchange SandboxClient::get(const std::string& url, const std::vector<std::string>& headers) {
  return perform(url, nullptr, {}, headers);
}

CurlExchange SandboxClient::perform(const std::string& url, const std::string* body, std::string_view contentType,
                                    const std::vector<std::string>& extraHeaders) {
  CurlExchange exchange;
  CURL* curl = handle_.get();
  // Clears what the last call set, such as a POST body that would turn a following get() into a
  // POST. Open connections survive the reset.
  curl_easy_reset(curl);
  curl_slist* connectTo = curl_slist_append(nullptr, connectTo_.c_str());
  curl_slist* headers = nullptr;
  if (body != nullptr) headers = curl_slist_append(headers, ("Content-Type: " + std::string(contentType)).c_str());
  for (const auto& line : extraHeaders) headers = curl_slist_append(headers, line.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caPath_.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.headers);
  if (body != nullptr) {
    // The size has to be set before the body: libcurl copies at once, and without a size it would
    // stop at the first zero byte of an encrypted payload.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->data());
  }
  exchange.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);

  // libcurl does not copy these lists, so they can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  return exchange;
}

ClientRequest buildClientRequest(const LaunchBody& launch) {
  const auto router = TKSDKRouter::withAppleId(launch.appId);
  ClientRequest request;
  request.url = router.composeUrlForServerCall(launch.options, contract::kSDKVersion, contract::kServerAPIVersion,
                                               launch.appId, false);

  auto parameters = std::make_shared<Value::Dictionary>(Value::Dictionary{
      {"dev_key", launch.devKey},
      {"timestamp", "1765990000.123456"},
      {"uid", "1765990000123-4242424242424242424"},
      {"systemversion", "17.4"},
      {"firstLaunchDate", "2025-12-17_170000+0000"},
      {"eventvalue", ""},
      {"counter", "1"},
  });
  for (const auto& [key, value] : launch.extra) (*parameters)[key] = value;
  auto event =
      TKSDKEvent::eventWithParameters(parameters, request.url, std::string(contract::kSDKVersion), launch.options);
  TKSDKChecksum checksum(probesAnswering(launch.flags));
  checksum.setIsCounterValid(launch.flags.isCounterValid);
  event.sign(checksum);
  if (!launch.tamperKey.empty()) (*parameters)[launch.tamperKey] = launch.tamperValue;

  const auto payload = event.encryptWithData(event.data());
  if (payload) request.body.assign(payload->begin(), payload->end());
  return request;
}

LaunchBody launchFor(std::string appId, std::string devKey) {
  LaunchBody launch;
  launch.appId = std::move(appId);
  launch.devKey = std::move(devKey);
  return launch;
}

LaunchBody tamperedLaunch(std::string key, std::string value) {
  LaunchBody launch;
  launch.tamperKey = std::move(key);
  launch.tamperValue = std::move(value);
  return launch;
}

}  // namespace trakelle
