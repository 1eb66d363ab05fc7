#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/URLCurlHandles.h"
#include "platform/URLSessionCore.h"

namespace trakelle {

class Clock;
class URLSessionTransfer;

// The one thread that moves every session's transfers: a libcurl multi handle driven by
// curl_multi_poll. Other threads never touch libcurl handles; they post commands, which
// wake the loop through curl_multi_wakeup. The loop never runs callers' code: completions
// and redirect hooks go to the sessions' delegate queues.
class URLSessionLoop {
 public:
  static URLSessionLoop& instance();

  URLSessionLoop();
  URLSessionLoop(const URLSessionLoop&) = delete;
  URLSessionLoop& operator=(const URLSessionLoop&) = delete;

  void start(std::shared_ptr<URLSessionCore> core, std::shared_ptr<URLSessionTask> task,
             URLSessionCompletion completion, std::shared_ptr<Clock> clock, double deadline);
  void cancel(std::uint64_t taskIdentifier);
  void decideRedirect(std::uint64_t taskIdentifier, std::optional<URLRequest> request);
  // Ends every transfer of the session (the tasks see a cancelled error) and returns once
  // none is left.
  void invalidate(URLSessionCore* core);

 private:
  using Transfers = std::unordered_map<std::uint64_t, std::unique_ptr<URLSessionTransfer>>;

  void post(std::function<void()> command);
  void run();
  void runCommands();
  void readMessages();

  void add(std::unique_ptr<URLSessionTransfer> transfer);
  void armDeadlines();
  void beginHop(std::uint64_t id, URLSessionTransfer& transfer, const URLRequest& request);
  void finishHop(std::uint64_t id, CURLcode result);
  void fail(std::uint64_t id, URLError error, bool sessionInvalidated = false);
  void connectTimeUp(std::uint64_t id, std::uint64_t hop);
  void deliver(Transfers::iterator found, URLSessionOutcome outcome);
  void askRedirectHook(std::uint64_t id, URLSessionTransfer& transfer, URLRequest proposed);

  curl::Multi multi_;
  std::thread::id loopThread_;
  std::mutex commandsMutex_;
  std::vector<std::function<void()>> commands_;
  Transfers transfers_;  // loop thread only
  // Transfers added since the last round whose deadline is not on the clock yet.
  std::vector<std::uint64_t> unarmed_;  // loop thread only
};

}  // namespace trakelle
