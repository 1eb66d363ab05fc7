#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/URLRequest.h"

namespace trakelle {

// The background session's uploads that have not been answered yet, one pair of files per
// upload in the session's own directory: "<entry>.body" (the bytes) and "<entry>.request"
// (URL, method, header fields, time-out, attempts). Both are written atomically with mode
// 0600; the description is written last, so a pair is complete exactly when it exists.
class URLSessionUploadStore {
 public:
  // A process that never gets an answer stops trying after this many runs.
  static constexpr int kMaxAttempts = 10;
  // What may wait on disk at once; beyond either, the oldest uploads are dropped (with a
  // log line), never the one just added, which stays even when it alone is over the byte
  // bound. Only regular files under the store's own names count.
  static constexpr std::size_t kMaxPendingUploads = 16;
  static constexpr std::uintmax_t kMaxPendingBytes = std::uintmax_t{2} << 20;

  struct Pending {
    std::string entry;
    URLRequest request;
  };

  explicit URLSessionUploadStore(std::string directory);

  // <container>/Library/URLSessions/<identifier>; nothing for an identifier that could
  // name another place.
  static std::optional<std::string> directoryFor(std::string_view identifier);

  const std::string& directory() const { return directory_; }

  // The entry's name, or nothing when it could not be written.
  std::optional<std::string> add(const URLRequest& request);
  // Every complete upload left by earlier sessions, oldest first, each counted as tried
  // once more. Damaged files, halves of pairs and uploads out of attempts are removed.
  std::vector<Pending> takePending();
  void remove(const std::string& entry);

 private:
  std::string path(std::string_view entry, std::string_view extension) const;
  std::optional<std::string> writeDescription(const std::string& entry, const URLRequest& request, int attempts);
  void dropOldestBeyondLimits(const std::string& kept);

  const std::string directory_;
};

}  // namespace trakelle
