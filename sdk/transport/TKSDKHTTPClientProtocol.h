#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

class TKSDKEvent;
class TKSDKRouter;
class URLSessionTask;

// Keys of the dictionary that describes one HTTP exchange of the general request operation.
namespace TKSDKHTTPResponseInfo {
// The HTTP status (0 when no answer arrived).
inline constexpr std::string_view kStatusCode = "statusCode";
inline constexpr std::string_view kTaskIdentifier = "taskIdentifier";
// The body's bytes, and the body as text when it is UTF-8.
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kDataString = "dataStr";
// The answer's "Location" header, when it has one.
inline constexpr std::string_view kLocation = ".Location";
// The retry budget that was left for the attempt that got this answer.
inline constexpr std::string_view kRetries = "retries";
// The URLs a deep-link request of the private session was redirected to, in order; absent
// when it followed none.
inline constexpr std::string_view kRedirections = ".Redirections";
}  // namespace TKSDKHTTPResponseInfo

// The only way the client talks HTTP to the service. Every operation returns at once;
// results come back through the completion, never as exceptions.
class TKSDKHTTPClientProtocol {
 public:
  // Evaluated for every attempt, so a retry goes to the URL of the moment.
  using URLProvider = std::function<std::optional<URL>()>;
  // Receives a fresh request for the URL and returns the one to send (headers, time-out,
  // body).
  using RequestBuilder = std::function<URLRequest(URLRequest request)>;
  // (result, information about the exchange, error); the result is the answer's JSON object
  // when one was asked for and arrived.
  using RequestCompletion = std::function<void(std::optional<Value::Dictionary> result, Value::Dictionary info,
                                               std::optional<TKSDKError> error)>;
  // (the service's answer, error, HTTP status or 0).
  using EventCompletion = std::function<void(std::optional<Value::Dictionary> response, std::optional<TKSDKError> error,
                                             std::int64_t statusCode)>;
  // (the short link, error).
  using WaypathCompletion = std::function<void(std::optional<std::string> link, std::optional<TKSDKError> error)>;

  virtual ~TKSDKHTTPClientProtocol() = default;

  // One request with a retry budget: 403 and 5xx answers are sent again at once while the
  // budget lasts. A dictionary becomes the JSON body (and wins over a body the builder set).
  // The completion always runs on the response queue. Returns the first attempt's task,
  // already started; nothing when the URL provider gave no URL.
  virtual std::shared_ptr<URLSessionTask> requestWithURL(URLProvider url, RequestBuilder request,
                                                         std::string_view HTTPMethod,
                                                         std::optional<Value::Dictionary> dictionary,
                                                         std::int64_t retries, bool isReturnJSON, bool isSharedSession,
                                                         RequestCompletion completionHandler) = 0;

  // Signs, serialises and encrypts the record and posts it to the endpoint its options
  // name; HTTP statuses from 400 to 600 come back as errors with the status beside them.
  virtual void sendEvent(TKSDKEvent& event, const TKSDKRouter& router, std::string_view serverVersion,
                         std::string_view appleAppId, EventCompletion completionHandler) = 0;

  // Fire-and-forget uploads through the background session; nobody hears how they end.
  virtual void sendRequestWithConfiguration(const URL& url, std::string_view data) = 0;
  virtual void sendEncryptedRequestWith(const URL& url, std::string_view key, std::string_view dataAsString) = 0;

  // Asks the service for a branded short link. Without a URL or a developer key nothing is
  // sent and the completion gets an error.
  virtual std::shared_ptr<URLSessionTask> createWaypath(std::optional<URL> url, std::int64_t ttl,
                                                        std::optional<std::string> brandDomain,
                                                        std::optional<std::string> devKey,
                                                        std::optional<Value> parameters,
                                                        WaypathCompletion completionHandler) = 0;
};

}  // namespace trakelle
