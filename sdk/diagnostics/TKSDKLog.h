#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diagnostics/TKSDKLogMessage.h"
#include "platform/data/Format.h"

namespace trakelle {

class DispatchQueue;
class TKSDKLogBaseClient;

// The one hub all diagnostics go through. It keeps the registered clients and hands
// every message to every client, in order, on the serial queue "com.trakelle.logs".
class TKSDKLog {
 public:
  static TKSDKLog& sharedInstance();
  static std::shared_ptr<DispatchQueue> loggingQueue();

  // Registration takes effect in order with the messages around it. Adding a client
  // that is already registered, or a null one, changes nothing.
  static void addClient(std::shared_ptr<TKSDKLogBaseClient> client);
  static void removeClient(std::shared_ptr<TKSDKLogBaseClient> client);

  static void logMessage(std::string message, std::uint64_t flag, bool isAsynchronous);
  // True when an asynchronous message of `flag` logged now would be dropped by every
  // client (no debug mode, the collected logs at their budget, ...), so it need not even
  // be formatted. Never true for a message a client could still take: whatever could make
  // one take it again (a registration, an option, a flush) goes through the hub and ends
  // this before it is queued.
  static bool nobodyListens(std::uint64_t flag);
  // The exception entry: the record reaches every client before this returns, except
  // when called from inside the hub or a client, where waiting could never end; then it
  // is queued behind the current message instead.
  static void logException(std::string label, std::string errorDescription);

  // Asynchronous: enqueue and return. Synchronous: return once every client has
  // handled the message.
  static void log(std::shared_ptr<const TKSDKLogMessage> message, bool asynchronously);

  // Waits until every client has flushed. Must not be called on the logging queue.
  static void flush();

  // Runs `work` on the logging queue after every message logged so far has been handed
  // out: a client's settings change between messages, in the order the caller made them.
  static void enqueueBehindMessages(std::function<void()> work);

 private:
  TKSDKLog() = default;
};

// "Logging a text": printf-style formatting, flag 1, asynchronous.
template <class... Args>
void tklog(const char* format, const Args&... args) {
  if (TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary)) return;
  TKSDKLog::logMessage(formatString(format, args...), TKSDKLogFlag::Ordinary, true);
}

template <class... Args>
void tklogFlag(std::uint64_t flag, const char* format, const Args&... args) {
  if (TKSDKLog::nobodyListens(flag)) return;
  TKSDKLog::logMessage(formatString(format, args...), flag, true);
}

}  // namespace trakelle
