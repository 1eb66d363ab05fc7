#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace trakelle {

class DispatchQueue;
class URLSessionCore;
class URLSessionLoop;

// What a task reports, once: the body and the response when an HTTP answer arrived (any
// status), or the transport error when none did (the two never come together).
using URLSessionCompletion = std::function<void(std::optional<std::string> data, std::optional<URLResponse> response,
                                                std::optional<URLError> error)>;

// One exchange of a session. Tasks start suspended; resume() sends the request.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  enum class State { suspended, running, canceling, completed };

  // As the platform's task priorities: 0 to 1, default in the middle.
  static constexpr float kPriorityLow = 0.25f;
  static constexpr float kPriorityDefault = 0.5f;
  static constexpr float kPriorityHigh = 0.75f;

  URLSessionTask(Passkey, std::uint64_t identifier, URLRequest request, std::weak_ptr<URLSessionCore> session,
                 std::shared_ptr<DispatchQueue> completionQueue, URLSessionCompletion completion);
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Unique in the process (and so in its session).
  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return original_; }
  // Where the completion runs: the session's delegate queue unless the task was given
  // another.
  const std::shared_ptr<DispatchQueue>& completionQueue() const { return completionQueue_; }
  // The request being sent now: the original until a redirect is followed.
  URLRequest currentRequest() const;
  // The last HTTP answer, once there is one.
  std::optional<URLResponse> response() const;
  State state() const;
  // Above the default, the completion goes ahead of the work already waiting on its queue
  // (behind only other such completions): for an answer that everything else there waits
  // on. Read once the answer is in; set it before resume().
  float priority() const;
  void setPriority(float priority);

  // Does nothing unless the task is suspended.
  void resume();
  // The completion then sees URLError::cancelled, unless the task completed first.
  void cancel();

 private:
  friend class URLSessionCore;
  friend class URLSessionLoop;

  static std::shared_ptr<URLSessionTask> make(std::uint64_t identifier, URLRequest request,
                                              std::weak_ptr<URLSessionCore> session,
                                              std::shared_ptr<DispatchQueue> completionQueue,
                                              URLSessionCompletion completion, std::string storeEntry);

  // The request the loop sends next. Only the loop changes it (with its mutex held), so the
  // loop reads it without the task's lock; it stays put while a hop is in flight.
  const URLRequest& sendingRequest() const { return redirected_ ? *redirected_ : original_; }
  void setCurrentRequest(URLRequest request);
  void setResponse(URLResponse response);
  // False when the task had already completed.
  bool markCompleted();
  const std::string& storeEntry() const { return storeEntry_; }
  void setStoreEntry(std::string entry) { storeEntry_ = std::move(entry); }

  const std::uint64_t identifier_;
  const URLRequest original_;
  const std::weak_ptr<URLSessionCore> session_;
  const std::shared_ptr<DispatchQueue> completionQueue_;
  // Name of the background session's files for this upload; set before resume hands the
  // task to the loop and read only after.
  std::string storeEntry_;

  mutable std::mutex mutex_;
  State state_ = State::suspended;
  // The request after a followed redirect; the original until then.
  std::optional<URLRequest> redirected_;
  std::optional<URLResponse> response_;
  float priority_ = kPriorityDefault;
  URLSessionCompletion completion_;  // until resume() hands it to the session
};

}  // namespace trakelle
