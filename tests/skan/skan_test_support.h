/*
 * Common ground for the SKAdNetwork tests: recorders that stand in for the engine's adapter and
 * delegate, and a fixture that gives a test its own simulated platform. The engine under test
 * calls the recorders, which append their arguments to vectors for the test to compare. The
 * fixture installs its clock and frameworks in Platform's global slots during SetUp and empties
 * them in TearDown, after pending work has drained. A derived fixture has to run the base SetUp
 * before it builds an engine.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/device/SKAdNetwork.h"
#include "platform/device/SystemFrameworks.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "skan/SKAdNetworkImplementation.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "storage/TKSDKStorageProtocol.h"
#include "support/MemoryStorage.h"
#include "support/RecordingLogClient.h"
#include "support/ScopedDevice.h"

namespace trakelle {

// An adapter that takes every value and remembers what it was handed.
class RecordingAdapter : public SKAdNetworkImplementation {
 public:
  std::vector<std::int64_t> values;
  // Filled by postback updates alone, while values also takes plain updates; the two line up by
  // index only when a test makes no plain update.
  std::vector<std::string> coarseValues;
  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override {
    // Kept apart from values, so a registration does not show up as an update.
    registered.push_back(value);
    return 255;
  }
  std::int64_t updateConversionValueWith(std::int64_t value, double) override {
    values.push_back(value);
    // Echoing the value reports success, which lets a test read the applied number from the
    // engine's own return.
    return value;
  }
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message, double,
                                                        const std::string&) override {
    values.push_back(message.conversionValue());
    // A message without a coarse value still adds an entry, so its absence can be checked.
    coarseValues.push_back(message.getCoarseValueRepresentation().value_or("(none)"));
    return message.conversionValue();
  }
  std::vector<std::int64_t> registered;
};

// Keeps what the engine and the adapters report.
class RecordingDelegate : public TKSDKSKAdNetworkDelegate {
 public:
  // Filled by position in didFailToUpdateConversionValue, so the field order has to match the
  // braces there.
  struct Failure {
    std::int64_t value;
    double timestamp;
    std::int64_t code;
    // AdAttributionKit's code when it refused too.
    std::optional<std::int64_t> kitCode;
  };
  struct Postback {
    Value::Dictionary report;
    std::string uuid;
    double timestamp;
    std::optional<std::int64_t> errorCode;
  };
  void didUpdateSKAN(std::int64_t status) override {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
  }
  void didFailToUpdateConversionValue(std::int64_t value, double ts, const TKSDKError& error) override {
    std::lock_guard lock(mutex);
    // The outer error gives code, and the error nested in it, if there is one, gives kitCode.
    const auto& second = error.underlyingError();
    failures.push_back({value, ts, error.code(), second ? std::optional(second->code()) : std::nullopt});
  }
  void didUpdatePostbackConversionValueWithReport(const Value::Dictionary& report, const std::string& uuid, double ts,
                                                  const std::optional<TKSDKError>& error) override {
    std::lock_guard lock(mutex);
    postbacks.push_back({report, uuid, ts, error ? std::optional<std::int64_t>(error->code()) : std::nullopt});
  }
  // Guards the appends, which may come from different threads. Tests read the vectors directly, so
  // call settle() before looking at anything reported asynchronously.
  std::mutex mutex;
  std::vector<std::int64_t> statuses;
  std::vector<Failure> failures;
  std::vector<Postback> postbacks;
};

// A manual clock, a phone on the given OS version with its own StoreKit, SKAdNetwork and
// AdAttributionKit, a work queue and a store in memory.
class SKANTestBase : public ::testing::Test {
 protected:
  explicit SKANTestBase(std::string systemVersion = "16.4") : device_({{"systemVersion", Value(systemVersion)}}) {}

  void SetUp() override {
    // New objects for each test, so no platform state carries over from the one before.
    Platform::setClock(clock_);
    Platform::setSystemFrameworks(std::make_shared<SystemFrameworks>());
    Platform::setSKAdNetwork(std::make_shared<SKAdNetwork>());
    Platform::setAdAttributionKit(std::make_shared<AdAttributionKit>());
  }
  void TearDown() override {
    // Two rounds, because work drained from the queue in the first may call the platform again,
    // and that completion may post to the queue once more. The slots are cleared only afterwards,
    // since settle() itself goes through them.
    settle();
    Platform::skAdNetwork()->waitForCompletions();
    settle();
    Platform::setSKAdNetwork(nullptr);
    Platform::setAdAttributionKit(nullptr);
    Platform::setSystemFrameworks(nullptr);
    Platform::setClock(nullptr);
  }

  // Lets the platform's completions and what they post to the work queue run.
  void settle() {
    // Completions come first because they post to the queue; waiting in the other order could
    // return with their work still pending.
    Platform::skAdNetwork()->waitForCompletions();
    Platform::adAttributionKit()->waitForCompletions();
    // On a serial queue the empty block runs after everything already posted, so its return means
    // that work is done.
    queue_->sync([] {});
  }

  // Text that does not parse gives nullopt, so a typo in a test's JSON reaches the engine as a
  // missing message rather than as an error here.
  static std::optional<Value> json(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return std::nullopt;
    return *parsed.value();
  }

  // Declared first, so the device is in place before the other members are built and goes away
  // after them.
  ScopedDevice device_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.skan.work");
  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  RecordingLogClient::Installation log_ = RecordingLogClient::install();
};

}  // namespace trakelle
