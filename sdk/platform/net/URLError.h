#pragma once

#include <string>
#include <string_view>

namespace trakelle {

// Why a task got no HTTP answer. Codes and texts are the platform's URL-loading errors, so
// what the client logs and reports reads as it would on the phone.
class URLError {
 public:
  static constexpr std::string_view kDomain = "NSURLErrorDomain";

  enum class Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    badServerResponse = -1011,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  explicit URLError(Code code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}
  // Maps a libcurl result; `detail` is libcurl's own explanation, when it gave one.
  static URLError fromCurl(int curlCode, std::string_view detail);

  Code code() const { return code_; }
  int codeValue() const { return static_cast<int>(code_); }
  // The platform's text for the code, e.g. "The request timed out."
  std::string_view localizedDescription() const;
  // What libcurl said; may be empty.
  const std::string& detail() const { return detail_; }
  // Error Domain=NSURLErrorDomain Code=-1001 "The request timed out." (detail)
  std::string description() const;

  friend bool operator==(const URLError& a, const URLError& b) { return a.code_ == b.code_; }

 private:
  Code code_;
  std::string detail_;
};

}  // namespace trakelle
