#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/URLCurlHandles.h"
#include "platform/net/URLSessionCore.h"

namespace trakelle {

class Clock;
class URLSessionTransfer;

// What moves every session's transfers: one libcurl multi handle, driven through
// curl_multi_socket_action, guarded by one mutex. A transfer is started by a command to
// the loop, which sends the request: the caller's queue goes on at once, as with a system
// session; nobody waits inside libcurl.
//
// Two threads share the waiting: one runs the loop (waits in epoll for the transfers'
// sockets, moves them on, runs posted commands), the other stands by. The running thread
// never runs callers' code. When transfers finish, it leaves the loop and then, no longer
// the loop, hands the completions over itself: a completion queue that is idle runs right
// there, so an answer reaches its caller without waking another thread. If the loop still
// has work (transfers in flight, commands), the standby thread is woken to take it over;
// if not, nobody is woken: the loop is left free, and whoever next gives it work (a new
// transfer, a command) wakes the standby thread, unless the leaving thread, done with the
// completions, has taken the loop back first. The loop is left only while a thread stands
// by; otherwise the completions go to their queues as usual and the loop goes on, so one
// thread is always there for it however long completions take. Redirect hooks always go
// to the sessions' delegate queues.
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

  // Ends both threads of the loop, if it was ever made, for a host that shuts the client
  // down: transfers still under way are abandoned unreported. False when a thread was
  // still busy (delivering a report) at `deadline`.
  static bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  using Transfers = std::unordered_map<std::uint64_t, std::unique_ptr<URLSessionTransfer>>;

  // A finished transfer's report, made once the loop's round is over.
  struct Delivery {
    std::shared_ptr<URLSessionCore> core;
    std::shared_ptr<URLSessionTask> task;
    URLSessionCompletion completion;
    URLSessionOutcome outcome;
  };

  void post(std::function<void()> command);
  // Each of the two threads: waits for the loop, runs it until it hands it on, repeats.
  void serve();
  // Returns once the loop has been handed on (with the deliveries this thread still makes).
  std::vector<Delivery> runLoop();
  // With the mutex held: leaves the loop without waking anyone when it has nothing to do
  // and a thread stands by.
  bool leaveIdleLoop();
  // After giving the loop work: wakes the standby thread if nobody runs the loop.
  void keepLoopAttended();
  bool handLoopOn();
  static void deliverAll(std::vector<Delivery> deliveries, bool runHereIfIdle);
  void runCommands();
  void readMessages();
  // Lets libcurl act on a socket's readiness (or on its timers), with the mutex held.
  void act(curl_socket_t socket, int events);
  void wakeLoop();
  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData);
  void arm(curl_socket_t socket, std::uint32_t events);
  // Lets libcurl act on a reported readiness, then arms the socket again if it still wants
  // it and has not said so meanwhile.
  void actOnReadiness(curl_socket_t socket, std::uint32_t what);

  void add(std::unique_ptr<URLSessionTransfer> transfer);
  // Puts the deadlines and connect time-outs of the hops begun this round on the clock.
  void armClockEntries();
  // Sends the task's sending request.
  void beginHop(std::uint64_t id, URLSessionTransfer& transfer);
  void finishHop(std::uint64_t id, CURLcode result);
  void fail(std::uint64_t id, URLError error, bool sessionInvalidated = false);
  void connectTimeUp(std::uint64_t id, std::uint64_t hop);
  void deliver(Transfers::iterator found, URLSessionOutcome outcome);
  void askRedirectHook(std::uint64_t id, URLSessionTransfer& transfer, URLRequest proposed);

  // Guards the multi handle and everything below that says so.
  std::mutex mutex_;
  curl::Multi multi_;
  // The sockets libcurl asked to watch, and the wake-up descriptor.
  int epoll_ = -1;
  int wakeFd_ = -1;
  // What libcurl wants to hear of each socket it watches. Sockets are in the epoll set
  // one-shot: a readiness is reported once, and the socket is armed again only while
  // libcurl still wants it. A socket it no longer wants stays in the set, spent, until it
  // is closed (which takes it out) or wanted again (a kept-alive connection's next
  // request), so a transfer costs one epoll call rather than an add and a removal. Mutex.
  struct Watch {
    std::uint32_t events = 0;
    // Counts libcurl's requests for the socket: one made while it acted on a readiness has
    // armed the socket again already.
    std::uint64_t generation = 0;
  };
  std::unordered_map<curl_socket_t, Watch> watched_;
  std::mutex roleMutex_;
  std::condition_variable loopFree_;
  bool loopTaken_ = false;
  int standingBy_ = 0;
  // The stop: asked (read by the loop's runner without the role lock), then seen by the
  // threads under it, each counting itself out of `serving_`. Role mutex.
  std::atomic<bool> stopRequested_{false};
  bool stopping_ = false;
  int serving_ = 0;
  std::condition_variable served_;
  std::mutex commandsMutex_;
  std::vector<std::function<void()>> commands_;
  // Mutex.
  Transfers transfers_;
  // Transfers whose hop began since the last round, with clock entries still to make.
  std::vector<std::uint64_t> unarmed_;
  // Reports of this round, made after it (see the class comment).
  std::vector<Delivery> ready_;
};

}  // namespace trakelle
