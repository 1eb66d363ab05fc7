#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "transport/TKSDKHTTPClientDataSource.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

class DispatchQueue;
class URLSession;

// The HTTP client on the platform's URL sessions: the shared session for the service's
// requests, a private session of its own (no cookies, and the redirect rule below) and, once
// needed, the background session "com.trakelle.sdk" for uploads that must survive the app.
//
// Redirect rule of the private session: a request marked with the header "tk-esp" follows
// a redirect only to a host the data source lists in resolveDeepLinkURLs, or one of its
// sub-domains, and never from https to http (the host is then noted in its
// cachedHTTPRedirections, and the hop in the answer's ".Redirections"); otherwise the 3xx
// answer is what completes the request. Unmarked requests follow every redirect.
//
// Thread-safe. Destroying the client cancels what its private session still has in flight
// (those completions see a transport error); requests on the shared session run on.
class TrakelleHTTPClient final : public TKSDKHTTPClientProtocol {
 public:
  static constexpr std::string_view kBackgroundSessionIdentifier = "com.trakelle.sdk";

  // A background upload's body waits on disk, and the developer key never goes there: every
  // "devkey" member of a JSON body is held back as a placeholder, and the current key is put
  // back each time the upload is sent.
  // `heldKey`, when given, receives the key text held back (as the JSON text had it).
  static std::string withDevKeyHeldBack(std::string_view body, std::string* heldKey = nullptr);
  // `devKey` is the key itself; with an empty one, `fallbackText` (JSON string content) goes in.
  static std::string withDevKeyRestored(std::string_view body, std::string_view devKey,
                                        std::string_view fallbackText = {});
  static constexpr std::string_view kDeepLinkMarkerHeader = "tk-esp";

  // Holds the service request's redirects to the service's domain: its signatures,
  // identifiers and the app's data are for no other host.
  static void keepRedirectsInServiceDomain(URLRequest& request);
  // Whether a request marked with kDeepLinkMarkerHeader follows a redirect from `from` to
  // `to`: web URLs on the listed hosts (or their sub-domains) only, never https to http.
  static bool mayFollowDeepLinkRedirect(const URL& from, const URL& to, const std::vector<std::string>& listedHosts);

  // No data source; answers on a serial queue of the client's own.
  TrakelleHTTPClient();
  // sharedSession: what "the shared session" is for this client; the platform's shared
  // session when none is given (a host or test that needs another passes it here).
  TrakelleHTTPClient(std::weak_ptr<TKSDKHTTPClientDataSource> dataSource, std::shared_ptr<DispatchQueue> responseQueue,
                     std::shared_ptr<URLSession> sharedSession = nullptr);
  TrakelleHTTPClient(const TrakelleHTTPClient&) = delete;
  TrakelleHTTPClient& operator=(const TrakelleHTTPClient&) = delete;
  ~TrakelleHTTPClient() override;

  const std::weak_ptr<TKSDKHTTPClientDataSource>& dataSource() const { return dataSource_; }
  const std::shared_ptr<DispatchQueue>& responseQueue() const { return responseQueue_; }
  // Made on the first request: a session's transport (libcurl, TLS, its threads) costs
  // milliseconds the start of the app need not wait for.
  const std::shared_ptr<URLSession>& genericSession() const;
  // Made on first use; nothing on a system whose version begins with "9", or when the
  // platform refuses the session (another one of that identifier is alive).
  std::shared_ptr<URLSession> bgSession();

  std::shared_ptr<URLSessionTask> requestWithURL(URLProvider url, RequestBuilder request, std::string_view HTTPMethod,
                                                 std::optional<Value::Dictionary> dictionary, std::int64_t retries,
                                                 bool isReturnJSON, bool isSharedSession,
                                                 RequestCompletion completionHandler) override;
  void sendEvent(TKSDKEvent& event, const TKSDKRouter& router, std::string_view serverVersion,
                 std::string_view appleAppId, EventCompletion completionHandler) override;
  void sendRequestWithConfiguration(const URL& url, std::string_view data) override;
  void sendEncryptedRequestWith(const URL& url, std::string_view key, std::string_view dataAsString) override;
  std::shared_ptr<URLSessionTask> createWaypath(std::optional<URL> url, std::int64_t ttl,
                                                std::optional<std::string> brandDomain,
                                                std::optional<std::string> devKey, std::optional<Value> parameters,
                                                WaypathCompletion completionHandler) override;

  // Sends the request on the shared session while a platform background task keeps the app
  // alive; the answer is only logged.
  void backgroundCallWithRequest(URLRequest request);

  // "<TrakelleHTTPClient: 0x...>", as the log lines show the client.
  std::string description() const;

  struct RedirectLog;

 private:
  struct Attempt;

  std::shared_ptr<URLSession> sharedSession() const;
  std::shared_ptr<Attempt> makeAttempt(URLProvider url, RequestBuilder request, std::string_view HTTPMethod,
                                       std::optional<Value::Dictionary> dictionary, bool isReturnJSON,
                                       bool isSharedSession, RequestCompletion completionHandler);
  static std::shared_ptr<URLSessionTask> startAttempt(const std::shared_ptr<const Attempt>& attempt,
                                                      std::int64_t retries);
  // Runs on the response queue: retries, or delivers the answer.
  static void finishAttempt(const std::shared_ptr<const Attempt>& attempt, std::int64_t retries,
                            std::uint64_t taskIdentifier, std::optional<std::string> data,
                            std::optional<URLResponse> response, std::optional<URLError> error);
  void sendInBackground(URLRequest request);

  const std::weak_ptr<TKSDKHTTPClientDataSource> dataSource_;
  const std::shared_ptr<DispatchQueue> responseQueue_;
  const std::shared_ptr<URLSession> sharedSession_;
  const std::shared_ptr<RedirectLog> redirectLog_;
  mutable std::once_flag genericSessionOnce_;
  mutable std::shared_ptr<URLSession> genericSession_;

  std::mutex bgSessionMutex_;
  std::shared_ptr<URLSession> bgSession_;
  // The key this process last held back, for an owner that cannot name the key (yet).
  struct HeldKey {
    std::mutex mutex;
    std::string text;
  };
  const std::shared_ptr<HeldKey> heldKey_ = std::make_shared<HeldKey>();
};

}  // namespace trakelle
