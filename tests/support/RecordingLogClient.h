#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/TKSDKLogBaseClient.h"

namespace trakelle {

// A log-hub client that keeps what reaches it. `install()` registers it with the hub for
// the life of the returned handle; every reader flushes the hub first, so the messages
// logged before the call are there.
class RecordingLogClient : public TKSDKLogBaseClient {
 public:
  struct Entry {
    std::string text;
    std::uint64_t flag = 0;
    std::string exceptionLabel;  // empty unless the message is an exception record
  };

  class Installation {
   public:
    explicit Installation(std::shared_ptr<RecordingLogClient> client);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    RecordingLogClient* operator->() const { return client_.get(); }
    RecordingLogClient& operator*() const { return *client_; }

   private:
    std::shared_ptr<RecordingLogClient> client_;
  };

  static Installation install();

  RecordingLogClient() : TKSDKLogBaseClient("test.recording") {}
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override;

  std::vector<Entry> entries() const;
  // Texts of the messages whose text contains `needle`.
  std::vector<std::string> textsContaining(const std::string& needle) const;
  std::vector<Entry> exceptions() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace trakelle
