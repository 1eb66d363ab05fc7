#include "platform/net/URLSessionLoop.h"

#include <pthread.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>
#include <deque>
#include <string>
#include <utility>

#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Immortal.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/net/URLSessionTransfer.h"

namespace trakelle {

namespace {

// The platform gives up after as many; a loop of redirects ends with an error, not a hang.
constexpr int kMaxRedirects = 16;
// With nothing in flight the loop only waits for commands, which wake it anyway.
constexpr int kIdleWaitMs = 60'000;
constexpr int kBusyWaitMs = 1'000;

// A connection the transport refuses for its security (a certificate it cannot trust, a
// handshake that fails) reaches the caller only as a network failure; the transport's own
// reason is said once per host and kind, so a wrong CA file shows without debug mode and a
// game retrying all day does not fill the log.
void reportRefusedConnection(const URL& url, const URLError& error) {
  if (error.code() != URLError::Code::serverCertificateUntrusted &&
      error.code() != URLError::Code::secureConnectionFailed) {
    return;
  }
  // Host names are the same in any letter case.
  std::string host = url.host().value_or("");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    // Hosts come from links too, so the memory of what was said is bounded; the one said
    // longest ago is forgotten first, so a host new to the log (the service's own, after a
    // day of links) is always said, and one that keeps failing stays remembered.
    constexpr std::size_t kMostRemembered = 256;
    static Immortal<std::mutex> mutex;
    static Immortal<std::deque<std::pair<std::string, int>>> reported;
    std::lock_guard lock(*mutex);
    const std::pair<std::string, int> entry{host, error.codeValue()};
    if (const auto found = std::find(reported->begin(), reported->end(), entry); found != reported->end()) {
      reported->erase(found);
      reported->push_back(entry);
      return;
    }
    if (reported->size() >= kMostRemembered) reported->pop_front();
    reported->push_back(entry);
  }
  if (auto log = Platform::systemLog()) {
    log->write("com.trakelle.lib", "URLSession", SystemLogLevel::Info,
               "the connection to " + host + " was refused: " + error.description() +
                   ". Requests to it fail as a network failure until the host's certificate is trusted "
                   "(an extra CA file, TRAKELLE_CA_FILE, for a local service)");
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHTTPS(const URL& url) {
  const std::string& scheme = url.scheme();
  return scheme.size() == 5 && ::strncasecmp(scheme.c_str(), "https", 5) == 0;
}

bool sameOrigin(const URL& a, const URL& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// The request a redirect asks for, as the platform derives it: 303 (and 301/302 after a
// POST) turns into a GET without a body; credentials stay with the origin they were meant
// for.
std::optional<URLRequest> redirectFor(const URLRequest& current, const URLResponse& response) {
  if (!isRedirect(response.statusCode())) return std::nullopt;
  auto location = response.valueForHTTPHeaderField("Location");
  if (!location) return std::nullopt;
  auto target = current.url().resolve(*location);
  if (!target) return std::nullopt;

  URLRequest next = current;
  next.setURL(*target);
  const int status = response.statusCode();
  const std::string& method = current.httpMethod();
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    next.setHTTPMethod("GET");
    next.setHTTPBody({});
    next.setValue(std::nullopt, "Content-Type");
    next.setValue(std::nullopt, "Content-Length");
  }
  if (!sameOrigin(current.url(), *target)) {
    next.setValue(std::nullopt, "Authorization");
    next.setValue(std::nullopt, "Cookie");
  }
  return next;
}

}  // namespace

namespace {
// The loop once it exists, so a stop does not make one (and start its threads) to end it.
std::atomic<URLSessionLoop*> started{nullptr};
}  // namespace

URLSessionLoop& URLSessionLoop::instance() {
  // Never destroyed: its threads may still be waiting while the process exits.
  static Immortal<URLSessionLoop> loop;
  return *loop;
}

namespace {

// Whether the calling thread is the one running the loop.
thread_local bool runsLoop = false;

}  // namespace

URLSessionLoop::URLSessionLoop() {
  // Before the threads exist, so libcurl is set up before any thread uses it.
  curl::ensureGlobalInit();
  multi_.reset(curl_multi_init());
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wakeFd_;
  if (!multi_ || epoll_ < 0 || wakeFd_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) std::abort();
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &URLSessionLoop::onSocket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  serving_ = 2;
  for (int i = 0; i < 2; ++i) {
    std::thread thread([this] { serve(); });
    pthread_setname_np(thread.native_handle(), "trakelle-http");
    thread.detach();
  }
  started.store(this, std::memory_order_release);
}

int URLSessionLoop::onSocket(CURL*, curl_socket_t socket, int what, void* data, void*) {
  auto* loop = static_cast<URLSessionLoop*>(data);
  if (what == CURL_POLL_REMOVE) {
    loop->watched_.erase(socket);
    return 0;
  }
  Watch& watch = loop->watched_[socket];
  watch.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ++watch.generation;
  loop->arm(socket, watch.events);
  return 0;
}

void URLSessionLoop::arm(curl_socket_t socket, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.fd = socket;
  // Not in the set when new, or when its number is a closed socket's, reused.
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
    epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event);
  }
}

void URLSessionLoop::actOnReadiness(curl_socket_t socket, std::uint32_t what) {
  auto watch = watched_.find(socket);
  // Reported before libcurl gave the socket up (or for a closed socket's number): spent.
  if (watch == watched_.end()) return;
  const std::uint64_t generation = watch->second.generation;
  act(socket, ((what & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((what & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                  ((what & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0));
  watch = watched_.find(socket);
  if (watch != watched_.end() && watch->second.generation == generation) arm(socket, watch->second.events);
}

void URLSessionLoop::post(std::function<void()> command) {
  {
    std::lock_guard lock(commandsMutex_);
    commands_.push_back(std::move(command));
  }
  wakeLoop();
  keepLoopAttended();
}

bool URLSessionLoop::stop(std::chrono::steady_clock::time_point deadline) {
  auto* loop = started.load(std::memory_order_acquire);
  if (loop == nullptr) return true;
  loop->stopRequested_.store(true, std::memory_order_release);
  std::unique_lock lock(loop->roleMutex_);
  loop->stopping_ = true;
  loop->loopFree_.notify_all();
  loop->wakeLoop();
  return loop->served_.wait_until(lock, deadline, [loop] { return loop->serving_ == 0; });
}

void URLSessionLoop::wakeLoop() {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong here.
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void URLSessionLoop::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), socket, events, &running);
}

void URLSessionLoop::serve() {
  for (;;) {
    {
      std::unique_lock lock(roleMutex_);
      ++standingBy_;
      loopFree_.wait(lock, [this] { return !loopTaken_ || stopping_; });
      --standingBy_;
      if (stopping_) {
        --serving_;
        served_.notify_all();
        return;
      }
      loopTaken_ = true;
    }
    runsLoop = true;
    std::vector<Delivery> deliveries = runLoop();
    runsLoop = false;
    deliverAll(std::move(deliveries), true);
  }
}

std::vector<URLSessionLoop::Delivery> URLSessionLoop::runLoop() {
  constexpr int kMaxEvents = 32;
  epoll_event events[kMaxEvents];
  int ready = 0;
  bool timedOut = true;  // a thread that takes the loop over looks at libcurl's timers first
  for (;;) {
    if (stopRequested_.load(std::memory_order_acquire)) return {};
    std::vector<Delivery> deliveries;
    int waitMs = 0;
    {
      std::lock_guard lock(mutex_);
      // The wake-up is taken before the commands run: a command posted after this read
      // wakes the next wait.
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd != wakeFd_) continue;
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
      }
      runCommands();
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd != wakeFd_) actOnReadiness(events[i].data.fd, events[i].events);
      }
      long curlWait = -1;
      curl_multi_timeout(multi_.get(), &curlWait);
      if (timedOut || curlWait == 0) act(CURL_SOCKET_TIMEOUT, 0);
      readMessages();
      armClockEntries();
      deliveries = std::exchange(ready_, {});
      if (!deliveries.empty() && leaveIdleLoop()) return deliveries;

      // After the messages: a redirect's next hop may have just been added.
      curl_multi_timeout(multi_.get(), &curlWait);
      waitMs = transfers_.empty() ? kIdleWaitMs : kBusyWaitMs;
      if (curlWait >= 0 && curlWait < waitMs) waitMs = static_cast<int>(curlWait);
    }
    if (!deliveries.empty()) {
      if (handLoopOn()) return deliveries;
      deliverAll(std::move(deliveries), false);
      // Whatever came in meanwhile is looked at at once.
      ready = 0;
      timedOut = true;
      continue;
    }
    ready = epoll_wait(epoll_, events, kMaxEvents, waitMs);
    if (ready < 0) ready = 0;  // interrupted: look again
    timedOut = ready == 0;
  }
}

bool URLSessionLoop::leaveIdleLoop() {
  if (!transfers_.empty()) return false;
  std::scoped_lock lock(roleMutex_, commandsMutex_);
  if (!commands_.empty() || standingBy_ == 0) return false;
  loopTaken_ = false;
  return true;
}

void URLSessionLoop::keepLoopAttended() {
  bool wake = false;
  {
    std::lock_guard lock(roleMutex_);
    wake = !loopTaken_ && standingBy_ > 0;
  }
  if (wake) loopFree_.notify_one();
}

bool URLSessionLoop::handLoopOn() {
  {
    std::lock_guard lock(roleMutex_);
    if (standingBy_ == 0) return false;
    loopTaken_ = false;
  }
  loopFree_.notify_one();
  return true;
}

void URLSessionLoop::deliverAll(std::vector<Delivery> deliveries, bool runHereIfIdle) {
  for (Delivery& delivery : deliveries) {
    delivery.core->complete(delivery.task, std::move(delivery.completion), std::move(delivery.outcome), runHereIfIdle);
  }
}

void URLSessionLoop::runCommands() {
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard lock(commandsMutex_);
    commands.swap(commands_);
  }
  for (auto& command : commands) command();
}

void URLSessionLoop::readMessages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode result = message->data.result;
    char* privateData = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
    auto* transfer = reinterpret_cast<URLSessionTransfer*>(privateData);
    if (transfer != nullptr) finishHop(transfer->task()->taskIdentifier(), result);
  }
}

void URLSessionLoop::start(std::shared_ptr<URLSessionCore> core, std::shared_ptr<URLSessionTask> task,
                           URLSessionCompletion completion, std::shared_ptr<Clock> clock, double deadline) {
  auto transfer = std::make_unique<URLSessionTransfer>(std::move(core), std::move(task), std::move(completion),
                                                       std::move(clock), deadline);
  // The request goes out from the loop's thread, as it would from a system session's own:
  // sending it costs the caller's queue as much as building it did, and that queue (the
  // facade's serial queue) has the next requests to build meanwhile.
  auto handOver = std::make_shared<std::unique_ptr<URLSessionTransfer>>(std::move(transfer));
  post([this, handOver] {
    add(std::move(*handOver));
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void URLSessionLoop::add(std::unique_ptr<URLSessionTransfer> transfer) {
  const std::uint64_t id = transfer->task()->taskIdentifier();
  auto [found, inserted] = transfers_.emplace(id, std::move(transfer));
  if (!inserted) return;
  URLSessionTransfer& added = *found->second;
  // The session may have gone, or the caller cancelled, between resume() and now.
  if (!added.core()->isValid()) return fail(id, URLError(URLError::Code::cancelled), true);
  if (added.task()->state() == URLSessionTask::State::canceling) {
    return fail(id, URLError(URLError::Code::cancelled));
  }
  beginHop(id, added);
}

void URLSessionLoop::armClockEntries() {
  for (std::uint64_t id : unarmed_) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) continue;
    URLSessionTransfer& transfer = *found->second;
    if (!transfer.hasDeadlineEntry()) {
      transfer.setDeadlineToken(transfer.clock()->schedule(transfer.deadline(), [id] {
        instance().post([id] { instance().fail(id, URLError(URLError::Code::timedOut, "the request took too long")); });
      }));
    }
    if (auto due = std::exchange(transfer.connectDue, std::nullopt); due && !transfer.isConnected()) {
      const std::uint64_t hop = transfer.hop();
      transfer.setConnectToken(transfer.clock()->schedule(
          *due, [id, hop] { instance().post([id, hop] { instance().connectTimeUp(id, hop); }); }));
    }
  }
  unarmed_.clear();
}

void URLSessionLoop::beginHop(std::uint64_t id, URLSessionTransfer& transfer) {
  if (auto error = transfer.prepare(transfer.task()->sendingRequest())) return fail(id, std::move(*error));
  const double now = transfer.clock()->uptime();
  const double connectLimit = transfer.core()->configuration().timeoutIntervalForConnect;
  transfer.connectDue =
      connectLimit < transfer.deadline() - now ? std::optional<double>(now + connectLimit) : std::nullopt;
  if (curl_multi_add_handle(multi_.get(), transfer.easy()) != CURLM_OK) {
    return fail(id, URLError(URLError::Code::unknown, "cannot start the transfer"));
  }
  transfer.inMulti = true;
  // Its clock entries are made once the request is out.
  unarmed_.push_back(id);
}

void URLSessionLoop::finishHop(std::uint64_t id, CURLcode result) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  URLSessionTransfer& transfer = *found->second;
  curl_multi_remove_handle(multi_.get(), transfer.easy());
  transfer.inMulti = false;
  if (result != CURLE_OK) {
    URLError error = transfer.errorFor(result);
    reportRefusedConnection(transfer.task()->sendingRequest().url(), error);
    if (error.code() == URLError::Code::dataLengthExceedsMaximum) {
      // The answer is not read, but its status is known and tells a refusal from a flood.
      if (const int status = transfer.response(transfer.task()->sendingRequest().url()).statusCode(); status > 0) {
        error = URLError(error.code(), error.detail() + " (its status was " + std::to_string(status) + ")");
      }
    }
    return fail(id, std::move(error));
  }

  const URLRequest& sent = transfer.task()->sendingRequest();
  URLResponse response = transfer.response(sent.url());
  std::optional<URLRequest> proposed;
  if (isRedirect(response.statusCode())) proposed = redirectFor(sent, response);
  if (proposed) {
    if (!sent.allowsRedirectTo(proposed->url())) {
      return deliver(found, {transfer.takeBody(), std::move(response), std::nullopt});
    }
    if (++transfer.redirects > kMaxRedirects) return fail(id, URLError(URLError::Code::httpTooManyRedirects));
    if (transfer.core()->redirectHook()) {
      transfer.heldResponse = std::move(response);
      transfer.heldBody = transfer.takeBody();
      return askRedirectHook(id, transfer, std::move(*proposed));
    }
    // Nobody asked for it: following would send the request, and take its answer, in the
    // clear. The caller gets the redirect itself.
    if (isHTTPS(sent.url()) && !isHTTPS(proposed->url())) {
      return deliver(found, {transfer.takeBody(), std::move(response), std::nullopt});
    }
    transfer.task()->setCurrentRequest(std::move(*proposed));
    return beginHop(id, transfer);
  }
  deliver(found, {transfer.takeBody(), std::move(response), std::nullopt});
}

void URLSessionLoop::askRedirectHook(std::uint64_t id, URLSessionTransfer& transfer, URLRequest proposed) {
  transfer.awaitingRedirectDecision = true;
  auto core = transfer.core();
  core->delegateQueue()->async(
      [core, task = transfer.task(), response = *transfer.heldResponse, proposed = std::move(proposed), id] {
        // A destroyed session or a finished task has nobody left to ask for.
        if (!core->isValid() || task->state() == URLSessionTask::State::completed) return;
        auto decided = std::make_shared<std::atomic<bool>>(false);
        core->redirectHook()(*task, response, proposed, [id, decided](std::optional<URLRequest> request) {
          if (decided->exchange(true)) return;
          instance().decideRedirect(id, std::move(request));
        });
      });
}

void URLSessionLoop::decideRedirect(std::uint64_t id, std::optional<URLRequest> request) {
  post([this, id, request = std::move(request)]() mutable {
    auto found = transfers_.find(id);
    if (found == transfers_.end() || !found->second->awaitingRedirectDecision) return;
    URLSessionTransfer& transfer = *found->second;
    transfer.awaitingRedirectDecision = false;
    if (request) {
      transfer.heldResponse.reset();
      transfer.heldBody.reset();
      transfer.task()->setCurrentRequest(std::move(*request));
      return beginHop(id, transfer);
    }
    deliver(found, {std::move(transfer.heldBody), std::move(transfer.heldResponse), std::nullopt});
  });
}

void URLSessionLoop::cancel(std::uint64_t id) {
  post([this, id] { fail(id, URLError(URLError::Code::cancelled)); });
}

void URLSessionLoop::connectTimeUp(std::uint64_t id, std::uint64_t hop) {
  auto found = transfers_.find(id);
  if (found == transfers_.end() || found->second->hop() != hop || found->second->isConnected()) return;
  fail(id, URLError(URLError::Code::timedOut, "no connection within the connect time-out"));
}

void URLSessionLoop::fail(std::uint64_t id, URLError error, bool sessionInvalidated) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  deliver(found, {std::nullopt, std::nullopt, std::move(error), sessionInvalidated});
}

void URLSessionLoop::deliver(Transfers::iterator found, URLSessionOutcome outcome) {
  std::unique_ptr<URLSessionTransfer> transfer = std::move(found->second);
  transfers_.erase(found);
  if (transfer->inMulti) curl_multi_remove_handle(multi_.get(), transfer->easy());
  auto core = transfer->core();
  auto task = transfer->task();
  auto completion = transfer->takeCompletion();
  if (outcome.error) outcome.requestMayHaveArrived = transfer->requestMayHaveArrived();
  // Its clock entries are gone before anyone hears of the outcome.
  transfer->cancelClockEntries();
  if (core->configuration().isBackground()) {
    // Its files go under the loop's mutex, which a session's end waits for: a session
    // made next never sends an answered upload again.
    core->complete(task, std::move(completion), std::move(outcome));
    return;
  }
  ready_.push_back({std::move(core), std::move(task), std::move(completion), std::move(outcome)});
}

void URLSessionLoop::invalidate(URLSessionCore* core) {
  auto abortAll = [this, core] {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, transfer] : transfers_) {
      if (transfer->core().get() == core) ids.push_back(id);
    }
    for (std::uint64_t id : ids) fail(id, URLError(URLError::Code::cancelled), true);
    // No transfer of the session can start any more (it is marked invalid), so its
    // connections can close now rather than whenever the last reference goes.
    core->releaseShare();
    // Every cancelled task's completion is on its queue before the caller goes on.
    deliverAll(std::exchange(ready_, {}), false);
  };
  if (runsLoop) return abortAll();
  std::promise<void> done;
  post([&] {
    abortAll();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace trakelle
