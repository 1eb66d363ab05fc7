#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/URLCurlHandles.h"
#include "platform/net/URLSessionCore.h"

namespace trakelle {

class Clock;

// One task's transfer as the loop runs it: the libcurl handle of the current hop (each
// redirect is a new hop), the bytes received, and the clock entries that end it when its
// time is up. Used under the loop's mutex only.
class URLSessionTransfer {
 public:
  URLSessionTransfer(std::shared_ptr<URLSessionCore> core, std::shared_ptr<URLSessionTask> task,
                     URLSessionCompletion completion, std::shared_ptr<Clock> clock, double deadline);
  URLSessionTransfer(const URLSessionTransfer&) = delete;
  URLSessionTransfer& operator=(const URLSessionTransfer&) = delete;
  ~URLSessionTransfer();

  // A handle set up for the request; the reason when it cannot be sent. The request must
  // stay put until the hop ends (libcurl sends its body from where it is).
  std::optional<URLError> prepare(const URLRequest& request);
  CURL* easy() const { return handle_.easy.get(); }

  // The error for a failed hop, with what libcurl said about it.
  URLError errorFor(CURLcode code) const;
  // The answer of the finished hop.
  URLResponse response(const URL& url) const;
  std::string takeBody() { return std::move(body_); }

  const std::shared_ptr<URLSessionCore>& core() const { return core_; }
  const std::shared_ptr<URLSessionTask>& task() const { return task_; }
  URLSessionCompletion takeCompletion() { return std::move(completion_); }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  double deadline() const { return deadline_; }
  // The hop counter, so a stale connect time-out of an earlier hop is recognised.
  std::uint64_t hop() const { return hop_; }
  bool isConnected() const { return connected_; }
  // Some hop handed the request to a connection: the service may have read it, whatever
  // became of the answer.
  bool requestMayHaveArrived() const { return requestWentOut_; }

  // Clock entries; the transfer cancels whatever is still armed when it goes away.
  bool hasDeadlineEntry() const { return deadlineToken_ != 0; }
  void setDeadlineToken(std::uint64_t token) { deadlineToken_ = token; }
  void setConnectToken(std::uint64_t token) { connectToken_ = token; }
  void cancelClockEntries();

  bool inMulti = false;
  // When the current hop must be connected; put on the clock once its request is out, and
  // only if it is not connected by then (a kept-alive connection is at once).
  std::optional<double> connectDue;
  bool awaitingRedirectDecision = false;
  int redirects = 0;
  // A 3xx held while the redirect hook decides.
  std::optional<URLResponse> heldResponse;
  std::optional<std::string> heldBody;

 private:
  // The options every transfer of the session shares, set once per handle.
  void configureForSession(CURL* easy);
  // The handle's header lines made the request's (kept when they already are); false when
  // out of memory.
  bool setHeaderLines(const URLHeaderFields& fields);
  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self);
  static int onConnectionReady(void* self, char*, char*, int, int);
  void cancelToken(std::uint64_t& token);

  const std::shared_ptr<URLSessionCore> core_;
  const std::shared_ptr<URLSessionTask> task_;
  URLSessionCompletion completion_;
  const std::shared_ptr<Clock> clock_;
  const double deadline_;

  URLSessionCore::Handle handle_;
  std::string body_;
  bool bodyTooLarge_ = false;
  // This request's cap on the body: the session's, or the request's own when smaller.
  std::size_t maximumBody_ = 0;
  bool connected_ = false;
  // libcurl sends a request again on a fresh connection when a reused one dies before any
  // byte of the answer; the service may have acted on the first copy, so only requests
  // that are safe to repeat get that second connection.
  bool mayResend_ = true;
  int connectionsThisHop_ = 0;
  bool resendRefused_ = false;
  bool requestWentOut_ = false;
  std::uint64_t hop_ = 0;
  std::uint64_t deadlineToken_ = 0;
  std::uint64_t connectToken_ = 0;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace trakelle
