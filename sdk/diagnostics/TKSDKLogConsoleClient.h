#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/TKSDKLogBaseClient.h"

namespace trakelle {

// Writes the hub's messages to the system log. Outside debug mode (logger option 1)
// only messages flagged "always show" get through, and the developer key is masked in
// every line that does.
class TKSDKLogConsoleClient final : public TKSDKLogBaseClient {
 public:
  static std::shared_ptr<TKSDKLogConsoleClient> sharedInstance();

  TKSDKLogConsoleClient();

  std::string name() const override { return "[Trakelle OSLog]"; }
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override;
  void flush() override {}
  bool takesPlainMessages() const override { return loggerOptionOnQueue() == 1; }

  std::string exceptionalString() const;
  void setExceptionalString(std::string exceptional);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Every occurrence of `target` in `message` replaced by `replacement`; unchanged when
  // either is missing.
  static std::string replaceInMessage(std::string message, const std::optional<std::string>& target,
                                      const std::optional<std::string>& replacement);
  // First two and last two characters kept around "*****"; "*****" alone when shorter
  // than four characters.
  static std::string hiddenStringWithExceptionalString(std::string_view exceptional);

 private:
  void logMessageWithQueueLabel(const std::string& queueLabel, std::uint64_t flag, const std::string& message);

  const std::string subsystem_ = "com.trakelle.lib";
  const std::string category_ = "TrakelleSDK";
  // Touched only on the client's queue.
  std::string exceptionalString_;
  std::optional<std::string> exceptionalStringToReplace_;
};

}  // namespace trakelle
