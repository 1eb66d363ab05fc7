#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {

class Bundle;
class Clock;
class ManualClock;

// One installation of the app talking to the sandbox: a fresh container, a manual clock, a
// main bundle, the main queue pumped by a thread of its own, and the transport pointed at an
// in-process sandbox that knows the app. Facades are made with facade() and dropped with
// resetSDK(), as a relaunch of the app would.
class FacadeE2E : public ::testing::Test {
 protected:
  static constexpr const char* kDevKey = "e2eDevKey-1234567890";
  static constexpr const char* kAppId = "987654321";

  void SetUp() override;
  void TearDown() override;

  // The singleton; configured with the developer key and the app id unless told otherwise.
  // SKAdNetwork is switched off (its rules, value and report requests would interleave with
  // the traffic a test counts) unless the test sets measureSKAN_.
  std::shared_ptr<TrakelleLib> facade(bool configure = true);
  // Lets the current facade's queue finish what it holds, then drops the facade.
  void relaunch();
  // Moves the manual clock (timers, delayed events and throttles follow it).
  void advance(double seconds);
  // Waits for the serial queue to finish what it holds now.
  void settle();
  // Waits (on real time: the transport is real) until the network buffer runs nothing.
  void waitUntilBufferIdle();
  // The files of the offline cache.
  std::vector<std::string> cacheFiles() const;
  // Every endpoint of launches and events answers by dropping the connection.
  void goOffline();

  // The requests of the network buffer: launches, events and the services sorted among
  // them, without the side requests (reinstall detection, push-token registration) that go
  // to the HTTP client on their own, and the configuration fetch, which runs beside them
  // once the app is known.
  static bool isBufferedRequest(const SandboxRequest& request);
  std::vector<SandboxRequest> bufferedRequests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<SandboxRequest> requests(SandboxEndpoint endpoint) const;
  // The buffered requests the sandbox answered (a dropped connection answers nothing).
  std::vector<SandboxRequest> answered() const;
  bool waitForAnswered(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The sandbox: port 0 picks a free one.
  Sandbox& sandbox() { return *sandbox_; }
  ManualClock& clock() { return *clock_; }

  bool measureSKAN_ = false;

  // A completion that keeps what it got and how often it was called.
  struct CompletionProbe {
    CompletionProbe() = default;
    CompletionProbe(const CompletionProbe&) = delete;
    CompletionProbe& operator=(const CompletionProbe&) = delete;
    // A request let go after the test (at its reset) still calls back: into nothing.
    ~CompletionProbe();
    std::shared_ptr<std::pair<std::mutex, bool>> alive = std::make_shared<std::pair<std::mutex, bool>>();
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    std::optional<Value> result;
    std::optional<TKSDKError> error;
    TrakelleLib::Completion completion();
    bool waitForCall(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int callCount();
  };

 private:
  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previousClock_;
  std::shared_ptr<Bundle> previousBundle_;
  std::unique_ptr<Sandbox> sandbox_;
  std::weak_ptr<TrakelleLib> current_;
};

// The checks a request failed, for assertion messages.
std::string failedChecks(const SandboxRequest& request);

// The decoded body's value under `key` as text ("" when absent or not text).
std::string bodyText(const SandboxRequest& request, std::string_view key);

}  // namespace trakelle
