// The C interface as hosts in other languages misuse it: from many threads at once, with
// several handles, across fork(), with values a JSON writer of another language produces.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKHostSettings.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "trakelle/TKSDKError.h"
#include "trakelle/TrakelleDeepLink.h"
#include "trakelle/TrakelleDelegates.h"
#include "trakelle/TrakelleHost.h"
#include "trakelle/TrakelleSimulation.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/trakelle.h"

namespace trakelle {
namespace {

// ---- A fresh process for what holds for a whole process (the main queue's mode) ---------

constexpr const char* kJobVariable = "TRAKELLE_C_MISUSE_JOB";

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(4);
}

// Client-thread mode asked for first, as the header says: granted only once the client's
// thread holds the queue, so the first thread can neither pump it nor make a flush abort.
[[noreturn]] void runClientThreadJob() {
  ScopedTempContainer container;
  say(std::string("mode ") + trakelle_status_name(trakelle_set_main_queue_mode(TRAKELLE_MAIN_QUEUE_CLIENT_THREAD)));
  say(std::string("pump ") + trakelle_status_name(trakelle_pump_main_queue(nullptr)));
  say(std::string("host ") + trakelle_status_name(trakelle_set_main_queue_mode(TRAKELLE_MAIN_QUEUE_HOST)));
  trakelle_client* client = nullptr;
  if (trakelle_client_create(&client) != TRAKELLE_OK) std::_Exit(5);
  const auto self = std::this_thread::get_id();
  auto ranElsewhere = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 50; ++i) {
    TrakelleHost::postToMainQueue([ranElsewhere, self] {
      if (std::this_thread::get_id() != self) ranElsewhere->fetch_add(1);
    });
  }
  say(std::string("flush ") + trakelle_status_name(trakelle_flush(client, 30)));
  // The queue drains in order: once this item ran, the fifty before it have too. A queue
  // nobody pumps must end the job with a wrong count, not hang it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  TrakelleHost::postToMainQueue([done] { *done = true; });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done->load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  say("elsewhere " + std::to_string(ranElsewhere->load()));
  trakelle_client_release(client);
  std::_Exit(0);
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A host's last call: after it, none of the threads the library started is left, and
// every call answers a status. The process then exits through its static destructors.
[[noreturn]] void runShutdownJob() {
  // The sanitizer's own threads, if any: a thread runtime may start its helper with the
  // process's first thread, so one is made (and ended) before counting.
  std::thread([] {}).join();
  const std::size_t before = threadCount();
  ScopedTempContainer container;
  if (trakelle_set_main_queue_mode(TRAKELLE_MAIN_QUEUE_CLIENT_THREAD) != TRAKELLE_OK) std::_Exit(5);
  trakelle_client* client = nullptr;
  if (trakelle_client_create(&client) != TRAKELLE_OK) std::_Exit(6);
  trakelle_set_debug(client, true);
  // Work on every kind of thread: the pool, the clock's scheduler, the main queue's.
  auto ran = std::make_shared<std::atomic<int>>(0);
  DispatchQueue::global()->async([ran] { ran->fetch_add(1); });
  DispatchQueue::global()->asyncAfter(3600, [ran] { ran->fetch_add(1); });
  TrakelleHost::postToMainQueue([ran] { ran->fetch_add(1); });
  say(std::string("flush ") + trakelle_status_name(trakelle_flush(client, 30)));
  say(std::string("threads running ") + (threadCount() > before ? "yes" : "no"));
  say(std::string("shutdown ") + trakelle_status_name(trakelle_shutdown(INFINITY)));
  // A thread that has said it ended is gone from the kernel's list a moment later.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadCount() > before && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  say("threads left " + std::to_string(threadCount() - before));
  say(std::string("after ") + trakelle_status_name(trakelle_set_debug(client, false)) + " " +
      trakelle_status_name(trakelle_shutdown(1)));
  std::exit(0);
}

// A sink that takes itself out while other threads swap sinks: no thread may wait for one
// that waits for it. A hang ends the job on its alarm.
[[noreturn]] void runSinkSwapJob() {
  ::alarm(20);
  ScopedTempContainer container;
  trakelle_client* client = nullptr;
  if (trakelle_client_create(&client) != TRAKELLE_OK) std::_Exit(5);
  static std::atomic<int> calls{0};
  static std::atomic<bool> stop{false};
  const trakelle_log_sink sink = [](void*, trakelle_log_level, const char*) {
    if (calls.fetch_add(1) % 2 == 1) trakelle_set_log_sink(nullptr, nullptr);
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([client] {
      while (!stop.load()) trakelle_configure(client, "{\"devkee\": 1}");
    });
  }
  std::vector<std::thread> swappers;
  for (int i = 0; i < 8; ++i) {
    swappers.emplace_back([client, sink] {
      for (int n = 0; n < 200; ++n) {
        trakelle_set_log_sink(sink, nullptr);
        trakelle_configure(client, "{\"bogusKey\": 1}");
        trakelle_set_log_sink(n % 2 ? nullptr : sink, nullptr);
      }
    });
  }
  for (auto& t : swappers) t.join();
  stop = true;
  for (auto& t : writers) t.join();
  trakelle_set_log_sink(nullptr, nullptr);
  say(std::string("swapped ") + (calls.load() > 0 ? "with calls" : "without calls"));
  std::_Exit(0);
}

// A shutdown from a callback would wait for its own thread; two at once must both return.
[[noreturn]] void runShutdownRacesJob() {
  ::alarm(20);
  ScopedTempContainer container;
  if (trakelle_set_main_queue_mode(TRAKELLE_MAIN_QUEUE_CLIENT_THREAD) != TRAKELLE_OK) std::_Exit(6);
  static std::atomic<int> inSink{-1};
  static std::atomic<bool> armed{false};
  trakelle_set_log_sink(
      [](void*, trakelle_log_level, const char*) {
        int unset = -1;
        if (armed.load() && inSink.compare_exchange_strong(unset, -2)) inSink = trakelle_shutdown(5);
      },
      nullptr);
  trakelle_client* client = nullptr;
  if (trakelle_client_create(&client) != TRAKELLE_OK) std::_Exit(5);
  armed = true;
  trakelle_configure(client, "{\"bogusKey\": 1}");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (inSink.load() < 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  say(std::string("in sink ") + (inSink.load() < 0 ? "no answer" : trakelle_status_name(inSink.load())));
  trakelle_set_log_sink(nullptr, nullptr);
  // Delegates and posted work run on the client's thread, which a shutdown would stop.
  auto onMainQueue = std::make_shared<std::atomic<int>>(-1);
  TrakelleHost::postToMainQueue([onMainQueue] { *onMainQueue = trakelle_shutdown(INFINITY); });
  const auto giveUpOnQueue = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (onMainQueue->load() < 0 && std::chrono::steady_clock::now() < giveUpOnQueue) std::this_thread::yield();
  say(std::string("on the main queue ") +
      (onMainQueue->load() < 0 ? "no answer" : trakelle_status_name(onMainQueue->load())));
  std::atomic<int> first{-1};
  std::atomic<int> second{-1};
  std::thread a([&] { first = trakelle_shutdown(5); });
  std::thread b([&] { second = trakelle_shutdown(5); });
  a.join();
  b.join();
  const bool oneDidIt = (first == TRAKELLE_OK) != (second == TRAKELLE_OK);
  const bool otherWasTold = first == TRAKELLE_ERROR_SHUT_DOWN || second == TRAKELLE_ERROR_SHUT_DOWN;
  say(std::string("at once ") + (oneDidIt && otherWasTold ? "one shut down, one told" : "wrong"));
  say(std::string("later ") + trakelle_status_name(trakelle_shutdown(1)));
  std::_Exit(0);
}

// A host that returns from main with requests in flight and no shutdown: the client's
// threads keep running while the process's statics are destroyed, so what they read must
// outlive them. The thread checker's exit status tells a race. The temporary container is
// left to the parent's directory: nothing here may run a destructor before exit.
[[noreturn]] void runExitWithoutShutdownJob() {
  ::alarm(60);
  auto* container = new ScopedTempContainer();
  (void)container;
  trakelle_client* client = nullptr;
  if (trakelle_client_create(&client) != TRAKELLE_OK) std::_Exit(5);
  trakelle_set_dev_key(client, "ExitDevKey-0123456789");
  trakelle_set_app_id(client, "id123456789");
  trakelle_start(client, nullptr, nullptr);
  for (int i = 0; i < 20; ++i) trakelle_log_event(client, "inflight", R"({"i":1})", nullptr, nullptr);
  say("exiting");
  std::exit(0);
}

const bool gIsJob = [] {
  const char* job = std::getenv(kJobVariable);
  if (job != nullptr && std::string(job) == "exit-without-shutdown") runExitWithoutShutdownJob();
  if (job != nullptr && std::string(job) == "sink-swap") runSinkSwapJob();
  if (job != nullptr && std::string(job) == "shutdown-races") runShutdownRacesJob();
  if (job != nullptr && std::string(job) == "client-thread") runClientThreadJob();
  if (job != nullptr && std::string(job) == "shutdown") runShutdownJob();
  return false;
}();

TEST(CShutdown, EndsEveryThreadAndLaterCallsAnswerAStatus) {
  ChildProcess child(std::map<std::string, std::string>{{kJobVariable, "shutdown"}});
  ASSERT_TRUE(child.started());
  const std::string out = child.readToEnd();
  EXPECT_EQ(child.wait(), 0) << out;
  EXPECT_EQ(out,
            "flush TRAKELLE_OK\n"
            "threads running yes\n"
            "shutdown TRAKELLE_OK\n"
            "threads left 0\n"
            "after TRAKELLE_ERROR_SHUT_DOWN TRAKELLE_ERROR_SHUT_DOWN\n");
}

TEST(CShutdown, ASinkThatRemovesItselfWhileOthersSwapSinksDoesNotHang) {
  ChildProcess child(std::map<std::string, std::string>{{kJobVariable, "sink-swap"}});
  ASSERT_TRUE(child.started());
  const std::string out = child.readToEnd();
  EXPECT_EQ(child.wait(), 0) << out;
  EXPECT_EQ(out, "swapped with calls\n");
}

TEST(CShutdown, FromACallbackOrTwoAtOnceEveryCallReturns) {
  ChildProcess child(std::map<std::string, std::string>{{kJobVariable, "shutdown-races"}});
  ASSERT_TRUE(child.started());
  const std::string out = child.readToEnd();
  EXPECT_EQ(child.wait(), 0) << out;
  EXPECT_EQ(out,
            "in sink TRAKELLE_ERROR_WRONG_THREAD\n"
            "on the main queue TRAKELLE_ERROR_WRONG_THREAD\n"
            "at once one shut down, one told\n"
            "later TRAKELLE_ERROR_SHUT_DOWN\n");
}

TEST(CShutdown, ExitWithoutShutdownIsClean) {
  TempDir scratch;
  ChildProcess child(
      std::map<std::string, std::string>{{kJobVariable, "exit-without-shutdown"}, {"TMPDIR", scratch.path()}});
  ASSERT_TRUE(child.started());
  const std::string out = child.readToEnd();
  EXPECT_EQ(child.wait(), 0) << out;
  EXPECT_EQ(out, "exiting\n");
}

TEST(CMainQueueMode, ClientThreadModeIsHeldOnceGranted) {
  ChildProcess child(std::map<std::string, std::string>{{kJobVariable, "client-thread"}});
  ASSERT_TRUE(child.started());
  const std::string out = child.readToEnd();
  EXPECT_EQ(child.wait(), 0) << out;
  EXPECT_EQ(out,
            "mode TRAKELLE_OK\n"
            "pump TRAKELLE_ERROR_WRONG_THREAD\n"
            "host TRAKELLE_ERROR_WRONG_THREAD\n"
            "flush TRAKELLE_OK\n"
            "elsewhere 50\n");
}

// ---- One client over a fresh container, on a clock that stands still ---------------------

class CMisuse : public ::testing::Test {
 protected:
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
  }
  void TearDown() override {
    trakelle_client_release(client_);
    trakelle_set_log_sink(nullptr, nullptr);
    if (auto lib = TrakelleLib::shared()) TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
    TrakelleLib::resetSDK();
    Platform::setClock(previousClock_);
  }
  void configure() {
    ASSERT_EQ(trakelle_set_dev_key(client_, "Kx9dP3mQw7ZtB2"), TRAKELLE_OK);
    ASSERT_EQ(trakelle_set_app_id(client_, "id1234567"), TRAKELLE_OK);
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  trakelle_client* client_ = nullptr;
};

// What a C callback's user data looks like to a binding: freed once its registration is
// gone, so a call after that is a use after free. `retired` stands for the free.
struct Registration {
  std::atomic<bool> retired{false};
  std::atomic<int> calls{0};
  std::atomic<int>* lateCalls = nullptr;
  std::atomic<int> lastStatus{-1};

  void called() {
    calls.fetch_add(1);
    if (retired.load() && lateCalls) lateCalls->fetch_add(1);
  }
  static void onConversion(void* userData, const char*, const char*) { static_cast<Registration*>(userData)->called(); }
  static void onDeepLink(void* userData, int status, const char*, const char*) {
    auto* self = static_cast<Registration*>(userData);
    self->lastStatus = status;
    self->called();
  }
  static void onLine(void* userData, trakelle_log_level, const char*) {
    static_cast<Registration*>(userData)->called();
  }
};

// The facade's one delegate of each kind, called as the facade calls it.
void deliverConversionData() {
  if (auto delegate = TrakelleLib::shared()->delegate()) delegate->onConversionDataSuccess(Value(Value::Dictionary{}));
}

// The facade takes its deep-link delegate on its serial queue: what was set is in place
// once the queue has run what it holds.
std::shared_ptr<TrakelleDeepLinkDelegate> settledDeepLinkDelegate() {
  auto lib = TrakelleLib::shared();
  TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
  return lib->deepLinkDelegate();
}

void deliverDeepLink(const TrakelleDeepLinkResult& result) {
  if (auto delegate = settledDeepLinkDelegate()) delegate->didResolveDeepLink(result);
}

// Setting and clearing the delegates of the same handles from several threads at once is
// allowed, as every other call is: it must neither corrupt the heap nor race.
TEST_F(CMisuse, DelegateSettersFromManyThreadsAtOnce) {
  trakelle_client* second = nullptr;
  ASSERT_EQ(trakelle_client_create(&second), TRAKELLE_OK);
  Registration registration;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      trakelle_client* handle = t % 2 ? client_ : second;
      for (int i = 0; i < 300; ++i) {
        const bool set = (i + t) % 3 != 0;
        EXPECT_EQ(
            trakelle_set_conversion_data_delegate(handle, set ? Registration::onConversion : nullptr, &registration),
            TRAKELLE_OK);
        EXPECT_EQ(trakelle_set_deep_link_delegate(handle, set ? Registration::onDeepLink : nullptr, &registration),
                  TRAKELLE_OK);
        if (i % 50 == 0) deliverConversionData();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trakelle_client_release(second), TRAKELLE_OK);
}

// A handle keeps its delegates until it removes them or is released, whatever other
// handles do; each handle with a callback hears each call.
TEST_F(CMisuse, EachHandleKeepsItsOwnDelegates) {
  trakelle_client* second = nullptr;
  ASSERT_EQ(trakelle_client_create(&second), TRAKELLE_OK);
  Registration first;
  Registration other;
  // The deep-link callbacks count apart: the client may resolve a deferred link of its own
  // accord once a deep-link delegate is set.
  Registration firstLinks;
  Registration otherLinks;
  ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, Registration::onConversion, &first), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_conversion_data_delegate(second, Registration::onConversion, &other), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_deep_link_delegate(client_, Registration::onDeepLink, &firstLinks), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_deep_link_delegate(second, Registration::onDeepLink, &otherLinks), TRAKELLE_OK);
  deliverConversionData();
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(other.calls.load(), 1);

  ASSERT_EQ(trakelle_client_release(second), TRAKELLE_OK);
  const int otherLinksBefore = otherLinks.calls.load();
  const int firstLinksBefore = firstLinks.calls.load();
  deliverConversionData();
  deliverDeepLink(TrakelleDeepLinkResult(nullptr, nullptr));
  EXPECT_EQ(first.calls.load(), 2);
  EXPECT_EQ(other.calls.load(), 1);
  EXPECT_GT(firstLinks.calls.load(), firstLinksBefore);
  EXPECT_EQ(otherLinks.calls.load(), otherLinksBefore);

  ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(TrakelleLib::shared()->delegate(), nullptr);
  EXPECT_NE(settledDeepLinkDelegate(), nullptr);
  ASSERT_EQ(trakelle_set_deep_link_delegate(client_, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(settledDeepLinkDelegate(), nullptr);
}

// The deep-link status has one numbering in C and C++, named in C.
TEST_F(CMisuse, DeepLinkStatusesAreTheCppNumbers) {
  Registration heard;
  ASSERT_EQ(trakelle_set_deep_link_delegate(client_, Registration::onDeepLink, &heard), TRAKELLE_OK);
  const auto link = TrakelleDeepLink::withWaypath(Value(Value::Dictionary{{"deep_link_value", "sword"}}));
  const auto error =
      std::make_shared<const TKSDKError>(TKSDKError::errorWithDomain(TKSDKError::kDeepLinkDomain, std::string("boom")));
  struct Case {
    TrakelleDeepLinkResult result;
    int status;
  };
  const Case cases[] = {
      {TrakelleDeepLinkResult(nullptr, nullptr), TRAKELLE_DEEP_LINK_NOT_FOUND},
      {TrakelleDeepLinkResult(link, nullptr), TRAKELLE_DEEP_LINK_FOUND},
      {TrakelleDeepLinkResult(nullptr, error), TRAKELLE_DEEP_LINK_FAILURE},
  };
  for (const auto& c : cases) {
    deliverDeepLink(c.result);
    EXPECT_EQ(heard.lastStatus.load(), c.status);
    EXPECT_EQ(heard.lastStatus.load(), static_cast<int>(c.result.status()));
  }
}

// Once a setter (or the release) has returned, the registration it replaced is never
// called again, though a call may be under way on another thread when it is replaced.
TEST_F(CMisuse, NoDelegateCallAfterItsRemovalReturns) {
  std::atomic<int> late{0};
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) deliverConversionData();
  });
  std::vector<std::unique_ptr<Registration>> registrations;
  for (int i = 0; i < 2000; ++i) {
    auto next = std::make_unique<Registration>();
    next->lateCalls = &late;
    ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, Registration::onConversion, next.get()), TRAKELLE_OK);
    if (!registrations.empty()) registrations.back()->retired = true;
    registrations.push_back(std::move(next));
  }
  ASSERT_EQ(trakelle_client_release(client_), TRAKELLE_OK);
  registrations.back()->retired = true;
  stop = true;
  caller.join();
  ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
  EXPECT_EQ(late.load(), 0);
}

TEST_F(CMisuse, NoLogSinkCallAfterItsRemovalReturns) {
  std::atomic<int> late{0};
  std::atomic<bool> stop{false};
  // As the console writes its lines: through whatever log is in place at the time.
  std::thread writer([&] {
    while (!stop.load()) Platform::systemLog()->write("test", "misuse", SystemLogLevel::Info, "line");
  });
  std::vector<std::unique_ptr<Registration>> registrations;
  for (int i = 0; i < 2000; ++i) {
    auto next = std::make_unique<Registration>();
    next->lateCalls = &late;
    ASSERT_EQ(trakelle_set_log_sink(i % 5 == 4 ? nullptr : Registration::onLine, next.get()), TRAKELLE_OK);
    if (!registrations.empty()) registrations.back()->retired = true;
    registrations.push_back(std::move(next));
  }
  ASSERT_EQ(trakelle_set_log_sink(nullptr, nullptr), TRAKELLE_OK);
  registrations.back()->retired = true;
  stop = true;
  writer.join();
  EXPECT_EQ(late.load(), 0);
}

// Infinity and other time-outs too large for the clock mean "until done"; they must not
// overflow into "no time at all".
TEST_F(CMisuse, FlushTakesAnyTimeOut) {
  for (const double seconds : {1e10, DBL_MAX, static_cast<double>(INFINITY), 0.5}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(trakelle_flush(client_, seconds), TRAKELLE_OK);
  }
  EXPECT_EQ(trakelle_flush(client_, NAN), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_flush(client_, -INFINITY), TRAKELLE_ERROR_INVALID_ARGUMENT);
  // The C++ call has no status to answer with: a time-out that is no number is refused.
  EXPECT_FALSE(TrakelleLib::shared()->flush(std::nan("")));
  EXPECT_TRUE(TrakelleLib::shared()->flush(0.5));
}

// What a C host's sink received, for the lines a refusal must carry; registered for its
// own lifetime, which the setter's wait for a call under way makes safe.
struct Lines {
  Lines() { EXPECT_EQ(trakelle_set_log_sink(Lines::onLine, this), TRAKELLE_OK); }
  ~Lines() { trakelle_set_log_sink(nullptr, nullptr); }
  std::mutex mutex;
  std::vector<std::string> lines;
  static void onLine(void* userData, trakelle_log_level, const char* line) {
    auto& self = *static_cast<Lines*>(userData);
    std::lock_guard guard(self.mutex);
    self.lines.emplace_back(line);
  }
  bool has(const std::string& needle) {
    TKSDKLog::flush();
    std::lock_guard guard(mutex);
    for (const auto& line : lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// A refused configuration says, debug mode or not, which key was wrong and how.
TEST_F(CMisuse, ConfigureNamesTheKeyItRefuses) {
  Lines lines;
  ASSERT_EQ(trakelle_set_debug(client_, false), TRAKELLE_OK);
  struct Case {
    const char* json;
    const char* line;
  };
  // The line names the key and the type given, never the value: a developer key of the
  // wrong type is still a secret.
  const Case cases[] = {
      {R"({"devkey":"Kx9dP3mQw7ZtB2"})", R"(unknown key "devkey" (did you mean "devKey"?))"},
      {R"({"minTimeBetweenSesions":5})",
       R"(unknown key "minTimeBetweenSesions" (did you mean "minTimeBetweenSessions"?))"},
      {R"({"isDebug":"yes"})", R"(key "isDebug" takes true or false, not a string;)"},
      {R"({"minTimeBetweenSessions":-1})",
       R"(key "minTimeBetweenSessions" takes a whole number, not a negative number;)"},
      {R"({"minTimeBetweenSessions":2.5})", R"(key "minTimeBetweenSessions" takes a whole number, not a fraction;)"},
      {R"({"host":""})", R"(key "host" takes non-empty text, not an empty string;)"},
      {R"({"isStopped":null})", R"(key "isStopped" takes true or false, not null;)"},
      {R"({"devKey":["SecretDevKey-4f1c"]})", R"(key "devKey" takes text, not an array;)"},
      {R"({"devKey":{"k":"SecretDevKey-4f1c"}})", R"(key "devKey" takes text, not an object;)"},
      {R"({"appleAppID":true})", R"(key "appleAppID" takes text, not true or false;)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(trakelle_configure(client_, c.json), TRAKELLE_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(lines.has(c.line));
  }
  EXPECT_FALSE(lines.has("SecretDevKey"));

  // A key of any length is refused at once, and its line stays short.
  const std::string longKey(1024 * 1024, 'k');
  EXPECT_EQ(trakelle_configure(client_, (R"({")" + longKey + R"(":1})").c_str()), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(lines.has("unknown key \"kkkk"));
  EXPECT_FALSE(lines.has(std::string(1024, 'k')));
}

// What other languages' JSON writers produce is taken as meant, and the same request
// answers the same through either entry.
TEST_F(CMisuse, ConfigureTakesWholeRealsAndNullAndAgreesWithTheSetters) {
  auto lib = TrakelleLib::shared();
  ASSERT_EQ(trakelle_configure(client_, R"({"minTimeBetweenSessions":5.0,"customerUserID":"player-1",)"
                                        R"("additionalData":{"tier":"gold"},"currencyCode":"EUR"})"),
            TRAKELLE_OK);
  EXPECT_EQ(lib->minTimeBetweenSessions(), 5u);
  EXPECT_EQ(lib->customerUserID(), "player-1");
  ASSERT_EQ(trakelle_configure(client_, R"({"customerUserID":null,"currencyCode":null})"), TRAKELLE_OK);
  EXPECT_FALSE(lib->customerUserID());
  EXPECT_FALSE(lib->currencyCode());
  // What no setter clears takes no null either.
  EXPECT_EQ(trakelle_configure(client_, R"({"additionalData":null})"), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_set_additional_data(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);

  EXPECT_EQ(trakelle_set_host(client_, "", nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_configure(client_, R"({"host":""})"), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_set_host(client_, "collect.example", nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_configure(client_, R"({"host":"collect.example"})"), TRAKELLE_OK);
}

// A CA file that cannot be read is refused when it is set, not found out at the first
// connection.
TEST_F(CMisuse, UnreadableCAFileIsRefused) {
  const std::string empty = container_.directory().path() + "/empty.pem";
  std::ofstream(empty) << "";
  // A directory and a device pass a plain "may I read it" check and hold no certificate.
  for (const std::string& path : {container_.directory().path() + "/no-such-ca.pem", container_.directory().path(),
                                  std::string("/dev/null"), empty}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(trakelle_set_host_settings(path.c_str(), nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  const std::string present = container_.directory().path() + "/ca.pem";
  std::ofstream(present) << "-----BEGIN CERTIFICATE-----\n";
  EXPECT_EQ(trakelle_set_host_settings(present.c_str(), nullptr), TRAKELLE_OK);
  EXPECT_EQ(TrakelleHost::hostSettings().extraCAFile, present);
  TKSDKHostSettings::reset();
}

// An event too large for the one record it may become is refused when it is logged: kept,
// the next run would read it as damaged and delete it unsent.
TEST_F(CMisuse, EventTooLargeToKeepIsRefusedWhenLogged) {
  configure();
  Lines lines;
  const std::string big = R"({"blob":")" + std::string(1100 * 1024, 'x') + R"("})";
  EXPECT_EQ(trakelle_log_event(client_, "level", big.c_str(), nullptr, nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(lines.has("[EVENT] \"level\" not sent: Event too large"));
  // Escapes count: few characters that each take several bytes in the record.
  const std::string escaped = R"({"blob":")" + std::string(300 * 1024, '&') + R"("})";
  EXPECT_EQ(trakelle_log_event(client_, "level", escaped.c_str(), nullptr, nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  const std::string fits = R"({"blob":")" + std::string(200 * 1024, 'x') + R"("})";
  EXPECT_EQ(trakelle_log_event(client_, "level", fits.c_str(), nullptr, nullptr), TRAKELLE_OK);

  // Every event's record carries the additional data: too much of it is refused when set,
  // and what is set counts against each event.
  const std::string hugeData = R"({"extra":")" + std::string(1060 * 1024, 'x') + R"("})";
  EXPECT_EQ(trakelle_set_additional_data(client_, hugeData.c_str()), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(lines.has("[SET] AdditionalData of"));
  EXPECT_EQ(trakelle_log_event(client_, "level", "{}", nullptr, nullptr), TRAKELLE_OK);
  const std::string halfData = R"({"extra":")" + std::string(600 * 1024, 'x') + R"("})";
  ASSERT_EQ(trakelle_set_additional_data(client_, halfData.c_str()), TRAKELLE_OK);
  const std::string withHalf = R"({"blob":")" + std::string(400 * 1024, 'x') + R"("})";
  EXPECT_EQ(trakelle_log_event(client_, "level", withHalf.c_str(), nullptr, nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_log_event(client_, "level", fits.c_str(), nullptr, nullptr), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_additional_data(client_, "{}"), TRAKELLE_OK);

  // The C++ call answers through its completion.
  auto lib = TrakelleLib::shared();
  std::optional<TKSDKError> heard;
  lib->logEventWithEventName(
      "level", Value(Value::Dictionary{{"blob", std::string(1100 * 1024, 'x')}}),
      [&](const std::optional<Value>&, const std::optional<TKSDKError>& error) { heard = error; });
  TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->domain(), TKSDKError::kEventDomain);
  EXPECT_EQ(heard->code(), TKSDKError::Code::EventTooLarge);
}

// Every file under `root`, with what it holds.
std::string everythingUnder(const std::string& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A forked child has only the thread that forked: what the parent's other threads hold
// looks leaked to the leak checker at the child's exit, and is not.
std::atomic<bool> gInForkedChild{false};

}  // namespace
}  // namespace trakelle

extern "C" int __lsan_is_turned_off() { return trakelle::gInForkedChild.load() ? 1 : 0; }

namespace trakelle {
namespace {

// A forked child (a crash reporter, say) owns nothing of the client: each call answers a
// status without running, and its exit writes none of the parent's files.
TEST_F(CMisuse, ForkedChildAnswersAStatusAndWritesNothing) {
  configure();
  ASSERT_TRUE(TrakelleSimulation::setUserDefaultsValue("tk_fork_probe", Value("from the parent")));
  // The client at rest when the fork comes. A thread of the parent that is registering an
  // exit handler at that moment (any first use of a static with a destructor) leaves the C
  // library's own exit lock taken in the child, whose exit() then never returns: that is
  // no lock of the client's, and a child that must not hang ends with _exit.
  TKSDKFacadeAccess::state(*TrakelleLib::shared())->serial->sync([] {});
  TKSDKLog::flush();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gInForkedChild = true;
    ::close(pipeFds[0]);
    const int statuses[] = {trakelle_set_debug(client_, true),
                            trakelle_log_event(client_, "crash", nullptr, nullptr, nullptr), trakelle_flush(client_, 1),
                            trakelle_client_release(client_)};
    if (::write(pipeFds[1], statuses, sizeof statuses) != static_cast<ssize_t>(sizeof statuses)) std::_Exit(3);
    std::exit(0);  // the ordinary exit, with the handlers the library registered
  }
  ::close(pipeFds[1]);
  int statuses[4] = {};
  const ssize_t got = ::read(pipeFds[0], statuses, sizeof statuses);
  ::close(pipeFds[0]);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof statuses));
  for (const int status : statuses) EXPECT_EQ(status, TRAKELLE_ERROR_FORKED_CHILD);
  EXPECT_EQ(everythingUnder(container_.directory().path()).find("tk_fork_probe"), std::string::npos);
  // The parent is untouched: its calls still run, and its own write still lands.
  EXPECT_EQ(trakelle_set_debug(client_, false), TRAKELLE_OK);
  ASSERT_TRUE(TrakelleSimulation::synchronizeUserDefaults());
  EXPECT_NE(everythingUnder(container_.directory().path()).find("tk_fork_probe"), std::string::npos);
}

}  // namespace
}  // namespace trakelle
