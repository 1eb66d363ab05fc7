#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "diagnostics/TKSDKLogMessage.h"
#include "platform/data/Value.h"

namespace trakelle {

// An internal failure travelling through the log hub to the exception client: the
// message is the description, the flag is always the exception bit, so the console
// never prints it. Records with the same description share a hash, which is how repeated
// failures are counted instead of stored again.
class TKSDKException : public TKSDKLogMessage {
 public:
  TKSDKException(std::string label, std::string errorDescription);
  // A record of the cache file at `path`, empty until its content is filled in.
  explicit TKSDKException(std::string filePath);
  // A new record with the label, description and counter of another; the hash is
  // computed again from the description.
  static TKSDKException withException(const TKSDKException& other);
  // A record read back from a cache file.
  static TKSDKException fromCache(std::string filePath, std::string label, std::string description,
                                  std::optional<std::string> hash, std::int64_t counter);

  const std::string& exceptionLabel() const { return label_; }
  const std::string& exceptionDescription() const { return description_; }
  const std::optional<std::string>& exceptionHash() const { return hash_; }
  std::int64_t exceptionCounter() const { return counter_; }
  const std::optional<std::string>& exceptionFilePath() const { return filePath_; }
  // Saturates: a counter read back at the top of its range stays there.
  std::int64_t incrementExceptionCounter() {
    if (counter_ < std::numeric_limits<std::int64_t>::max()) ++counter_;
    return counter_;
  }

  // The upload form: "label", "hash_name", "c", "st".
  Value::Dictionary dictionary() const;
  // Standard Base64 of the description's SHA-256, lower-cased.
  static std::string base64StringWithExceptionDescription(std::string_view description);

  std::shared_ptr<TKSDKLogMessage> copy() const override;
  friend bool operator==(const TKSDKException& a, const TKSDKException& b) {
    return a.label_ == b.label_ && a.hash_ == b.hash_ && a.description_ == b.description_;
  }

 private:
  std::string label_;
  std::string description_;
  std::optional<std::string> hash_;
  std::int64_t counter_ = 1;
  std::optional<std::string> filePath_;
};

}  // namespace trakelle
