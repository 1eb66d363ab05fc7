#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/URLSessionConfiguration.h"
#include "platform/net/URLSessionCore.h"
#include "platform/net/URLSessionTask.h"

namespace trakelle {

class DispatchQueue;

// The platform's URL session, on one libcurl multi loop shared by every session.
//
// Completions (and the redirect hook) run on the session's delegate queue (or the task's
// completion queue), never while the loop is held. Every task ends by its request's total time-out and the configuration's
// connect time-out, both read from Platform::clock(). TLS peers are always verified.
// Nothing here caches responses.
//
// Destroying a session cancels its running tasks at once: each completion is called once
// with URLError::cancelled. A background session instead leaves its unanswered uploads on
// disk; the next background session with the same identifier (in this process or a later
// one) sends them again and reports them to the handler registered for that identifier.
class URLSession {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Default configuration with the host settings in force at first use; never destroyed.
  static std::shared_ptr<URLSession> shared();

  // delegateQueue: where completions and the redirect hook run (a serial queue of the
  // session's own when none is given). redirectHook: asked before each redirect; without
  // one, redirects are followed. Nothing for a background configuration whose identifier
  // cannot name a directory or is already used by a live session.
  static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration,
                                          std::shared_ptr<DispatchQueue> delegateQueue = nullptr,
                                          URLSessionRedirectHook redirectHook = nullptr);

  // The host's handler for the background session of that identifier: called on the
  // session's delegate queue for each upload that got an answer (any HTTP status), was
  // cancelled, or failed after its request went out (the service may have read it, so it
  // is not sent again), whichever run started it. Nothing removes it.
  static void setBackgroundCompletionHandler(const std::string& identifier, URLSessionBackgroundHandler handler);

  URLSession(Passkey, std::shared_ptr<URLSessionCore> core);
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;
  ~URLSession();

  const URLSessionConfiguration& configuration() const { return core_->configuration(); }
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return core_->delegateQueue(); }

  // Suspended until resume(). On a background session the completion is called only if
  // the upload finishes in this session (it still goes to the handler too).
  //
  // completionQueue: where the completion runs instead of the delegate queue (not on a
  // background session). A caller that would only move the answer on to a queue of its own
  // names that queue here and saves a thread hand-over per request.
  std::shared_ptr<URLSessionTask> dataTask(URLRequest request, URLSessionCompletion completion,
                                           std::shared_ptr<DispatchQueue> completionQueue = nullptr);
  // A data task carrying the body.
  std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, std::string body,
                                             URLSessionCompletion completion = nullptr);

 private:
  const std::shared_ptr<URLSessionCore> core_;
};

}  // namespace trakelle
