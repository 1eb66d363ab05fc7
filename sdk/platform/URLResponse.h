#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/URL.h"
#include "platform/URLHeaderFields.h"

namespace trakelle {

// The HTTP answer a task received: the URL that answered, the status and the header
// fields. The body travels beside it.
class URLResponse {
 public:
  URLResponse(URL url, int statusCode, URLHeaderFields headers)
      : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

  const URL& url() const { return url_; }
  int statusCode() const { return statusCode_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.value(field); }
  const URLHeaderFields& allHeaderFields() const { return headers_; }
  // The Content-Type without its parameters, in lower case; nothing when absent.
  std::optional<std::string> mimeType() const;

 private:
  URL url_;
  int statusCode_;
  URLHeaderFields headers_;
};

}  // namespace trakelle
