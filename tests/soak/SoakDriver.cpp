// The soak's game: reports a launch, then logs numbered events at a steady rate until it
// is killed. After each event is handed to the client it appends "<number> <monotonic ns>"
// to the log, so the soak knows what the client had accepted, and when.
//
// The client's word that it dropped an event from its full buffer (its completion with
// "Request failed" and no answer) goes to SOAK_LOG with ".evicted" appended, one number a
// line: such an event is accounted for, not lost.
//
// Environment: SOAK_LOG (the log), SOAK_FIRST (first number), SOAK_RATE (events a second;
// 0 logs nothing and only delivers what an earlier run left), SOAK_CA_FILE and SOAK_PORT
// (the sandbox), TRAKELLE_CONTAINER_ROOT and TRAKELLE_DEVICE_ROOT (the app's directories);
// SOAK_OBEY_PERMISSIONS makes file permission bits bind the whole process, even as root;
// SOAK_COUNT, when set, is how many events to log before it only delivers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "SoakShared.h"
#include "support/HostileFiles.h"
#include "trakelle/TKSDKError.h"
#include "trakelle/TrakelleLib.h"
#include "platform/data/Value.h"
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/net/URLSessionConfiguration.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int main() {
  using namespace trakelle;
  const std::string log = environment("SOAK_LOG");
  const long long first = std::atoll(environment("SOAK_FIRST").c_str());
  const double rate = std::atof(environment("SOAK_RATE").c_str());
  const int port = std::atoi(environment("SOAK_PORT").c_str());
  if (log.empty() || port <= 0) {
    std::fprintf(stderr, "soak driver: SOAK_LOG and SOAK_PORT are needed\n");
    return 2;
  }
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return 2;
  const int evictedFd = ::open((log + ".evicted").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (evictedFd < 0) return 2;
  // Before any thread exists: every thread started from here on inherits the change.
  std::optional<ScopedPermissionChecks> permissions;
  if (!environment("SOAK_OBEY_PERMISSIONS").empty()) {
    permissions.emplace();
    if (!permissions->active()) {
      std::fprintf(stderr, "soak driver: %s\n", permissions->whyNot().c_str());
      return 4;
    }
  }

  // The app's main thread.
  std::thread([] { Application::run(); }).detach();
  Platform::setMainBundle(Bundle::withInfoDictionary(environment("TRAKELLE_CONTAINER_ROOT") + "/Soak.app",
                                                     Value::Dictionary{{"CFBundleIdentifier", "com.example.soak"},
                                                                       {"CFBundleShortVersionString", "1.0.0"},
                                                                       {"CFBundleVersion", "100"}}));
  URLSessionConfiguration::setHostSettings(
      {environment("SOAK_CA_FILE"), URLSessionConfiguration::ConnectTo{"127.0.0.1", static_cast<std::uint16_t>(port)}});

  auto lib = TrakelleLib::shared();
  lib->setTrakelleDevKey(std::string(soak::kDevKey));
  lib->setAppleAppID(std::string(soak::kAppId));
  lib->start();

  const std::string count = environment("SOAK_COUNT");
  const long long last = count.empty() ? -1 : first + std::atoll(count.c_str());
  if (rate <= 0 || last == first) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  auto next = std::chrono::steady_clock::now();
  for (long long number = first;; ++number) {
    lib->logEventWithEventName(
        std::string(soak::kEventName), Value(Value::Dictionary{{"seq", static_cast<std::int64_t>(number)}}),
        [evictedFd, number](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
          if (result || !error || error->domain() != TKSDKError::kNetworkDomain ||
              error->code() != TKSDKError::Code::RequestFailed) {
            return;
          }
          const std::string line = std::to_string(number) + "\n";
          (void)!::write(evictedFd, line.data(), line.size());
        });
    const std::string line = std::to_string(number) + " " + std::to_string(monotonicNanoseconds()) + "\n";
    if (::write(logFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    next += interval;
    std::this_thread::sleep_until(next);
    if (number + 1 == last) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}
