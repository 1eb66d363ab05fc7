/*
 * Holds the state of one request from creation to its single report. A task starts suspended;
 * resume() moves it to running and hands its completion to the session, while cancel() either ends
 * an unsent task here or passes its identifier to the loop. One mutex guards the state, the
 * redirected request, the response, the priority and the completion, since callers and the loop
 * both reach them. The completion is moved out under that mutex together with the state change, so
 * resume() and cancel() can't both take it.
 */
#include "platform/net/URLSessionTask.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSessionCore.h"
#include "platform/net/URLSessionLoop.h"

namespace trakelle {

URLSessionTask::URLSessionTask(Passkey, std::uint64_t identifier, URLRequest request,
                               std::weak_ptr<URLSessionCore> session, std::shared_ptr<DispatchQueue> completionQueue,
                               URLSessionCompletion completion)
    : identifier_(identifier),
      original_(std::move(request)),
      session_(std::move(session)),
      completionQueue_(std::move(completionQueue)),
      completion_(std::move(completion)) {}

// std::make_shared needs a public constructor; the private Passkey argument keeps outside code
// from naming it, so tasks come from here. The store entry is set before anyone else holds the
// task, hence without the lock.
std::shared_ptr<URLSessionTask> URLSessionTask::make(std::uint64_t identifier, URLRequest request,
                                                     std::weak_ptr<URLSessionCore> session,
                                                     std::shared_ptr<DispatchQueue> completionQueue,
                                                     URLSessionCompletion completion, std::string storeEntry) {
  auto task = std::make_shared<URLSessionTask>(Passkey(), identifier, std::move(request), std::move(session),
                                               std::move(completionQueue), std::move(completion));
  task->storeEntry_ = std::move(storeEntry);
  return task;
}

URLRequest URLSessionTask::currentRequest() const {
  std::lock_guard lock(mutex_);
  return sendingRequest();
}

std::optional<URLResponse> URLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

float URLSessionTask::priority() const {
  std::lock_guard lock(mutex_);
  return priority_;
}

void URLSessionTask::setPriority(float priority) {
  std::lock_guard lock(mutex_);
  // Clamps to the range 0 to 1: 1.5 is stored as 1, -0.2 as 0.
  priority_ = priority < 0 ? 0 : (priority > 1 ? 1 : priority);
}

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void URLSessionTask::resume() {
  URLSessionCompletion completion;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::suspended) return;
    state_ = State::running;
    completion = std::move(completion_);
  }
  // The task holds its session weakly, so it doesn't keep it alive; the locked pointer does so
  // until start() returns.
  auto session = session_.lock();
  if (!session) {
    // The session is gone; it would have cancelled this task had it been running.
    markCompleted();
    // An empty std::function would throw when called, so a task without a completion queues
    // nothing.
    if (completion) {
      completionQueue_->async([completion = std::move(completion)] {
        completion(std::nullopt, std::nullopt, URLError(URLError::Code::cancelled));
      });
    }
    return;
  }
  session->start(shared_from_this(), std::move(completion));
}

void URLSessionTask::cancel() {
  URLSessionCompletion completion;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::suspended:
        // Never sent: nothing to stop, only the completion to call.
        completion = std::move(completion_);
        state_ = State::completed;
        break;
      case State::running:
        // The completion has already left with resume(), so only the state changes here and the
        // task isn't completed yet.
        state_ = State::canceling;
        URLSessionLoop::instance().cancel(identifier_);
        return;
      case State::canceling:
      case State::completed: return;
    }
  }
  // Queued after the mutex is released.
  if (completion) {
    completionQueue_->async([completion = std::move(completion)] {
      completion(std::nullopt, std::nullopt, URLError(URLError::Code::cancelled));
    });
  }
}

void URLSessionTask::setCurrentRequest(URLRequest request) {
  std::lock_guard lock(mutex_);
  redirected_ = std::move(request);
}

void URLSessionTask::setResponse(URLResponse response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

bool URLSessionTask::markCompleted() {
  std::lock_guard lock(mutex_);
  // Only the first caller gets true; a canceling task still counts as not completed.
  if (state_ == State::completed) return false;
  state_ = State::completed;
  return true;
}

}  // namespace trakelle
