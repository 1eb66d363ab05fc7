/*
 * A test double for the ad-revenue sink: the three send methods each append a label and the event
 * to one mutex-guarded list, and a test reads that list back as a copy. Install it before the
 * module sends anything and uninstall it when the test ends.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/data/Value.h"
#include "revenue/TKSDKAdRevenueSink.h"

namespace trakelle {

// Keeps what the ad-revenue module hands to the facade, for as long as it is installed.
class RecordingAdRevenueSink : public TKSDKAdRevenueSink {
 public:
  explicit RecordingAdRevenueSink(bool answersAdRevenue = true) : answers_(answersAdRevenue) {}

  static std::shared_ptr<RecordingAdRevenueSink> install(bool answersAdRevenue = true) {
    auto sink = std::make_shared<RecordingAdRevenueSink>(answersAdRevenue);
    setCurrent(sink);
    return sink;
  }
  static void uninstall() { setCurrent(nullptr); }

  bool answersAdRevenue() override { return answers_; }
  void sendAdRevenueWithParameters(const Value& event) override { keep("adrevenue", event); }
  void sendAdImpressionWithParameters(const Value& event) override { keep("adimpression", event); }
  // The event name is folded into the label, so an event logged as "testads" is listed as "event
  // testads".
  void logEvent(const std::string& name, const Value& values) override { keep("event " + name, values); }

  std::vector<std::pair<std::string, Value>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void keep(std::string road, const Value& event) {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::move(road), event);
  }

  // Fixed at construction; a test that needs the other answer installs a second sink.
  const bool answers_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> sent_;
};

}  // namespace trakelle
