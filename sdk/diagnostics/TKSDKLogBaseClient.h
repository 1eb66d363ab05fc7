#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace trakelle {

class DispatchQueue;
class TKSDKLogMessage;

// A consumer of the log hub. Each client owns a serial queue and touches its state only
// there; the hub hands it every message on that queue. Subclasses override logMessage
// and flush.
class TKSDKLogBaseClient : public std::enable_shared_from_this<TKSDKLogBaseClient> {
 public:
  explicit TKSDKLogBaseClient(std::string name = "TKSDKLogBaseClient");
  // A client whose option starts as something other than 0.
  TKSDKLogBaseClient(std::string name, std::uint64_t initialOption);
  virtual ~TKSDKLogBaseClient();

  TKSDKLogBaseClient(const TKSDKLogBaseClient&) = delete;
  TKSDKLogBaseClient& operator=(const TKSDKLogBaseClient&) = delete;

  virtual std::string name() const { return name_; }
  virtual void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message);
  virtual void flush();
  // Client queue only: whether a message flagged only Ordinary and/or Error could be
  // taken if it came now. The hub lets callers skip such messages while no client would
  // take them, so false must hold until something handed over by the hub (a message, a
  // flush, an option) changes it.
  virtual bool takesPlainMessages() const { return true; }

  // Read and written through the logging queue and then the client's own queue, so a
  // change lands between two messages, never during one. Must not be called from
  // either queue.
  std::uint64_t loggerOption() const;
  void setLoggerOption(std::uint64_t option);

  bool isOnInternalLoggerQueue() const;
  bool isOnGlobalLoggingQueue() const;
  const std::shared_ptr<DispatchQueue>& loggerQueue() const { return loggerQueue_; }

  // True when the caller runs on the queue of any log client.
  static bool isOnAnyClientQueue();

 protected:
  // Runs `apply` on the client's queue after whatever the hub has already handed it.
  void setOnClientQueue(std::function<void()> apply);
  // Runs `read` on the client's queue once the hub is between messages.
  void readOnClientQueue(const std::function<void()>& read) const;

  // The option as seen from the client's own queue.
  std::uint64_t loggerOptionOnQueue() const { return loggerOption_; }

 private:
  std::string name_;
  std::shared_ptr<DispatchQueue> loggerQueue_;
  std::uint64_t loggerOption_ = 0;
  // The last option handed to setLoggerOption, in the order the changes were queued.
  std::mutex requestedOptionMutex_;
  std::uint64_t requestedOption_ = 0;
};

}  // namespace trakelle
