#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "platform/net/URLCurlHandles.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/net/URLSessionTask.h"

namespace trakelle {

class DispatchQueue;
class URLSessionUploadStore;

// Asked on the delegate queue before a redirect is followed: pass the request to send (the
// proposed one or another) to follow, or nothing to deliver the 3xx answer as it is.
using URLSessionRedirectDecision = std::function<void(std::optional<URLRequest> request)>;
using URLSessionRedirectHook = std::function<void(const URLSessionTask& task, const URLResponse& response,
                                                  const URLRequest& proposed, URLSessionRedirectDecision decide)>;
// Where a background session reports each upload it finished, in this run or a later one.
using URLSessionBackgroundHandler = std::function<void(
    const URLSessionTask& task, const std::optional<URLResponse>& response, const std::optional<URLError>& error)>;

// How a transfer ended, as the loop hands it to the session.
struct URLSessionOutcome {
  std::optional<std::string> data;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  // The session was destroyed under the task.
  bool sessionInvalidated = false;
  // With an error: the request had been handed to a connection before it failed.
  bool requestMayHaveArrived = false;
};

// The part of a session that its tasks and the transfer loop share. It outlives the
// URLSession object while transfers still refer to it, so destroying a session never waits
// on anything but the loop.
class URLSessionCore : public std::enable_shared_from_this<URLSessionCore> {
 public:
  URLSessionCore(URLSessionConfiguration configuration, std::shared_ptr<DispatchQueue> delegateQueue,
                 URLSessionRedirectHook redirectHook, std::shared_ptr<URLSessionUploadStore> store);
  URLSessionCore(const URLSessionCore&) = delete;
  URLSessionCore& operator=(const URLSessionCore&) = delete;
  ~URLSessionCore();

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }
  const URLSessionRedirectHook& redirectHook() const { return redirectHook_; }
  bool isValid() const { return valid_.load(std::memory_order_acquire); }

  // A completion queue, when given, takes the delegate queue's place for this task's
  // completion (not for the redirect hook or a background handler).
  std::shared_ptr<URLSessionTask> makeTask(URLRequest request, URLSessionCompletion completion,
                                           std::string storeEntry = {},
                                           std::shared_ptr<DispatchQueue> completionQueue = nullptr);
  // Sends the task's request; called by URLSessionTask::resume.
  void start(const std::shared_ptr<URLSessionTask>& task, URLSessionCompletion completion);
  // Reports how a task ended, from any thread (normally the loop's): nothing of the
  // caller's runs here, only the removal of an answered background upload's files and the
  // hand-over to the delegate queue. With `runHereIfIdle` (a thread free to run the
  // caller's code), an idle completion queue is run on the calling thread at once.
  void complete(const std::shared_ptr<URLSessionTask>& task, URLSessionCompletion completion, URLSessionOutcome outcome,
                bool runHereIfIdle = false);
  // Cancels every task of the session and returns once the loop has let go of them.
  void invalidate();

  static void setBackgroundHandler(const std::string& identifier, URLSessionBackgroundHandler handler);

  // What every transfer of the session gives libcurl; fixed from construction on.
  //
  // Where libcurl's TLS is OpenSSL, the session's connections share one trust store: the
  // system's CA file and directory, as libcurl would load them, and the extra CA's
  // certificates (see installTrustStore). Elsewhere, the system bundle with the extra CA
  // appended, for CURLOPT_CAINFO_BLOB, when there is an extra CA.
  bool sharesTrustStore() const { return sharesTrustStore_; }
  const std::string* caBundle() const { return caBundle_ ? &*caBundle_ : nullptr; }
  // libcurl's CURLOPT_SSL_CTX_FUNCTION, with the core as its data.
  static CURLcode installTrustStore(CURL* easy, void* sslContext, void* core);
  curl_slist* connectTo() const { return connectTo_.get(); }
  // Connections, TLS sessions and cookies of the session's transfers. Only used under the
  // loop's mutex, so it needs no lock callbacks; the loop drops it (closing the
  // connections) once the session is invalidated and none of its transfers is left.
  CURLSH* share() const { return share_.get(); }
  void releaseShare();

  // A libcurl handle with the list of header lines it last sent, which the next request
  // keeps when its fields are the same.
  struct Handle {
    // Before the handle, which refers to it, so it goes last.
    curl::Slist headers;
    curl::Easy easy;
    // New, with none of the session's options yet.
    bool fresh = false;
  };
  // Handles of finished transfers, kept for the session's next ones (under the loop's
  // mutex, like the share): a recycled handle keeps the session's options and libcurl's
  // per-handle state and buffers, so only what differs from request to request is set
  // again.
  Handle takeHandle();
  void recycleHandle(Handle handle);

 private:
  static URLSessionBackgroundHandler backgroundHandler(const std::string& identifier);

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> delegateQueue_;
  const URLSessionRedirectHook redirectHook_;
  const std::shared_ptr<URLSessionUploadStore> store_;
  std::atomic<bool> valid_{true};
  bool sharesTrustStore_ = false;
  std::vector<std::unique_ptr<X509, void (*)(X509*)>> extraCertificates_;
  // Found or built by the first connection that needs it, under the loop's mutex; shared
  // with every other session that trusts the same certificates.
  std::once_flag trustStoreOnce_;
  std::shared_ptr<X509_STORE> trustStore_;
  std::optional<std::string> caBundle_;
  curl::Slist connectTo_;
  curl::Share share_;
  // After share_, so the handles, which refer to the share, go first.
  std::vector<Handle> idleHandles_;
};

}  // namespace trakelle
