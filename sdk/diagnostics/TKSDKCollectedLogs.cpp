#include "diagnostics/TKSDKCollectedLogs.h"

#include <cmath>
#include <ctime>

#include "diagnostics/TKSDKLogConsoleClient.h"
#include "diagnostics/TKSDKLogMessage.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/time/Clock.h"

namespace trakelle {

namespace {

std::string localDateTime(double secondsSince1970) {
  const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "0000-00-00 00:00:00";
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

}  // namespace

TKSDKCollectedLogs::TKSDKCollectedLogs(std::uint64_t budget) : budget_(budget), startDate_(Platform::clock()->now()) {}

void TKSDKCollectedLogs::setExceptionalString(const std::string& devKey) {
  // An empty key leaves the earlier key and mask in force. Lines are masked as they are added, so
  // the key must be set before the messages that contain it.
  if (devKey.empty()) return;
  exceptional_ = devKey;
  mask_ = TKSDKLogConsoleClient::hiddenStringWithExceptionalString(devKey);
}

std::string TKSDKCollectedLogs::timeInfo(std::int64_t milliseconds) {
  // A message dated before this object was made counts as zero. For 3723004 ms the parts are 1, 2,
  // 3 and 4, giving "01:02:03:004"; hours do not wrap at 24.
  if (milliseconds < 0) milliseconds = 0;
  const std::int64_t hours = milliseconds / 3'600'000;
  const std::int64_t minutes = milliseconds / 60'000 % 60;
  const std::int64_t seconds = milliseconds / 1000 % 60;
  const std::int64_t millis = milliseconds % 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%03lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(seconds), static_cast<long long>(millis));
  return text;
}

std::string TKSDKCollectedLogs::timeInfo() const { return timeInfoAt(Platform::clock()->now()); }

std::string TKSDKCollectedLogs::timeInfoAt(double date) const {
  return timeInfo(static_cast<std::int64_t>(std::llround((date - startDate_) * 1000)));
}

std::string TKSDKCollectedLogs::format(const TKSDKLogMessage& message) const {
  const std::string text = TKSDKLogConsoleClient::replaceInMessage(message.message(), exceptional_, mask_);
  const std::string label = TKSDKLogConsoleClient::replaceInMessage(message.queueLabel(), exceptional_, mask_);
  // The message's own time: the hub hands messages over in batches, after they were made.
  return localDateTime(message.date()) + "(" + timeInfoAt(message.date()) + ") [" + label + "] " + text;
}

void TKSDKCollectedLogs::add(const TKSDKLogMessage& message) {
  // Tested before the line is added, so one line may cross the limit: with a budget of 100 and 90
  // bytes held, a 20-byte line makes 110, and the next is dropped unformatted.
  if (size_ > budget_) return;
  appendRaw(format(message));
}

void TKSDKCollectedLogs::appendRaw(std::string line) {
  // The size is taken before the move empties the line. No budget check happens here, so a direct
  // caller can exceed it.
  size_ += line.size();
  lines_.push_back(std::move(line));
}

bool TKSDKCollectedLogs::trimToBudget() {
  bool trimmed = false;
  // Removes the newest lines first and so keeps the start of the log; one line larger than the
  // whole budget leaves nothing.
  while (size_ > budget_ && !lines_.empty()) {
    size_ -= lines_.back().size();
    lines_.pop_back();
    trimmed = true;
  }
  return trimmed;
}

void TKSDKCollectedLogs::purge() {
  lines_.clear();
  // The count must fall with the lines, or add() would go on refusing messages. The start date and
  // the key stay.
  size_ = 0;
}

}  // namespace trakelle
