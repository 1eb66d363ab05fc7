#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace trakelle {

// The platform's search-ads attribution class (AAAttribution): its class method
// "attributionTokenWithError:" returns a token, or fills an error. The host or a test
// sets what it answers.
//
// By default every call mints a new token (base64 text, as the platform's are), unless
// the device profile (Platform::device()) names one under "searchAdsToken".
class AdServicesAttribution {
 public:
  struct Error {
    std::int64_t code = 0;
    std::string localizedDescription;
  };
  // Exactly one of the two is set.
  struct Result {
    std::optional<std::string> token;
    std::optional<Error> error;
  };

  // The platform's error codes.
  static constexpr std::int64_t kNetworkError = 1;
  static constexpr std::int64_t kInternalError = 2;
  static constexpr std::int64_t kPlatformNotSupported = 3;

  AdServicesAttribution();
  AdServicesAttribution(const AdServicesAttribution&) = delete;
  AdServicesAttribution& operator=(const AdServicesAttribution&) = delete;

  // "attributionTokenWithError:".
  Result attributionToken() const;
  // Whether the class answers "attributionTokenWithError:" (false: a stub class).
  bool answersAttributionToken() const;
  void setAnswersAttributionToken(bool answers);

  // Host and test side: a fixed token, or an error (which takes the place of any token),
  // or back to minting (nothing).
  void setToken(std::optional<std::string> token);
  void setError(std::optional<Error> error);

 private:
  static std::string mintToken();

  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::optional<Error> error_;
  bool answersAttributionToken_ = true;
};

}  // namespace trakelle
