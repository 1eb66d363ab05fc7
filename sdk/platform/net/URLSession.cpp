/*
 * Builds sessions and ties their lifetime to the core that does the work. make() checks and claims
 * a background identifier, creates the core, and restarts uploads left on disk before handing the
 * session out. Tasks then go through the core, and destruction invalidates it before the
 * identifier becomes free again.
 */
#include "platform/net/URLSession.h"

#include <mutex>
#include <set>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Immortal.h"
#include "platform/base/SystemLog.h"
#include "platform/base/Platform.h"
#include "platform/net/URLSessionUploadStore.h"

namespace trakelle {

namespace {

void logError(std::string_view line) {
  if (auto log = Platform::systemLog()) log->write("com.trakelle.lib", "URLSession", SystemLogLevel::Error, line);
}

// One live session per background identifier, as on the platform: two would send the
// same files.
class BackgroundIdentifiers {
 public:
  // False means a live session holds the identifier; test and insertion share one lock, so two
  // threads cannot both succeed.
  bool claim(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    return live_.insert(identifier).second;
  }
  void release(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    live_.erase(identifier);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> live_;
};

// Never destroyed, so a session that ends during process exit can still release its identifier.
BackgroundIdentifiers& backgroundIdentifiers() {
  static Immortal<BackgroundIdentifiers> identifiers;
  return *identifiers;
}

}  // namespace

// A default configuration has no identifier, so neither of make()'s refusals can apply here.
std::shared_ptr<URLSession> URLSession::shared() {
  // Never destroyed, so exit never waits for the shared session's transfers.
  static Immortal<std::shared_ptr<URLSession>> session(
      make(URLSessionConfiguration::defaultConfiguration(), DispatchQueue::serial("com.trakelle.urlsession.shared")));
  return *session;
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<DispatchQueue> delegateQueue,
                                             URLSessionRedirectHook redirectHook) {
  if (!delegateQueue) delegateQueue = DispatchQueue::serial("com.trakelle.urlsession.delegate");

  std::shared_ptr<URLSessionUploadStore> store;
  if (configuration.isBackground()) {
    const std::string& identifier = *configuration.identifier;
    // Checked before the claim, so a refusal here leaves no identifier to release.
    auto directory = URLSessionUploadStore::directoryFor(identifier);
    if (!directory) {
      logError("no background session can use the identifier \"" + identifier + "\"");
      return nullptr;
    }
    if (!backgroundIdentifiers().claim(identifier)) {
      logError("a background session with the identifier \"" + identifier + "\" already exists");
      return nullptr;
    }
    store = std::make_shared<URLSessionUploadStore>(std::move(*directory));
  }

  auto core = std::make_shared<URLSessionCore>(std::move(configuration), std::move(delegateQueue),
                                               std::move(redirectHook), store);
  auto session = std::make_shared<URLSession>(Passkey(), core);
  if (store) {
    // What an earlier run (or an earlier session of this run) could not finish.
    for (auto& pending : store->takePending()) {
      // The entry passed along tells start() that this upload is already on disk, so it is not
      // stored twice. There is no completion; the result goes to the handler registered for the
      // identifier.
      core->makeTask(std::move(pending.request), nullptr, std::move(pending.entry))->resume();
    }
  }
  return session;
}

// Register before make() for that identifier: restarted uploads may finish at once, and the
// handler is looked up only at delivery, after the stored copy is gone.
void URLSession::setBackgroundCompletionHandler(const std::string& identifier, URLSessionBackgroundHandler handler) {
  URLSessionCore::setBackgroundHandler(identifier, std::move(handler));
}

// Public for std::make_shared, but only code with access to the private Passkey can call it.
URLSession::URLSession(Passkey, std::shared_ptr<URLSessionCore> core) : core_(std::move(core)) {}

URLSession::~URLSession() {
  // Must precede the release: otherwise a new session could claim the identifier and resend
  // uploads this one is still running.
  core_->invalidate();
  if (core_->configuration().isBackground()) backgroundIdentifiers().release(*core_->configuration().identifier);
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request, URLSessionCompletion completion,
                                                     std::shared_ptr<DispatchQueue> completionQueue) {
  // Background results are delivered on the delegate queue, so the task falls back to that one.
  if (configuration().isBackground()) completionQueue = nullptr;
  return core_->makeTask(std::move(request), std::move(completion), {}, std::move(completionQueue));
}

std::shared_ptr<URLSessionTask> URLSession::uploadTask(URLRequest request, std::string body,
                                                       URLSessionCompletion completion) {
  // Replaces any body the request already had.
  request.setHTTPBody(std::move(body));
  return core_->makeTask(std::move(request), std::move(completion));
}

}  // namespace trakelle
