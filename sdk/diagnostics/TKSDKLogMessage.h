#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace trakelle {

// Kind bits of a log message.
namespace TKSDKLogFlag {
inline constexpr std::uint64_t Ordinary = 1;
inline constexpr std::uint64_t Error = 2;
inline constexpr std::uint64_t AlwaysShow = 4;
inline constexpr std::uint64_t Exception = 8;
}  // namespace TKSDKLogFlag

// One line on its way through the log hub. Immutable once made, so every client can
// read it from its own queue without locking.
class TKSDKLogMessage {
 public:
  // Stamps the message with the current time and the label of the caller's queue.
  TKSDKLogMessage(std::string message, std::uint64_t flag);
  virtual ~TKSDKLogMessage() = default;

  std::uint64_t flag() const { return flag_; }
  const std::string& message() const { return message_; }
  double date() const { return date_; }
  const std::string& queueLabel() const { return queueLabel_; }

  // A fresh message with the same text and flag: new date, the copier's queue label.
  virtual std::shared_ptr<TKSDKLogMessage> copy() const;

 private:
  std::uint64_t flag_;
  std::string message_;
  double date_;
  std::string queueLabel_;
};

}  // namespace trakelle
