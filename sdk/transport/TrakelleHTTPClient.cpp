#include "transport/TrakelleHTTPClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "platform/app/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/data/Json.h"
#include "platform/net/URLSession.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "transport/TKSDKHTTPAnswer.h"
#include "transport/TKSDKRefusal.h"
#include "transport/TKSDKWaypathRequest.h"

namespace trakelle {

namespace {

namespace Info = TKSDKHTTPResponseInfo;

// In JSON text a quote inside a string is always escaped, so this opening can only be a
// member of an object.
constexpr std::string_view kDevKeyMember = R"("devkey":")";
constexpr std::string_view kHeldBackDevKey = "(held back)";

// Replaces the text of every "devkey" member's string value by what `value` gives.
template <typename Replacement>
std::string replaceDevKeys(std::string_view body, const Replacement& value) {
  std::string out;
  out.reserve(body.size());
  std::size_t at = 0;
  for (std::size_t found; (found = body.find(kDevKeyMember, at)) != std::string_view::npos;) {
    const std::size_t start = found + kDevKeyMember.size();
    std::size_t end = start;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    if (end >= body.size()) break;  // not JSON after all: left as it is
    out.append(body.substr(at, start - at));
    out.append(value(body.substr(start, end - start)));
    at = end;
  }
  out.append(body.substr(at));
  return out;
}

// 403 and 502 are tried again, while 400 and 404 are delivered at once.
bool isRetriedStatus(std::int64_t status) { return status == 403 || (status >= 500 && status <= 599); }

// The service names these statuses in its contract; any other failure is a generic one.
bool isContractStatus(std::int64_t status) { return status == 400 || status == 403 || status == 500 || status == 503; }

// The view points into `bytes` and must not outlive them; callers that keep the text copy it into
// a string. Absent bytes give an empty view.
std::string_view textOf(const std::optional<TKSDKEvent::Bytes>& bytes) {
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// The platform gave up on background sessions before version 10.
bool isSystemWithoutBackgroundSessions() { return TKSDKDevice::systemVersion().starts_with("9"); }

bool isHTTPS(const URL& url) { return url.scheme() == "https"; }

bool isIPAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

bool TrakelleHTTPClient::mayFollowDeepLinkRedirect(const URL& from, const URL& to,
                                                   const std::vector<std::string>& listedHosts) {
  // The marked request carries the app's own header fields, and whoever answers the next
  // hop chooses the app's deep link: only on the web, where libcurl fetches what the host
  // check saw, and never in the clear once it began encrypted.
  if (to.scheme() != "http" && to.scheme() != "https") return false;
  if (isHTTPS(from) && !isHTTPS(to)) return false;
  const auto& host = to.host();
  return host &&
         std::ranges::any_of(listedHosts, [&](const std::string& entry) { return URL::isHostInDomain(*host, entry); });
}

void TrakelleHTTPClient::keepRedirectsInServiceDomain(URLRequest& request) {
  const auto& host = request.url().host();
  if (!host) return request.setRedirectDomain(std::nullopt);
  // Every service host is one label on the service's domain ("<prefix>gcdsdk.<domain>"), so
  // that domain is the host without its first label. An address has no labels to drop
  // (127.0.0.1 is not on "0.0.1"), and a host of two labels is the domain itself, whose
  // sub-domains are anybody's: both keep their redirects to themselves.
  const std::size_t dot = host->find('.');
  if (isIPAddress(*host) || dot == std::string::npos || host->find('.', dot + 1) == std::string::npos) {
    return request.setRedirectDomain(*host, false);
  }
  request.setRedirectDomain(host->substr(dot + 1));
}

// The redirects each marked request followed, from the hook that followed them to the
// completion that reports them: two links resolved at once each keep their own.
struct TrakelleHTTPClient::RedirectLog {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<std::string>> followed;

  void note(std::uint64_t task, std::string url) {
    std::lock_guard lock(mutex);
    followed[task].push_back(std::move(url));
  }
  std::vector<std::string> take(std::uint64_t task) {
    std::lock_guard lock(mutex);
    const auto found = followed.find(task);
    if (found == followed.end()) return {};
    auto urls = std::move(found->second);
    followed.erase(found);
    return urls;
  }
};

namespace {

// Redirect rule of the private session (see the class comment).
void decideRedirect(const std::weak_ptr<TKSDKHTTPClientDataSource>& weakDataSource,
                    const std::shared_ptr<TrakelleHTTPClient::RedirectLog>& log, const URLSessionTask& task,
                    const URLRequest& proposed, const URLSessionRedirectDecision& decide) {
  const URLRequest& current = task.currentRequest();
  if (!current.valueForHTTPHeaderField(TrakelleHTTPClient::kDeepLinkMarkerHeader)) {
    decide(proposed);
    return;
  }
  auto dataSource = weakDataSource.lock();
  if (dataSource &&
      TrakelleHTTPClient::mayFollowDeepLinkRedirect(current.url(), proposed.url(), dataSource->resolveDeepLinkURLs())) {
    auto taken = dataSource->cachedHTTPRedirections();
    taken.push_back(*proposed.url().host());
    dataSource->setCachedHTTPRedirections(std::move(taken));
    log->note(task.taskIdentifier(), proposed.url().absoluteString());
    decide(proposed);
    return;
  }
  decide(std::nullopt);
}

}  // namespace

// What every attempt of one general request shares; a retry is the same Attempt again
// with a smaller budget.
struct TrakelleHTTPClient::Attempt {
  URLProvider url;
  RequestBuilder request;
  std::string method;
  // The dictionary's JSON text, when a dictionary was given ("" when it could not be
  // written: the request then goes without a body).
  std::optional<std::string> jsonBody;
  bool isReturnJSON = false;
  // The buffer's request, which everything behind it on the response queue waits for, is
  // answered ahead of that work.
  float priority = URLSessionTask::kPriorityDefault;
  // Weak: a session that is gone ends the request instead of being kept alive by it.
  std::weak_ptr<URLSession> session;
  std::shared_ptr<DispatchQueue> responseQueue;
  // On the shared session: a request to the service, whose redirects stay in its domain.
  bool isServiceRequest = false;
  // The private session's: where its redirect rule notes the hops it followed.
  std::shared_ptr<RedirectLog> redirects;
  RequestCompletion completion;
  // The developer key the request carries: a service may echo it, a line never says it.
  std::string secret;

  // On the response queue.
  void deliver(std::optional<Value::Dictionary> result, Value::Dictionary info, std::optional<TKSDKError> error) const {
    if (completion) completion(std::move(result), std::move(info), std::move(error));
  }
};

// With no data source to ask, the private session refuses the redirects of marked requests.
TrakelleHTTPClient::TrakelleHTTPClient()
    : TrakelleHTTPClient({}, DispatchQueue::serial("com.trakelle.httpclient.response")) {}

TrakelleHTTPClient::TrakelleHTTPClient(std::weak_ptr<TKSDKHTTPClientDataSource> dataSource,
                                       std::shared_ptr<DispatchQueue> responseQueue,
                                       std::shared_ptr<URLSession> sharedSession)
    : dataSource_(std::move(dataSource)),
      responseQueue_(responseQueue ? std::move(responseQueue)
                                   : DispatchQueue::serial("com.trakelle.httpclient.response")),
      sharedSession_(std::move(sharedSession)),
      redirectLog_(std::make_shared<RedirectLog>()) {}

TrakelleHTTPClient::~TrakelleHTTPClient() = default;

const std::shared_ptr<URLSession>& TrakelleHTTPClient::genericSession() const {
  std::call_once(genericSessionOnce_, [this] {
    genericSession_ = URLSession::make(
        URLSessionConfiguration::privateConfiguration(), nullptr,
        [dataSource = dataSource_, log = redirectLog_](const URLSessionTask& task, const URLResponse&,
                                                       const URLRequest& proposed, URLSessionRedirectDecision decide) {
          decideRedirect(dataSource, log, task, proposed, decide);
        });
  });
  return genericSession_;
}

// A session given to the constructor takes precedence over the process-wide one.
std::shared_ptr<URLSession> TrakelleHTTPClient::sharedSession() const {
  return sharedSession_ ? sharedSession_ : URLSession::shared();
}

std::string TrakelleHTTPClient::withDevKeyHeldBack(std::string_view body, std::string* heldKey) {
  return replaceDevKeys(body, [heldKey](std::string_view held) {
    if (heldKey != nullptr && held != kHeldBackDevKey) *heldKey = std::string(held);
    return kHeldBackDevKey;
  });
}

std::string TrakelleHTTPClient::withDevKeyRestored(std::string_view body, std::string_view devKey,
                                                   std::string_view fallbackText) {
  // The key as a JSON string's content: the writer's own escaping, taken out of ["..."].
  const auto quoted = toJson(Value(Value::Array{Value(std::string(devKey))}));
  const std::string escaped =
      quoted && quoted.text()->size() >= 4 ? quoted.text()->substr(2, quoted.text()->size() - 4) : std::string();
  const std::string_view put = devKey.empty() ? fallbackText : std::string_view(escaped);
  return replaceDevKeys(body, [&](std::string_view held) { return held == kHeldBackDevKey ? put : held; });
}

std::shared_ptr<URLSession> TrakelleHTTPClient::bgSession() {
  if (isSystemWithoutBackgroundSessions()) return nullptr;
  std::lock_guard lock(bgSessionMutex_);
  if (!bgSession_) {
    auto configuration = URLSessionConfiguration::backgroundConfiguration(std::string(kBackgroundSessionIdentifier));
    configuration.bodyForSending = [dataSource = dataSource_, held = heldKey_](const URLRequest& request) {
      const auto source = dataSource.lock();
      std::string fallback;
      {
        std::lock_guard lock(held->mutex);
        fallback = held->text;
      }
      return withDevKeyRestored(request.httpBody(), source ? source->devKey() : std::string(), fallback);
    };
    bgSession_ = URLSession::make(std::move(configuration));
  }
  return bgSession_;
}

std::string TrakelleHTTPClient::description() const { return formatString("<TrakelleHTTPClient: %p>", this); }

// ---- General request ---------------------------------------------------------------------

std::shared_ptr<URLSessionTask> TrakelleHTTPClient::requestWithURL(
    URLProvider url, RequestBuilder request, std::string_view HTTPMethod, std::optional<Value::Dictionary> dictionary,
    std::int64_t retries, bool isReturnJSON, bool isSharedSession, RequestCompletion completionHandler) {
  return startAttempt(makeAttempt(std::move(url), std::move(request), HTTPMethod, std::move(dictionary), isReturnJSON,
                                  isSharedSession, std::move(completionHandler)),
                      retries);
}

std::shared_ptr<TrakelleHTTPClient::Attempt> TrakelleHTTPClient::makeAttempt(
    URLProvider url, RequestBuilder request, std::string_view HTTPMethod, std::optional<Value::Dictionary> dictionary,
    bool isReturnJSON, bool isSharedSession, RequestCompletion completionHandler) {
  auto attempt = std::make_shared<Attempt>();
  attempt->url = std::move(url);
  attempt->request = std::move(request);
  attempt->method = std::string(HTTPMethod);
  if (dictionary) {
    auto json = toJson(Value(std::move(*dictionary)));
    attempt->jsonBody = json ? *json.text() : std::string();
  }
  attempt->isReturnJSON = isReturnJSON;
  attempt->session = isSharedSession ? sharedSession() : genericSession();
  attempt->isServiceRequest = isSharedSession;
  if (!isSharedSession) attempt->redirects = redirectLog_;
  attempt->responseQueue = responseQueue_;
  attempt->completion = std::move(completionHandler);
  return attempt;
}

std::shared_ptr<URLSessionTask> TrakelleHTTPClient::startAttempt(const std::shared_ptr<const Attempt>& attempt,
                                                                 std::int64_t retries) {
  auto session = attempt->session.lock();
  std::optional<URL> url = attempt->url ? attempt->url() : std::nullopt;
  if (!session || !url) {
    const URLError error(session ? URLError::Code::badURL : URLError::Code::cancelled);
    attempt->responseQueue->async(
        [attempt, error] { attempt->deliver(std::nullopt, {}, TKSDKHTTPAnswer::requestFailed(error)); });
    return nullptr;
  }

  URLRequest request(std::move(*url));
  if (attempt->request) request = attempt->request(std::move(request));
  request.setHTTPMethod(attempt->method);
  // The service's requests carry its signatures, identifiers and the app's own data: none of
  // that is for a host outside the service's domain, whatever a redirect says.
  if (attempt->isServiceRequest) keepRedirectsInServiceDomain(request);
  if (attempt->jsonBody) {
    request.setValue("application/json", "Accept");
    request.setValue("application/json", "Content-Type");
    request.setHTTPBody(*attempt->jsonBody);
  }

  // The task's identifier is known only once the task exists; the completion cannot run
  // before resume(), which comes after it is filled in. The answer goes straight to the
  // response queue, where it is delivered, rather than by way of the session's own queue.
  auto taskIdentifier = std::make_shared<std::uint64_t>(0);
  auto task = session->dataTask(
      std::move(request),
      [attempt, retries, taskIdentifier](std::optional<std::string> data, std::optional<URLResponse> response,
                                         std::optional<URLError> error) {
        finishAttempt(attempt, retries, *taskIdentifier, std::move(data), std::move(response), std::move(error));
      },
      attempt->responseQueue);
  *taskIdentifier = task->taskIdentifier();
  task->setPriority(attempt->priority);
  task->resume();
  return task;
}

void TrakelleHTTPClient::finishAttempt(const std::shared_ptr<const Attempt>& attempt, std::int64_t retries,
                                       std::uint64_t taskIdentifier, std::optional<std::string> data,
                                       std::optional<URLResponse> response, std::optional<URLError> error) {
  std::vector<std::string> followed;
  if (attempt->redirects) followed = attempt->redirects->take(taskIdentifier);
  const auto noteFollowed = [&](Value::Dictionary& info) {
    if (!followed.empty())
      info.insert_or_assign(std::string(Info::kRedirections), Value(Value::Array(followed.begin(), followed.end())));
  };
  if (error || !response) {
    if (error && error->code() == URLError::Code::dataLengthExceedsMaximum) {
      // An answer too large to read has no reason to give, and the caller sees only a network
      // failure: what is known (its status among it) is said without debug mode.
      const auto url = attempt->url ? attempt->url() : std::nullopt;
      tklogFlag(TKSDKLogFlag::Ordinary | TKSDKLogFlag::AlwaysShow,
                "[HTTP] The answer to %@%@ was too large to read: %@", url ? url->host().value_or("") : std::string(),
                url ? url->path() : std::string(), error->description());
    }
    Value::Dictionary info{{std::string(Info::kTaskIdentifier), Value(taskIdentifier)}};
    noteFollowed(info);
    attempt->deliver(std::nullopt, std::move(info),
                     TKSDKHTTPAnswer::requestFailed(error.value_or(URLError(URLError::Code::unknown))));
    return;
  }
  const std::int64_t status = response->statusCode();
  if (isRetriedStatus(status) && retries > 0) {
    startAttempt(attempt, retries - 1);
    return;
  }
  TKSDKRefusal::logIfRefused(*response, data, attempt->secret);
  Value::Dictionary info = TKSDKHTTPAnswer::information(*response, taskIdentifier, data, retries);
  noteFollowed(info);
  if (!attempt->isReturnJSON) {
    attempt->deliver(std::nullopt, std::move(info), std::nullopt);
    return;
  }
  auto parsed = TKSDKHTTPAnswer::parseJSONObject(data);
  attempt->deliver(std::move(parsed.result), std::move(info), std::move(parsed.error));
}

// ---- Request records -----------------------------------------------------------------------

void TrakelleHTTPClient::sendEvent(TKSDKEvent& event, const TKSDKRouter& router, std::string_view serverVersion,
                                   std::string_view appleAppId, EventCompletion completionHandler) {
  const TKSDKEventOptions options = event.options();
  const auto attStatus = event.attStatus();
  const bool isTrackingDomain =
      TKSDKDevice::isEventForTrackingDomain(options, attStatus ? attStatus->asInt64().value_or(0) : 0);
  // The router escapes the values it puts in; encoding the whole text again would turn
  // their "%" into "%25".
  const std::string urlText = router.composeUrlForServerCall(options, event.SDKVersion().value_or(""), serverVersion,
                                                             appleAppId, isTrackingDomain);

  event.sign();
  const auto data = event.data();
  TrakelleUtils::logRequestContent(options, urlText, textOf(data));
  auto payload = event.encryptWithData(data);
  if (!payload) {
    // Nothing readable may leave the device: the record stays cached and is tried again, as
    // after any failure that got no answer.
    if (completionHandler) {
      responseQueue_->async([completion = std::move(completionHandler)] {
        completion(std::nullopt,
                   TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, TKSDKError::Code::NetworkFailure,
                                               std::nullopt, std::string(TKSDKError::Message::NetworkFailure),
                                               std::make_shared<const TKSDKError>(TKSDKError::Unexpected())),
                   0);
      });
    }
    return;
  }
  auto body = std::make_shared<const std::string>(textOf(payload));

  auto attempt = makeAttempt(
      [url = URL::parse(urlText)] { return url; },
      [body](URLRequest request) {
        request.setHTTPBody(*body);
        request.setValue("application/octet-stream", "Content-Type");
        request.setMaximumResponseSize(TKSDKHTTPAnswer::kMaximumEventAnswerSize);
        return request;
      },
      "POST", std::nullopt, false, true,
      [completion = std::move(completionHandler)](std::optional<Value::Dictionary>, Value::Dictionary info,
                                                  std::optional<TKSDKError> error) {
        tklog("[HTTP] \nResult: %@                \nError: %@\n", info, error);
        if (!completion) return;
        const auto statusEntry = info.find(Info::kStatusCode);
        const std::int64_t status = statusEntry != info.end() ? statusEntry->second.asInt64().value_or(0) : 0;
        if (error || (status >= 400 && status <= 600)) {
          const std::string message = error ? std::string(TKSDKError::Message::NetworkFailure)
                                            : formatString(TKSDKError::Message::StatusCodeFailure, status);
          const std::int64_t code =
              isContractStatus(status) ? TKSDKError::Code::StatusCodeFailure : TKSDKError::Code::NetworkFailure;
          completion(
              std::nullopt,
              TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, code, std::nullopt, message,
                                          error ? std::make_shared<const TKSDKError>(std::move(*error)) : nullptr),
              status);
          return;
        }
        const auto found = info.find(Info::kData);
        const Value::Data* bytes = found != info.end() ? found->second.getIf<Value::Data>() : nullptr;
        completion(TKSDKHTTPAnswer::dictionaryFromData(bytes), std::nullopt, status);
      });
  attempt->priority = URLSessionTask::kPriorityHigh;
  if (const auto key = event.key(); key && key->getIf<std::string>()) attempt->secret = *key->getIf<std::string>();
  startAttempt(attempt, 2);
}

// ---- Background uploads --------------------------------------------------------------------

void TrakelleHTTPClient::sendRequestWithConfiguration(const URL& url, std::string_view data) {
  // The data goes out as given, and the caller is not told how the upload ended.
  URLRequest request(url);
  request.setHTTPMethod("POST");
  request.setValue("application/text", "Content-Type");
  request.setHTTPBody(std::string(data));
  sendInBackground(std::move(request));
}

void TrakelleHTTPClient::sendEncryptedRequestWith(const URL& url, std::string_view key, std::string_view dataAsString) {
  const TrakelleUtils::Bytes plain(dataAsString.begin(), dataAsString.end());
  auto payload = TrakelleUtils::encryptData(plain, key);
  // The encryption has logged why; an upload without its payload would tell the service
  // nothing.
  if (!payload) return;
  URLRequest request(url);
  request.setHTTPMethod("POST");
  request.setValue("application/octet-stream", "Content-Type");
  // Copied into a string of its own, because the view refers to `payload`, which ends with this
  // function.
  request.setHTTPBody(std::string(textOf(payload)));
  sendInBackground(std::move(request));
}

void TrakelleHTTPClient::sendInBackground(URLRequest request) {
  if (isSystemWithoutBackgroundSessions()) {
    backgroundCallWithRequest(std::move(request));
    return;
  }
  auto session = bgSession();
  if (!session) {
    tklog("WARN: bgSession is nil");
    return;
  }
  std::string key;
  std::string body = withDevKeyHeldBack(request.httpBody(), &key);
  if (!key.empty()) {
    std::lock_guard lock(heldKey_->mutex);
    heldKey_->text = std::move(key);
  }
  session->uploadTask(std::move(request), std::move(body))->resume();
}

void TrakelleHTTPClient::backgroundCallWithRequest(URLRequest request) {
  const std::string client = description();
  auto identifier = std::make_shared<std::atomic<BackgroundTaskIdentifier>>(UIBackgroundTaskInvalid);
  // Ends the task once, whichever of the answer and the expiration comes first.
  auto endTask = [identifier] {
    const BackgroundTaskIdentifier ending = identifier->exchange(UIBackgroundTaskInvalid);
    if (ending != UIBackgroundTaskInvalid) Application::shared().endBackgroundTask(ending);
  };
  const BackgroundTaskIdentifier begun =
      Application::shared().beginBackgroundTask("TrakelleHTTPClient", [client, identifier, endTask] {
        tklog("%@ background task %lu cut short", client, identifier->load());
        endTask();
      });
  identifier->store(begun);

  DispatchQueue::global()->async(
      [client, identifier, endTask, session = sharedSession(), request = std::move(request)]() mutable {
        tklog("%@ starting background task %lu", client, identifier->load());
        session
            ->dataTask(std::move(request),
                       [client, identifier, endTask](std::optional<std::string>, std::optional<URLResponse>,
                                                     std::optional<URLError> error) {
                         if (!error) tklog("Response 200 ok.");
                         tklog("%@ ending background task %lu", client, identifier->load());
                         endTask();
                       })
            ->resume();
      });
  tklog("%@ dispatched background task %lu", client, begun);
}

// ---- Short links ---------------------------------------------------------------------------

std::shared_ptr<URLSessionTask> TrakelleHTTPClient::createWaypath(std::optional<URL> url, std::int64_t ttl,
                                                                  std::optional<std::string> brandDomain,
                                                                  std::optional<std::string> devKey,
                                                                  std::optional<Value> parameters,
                                                                  WaypathCompletion completionHandler) {
  const bool hasDevKey = devKey && !devKey->empty();
  if (!url || !hasDevKey) {
    // A programming error of the caller, but one that must not go out as an unsigned or
    // unaddressed request, nor leave the caller waiting.
    auto error = TKSDKWaypathRequest::invalidParameter(!url ? "url" : "devKey");
    tklogFlag(TKSDKLogFlag::Error, "%@", error.localizedDescription());
    if (completionHandler) {
      responseQueue_->async(
          [completion = std::move(completionHandler), error = std::move(error)] { completion(std::nullopt, error); });
    }
    return nullptr;
  }

  const Value::Dictionary body = TKSDKWaypathRequest::body(ttl, brandDomain, parameters);
  tklog("Requesting Waypath with: %@", body);
  const std::string signature = TKSDKWaypathRequest::signature(body, *devKey);

  URLRequest request(std::move(*url));
  keepRedirectsInServiceDomain(request);
  request.setHTTPMethod("POST");
  request.setValue("application/json", "Content-Type");
  request.setValue(signature, "Tk-Signature");
  auto json = toJson(Value(body));
  request.setHTTPBody(json ? *json.text() : std::string());

  auto task = sharedSession()->dataTask(
      std::move(request),
      [completion = std::move(completionHandler)](std::optional<std::string> data, std::optional<URLResponse> response,
                                                  std::optional<URLError> error) {
        if (!completion) return;
        if (error) {
          completion(std::nullopt, TKSDKHTTPAnswer::errorFromURLError(*error));
          return;
        }
        completion(TKSDKWaypathRequest::linkFromAnswer(data, response), std::nullopt);
      });
  task->resume();
  return task;
}

}  // namespace trakelle
