#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/net/URLHeaderFields.h"

namespace trakelle {

// The HTTP answer a task received: the URL that answered, the status and the header
// fields. The body travels beside it. Immutable: copies (the task keeps one, the
// completion gets another) share it.
class URLResponse {
 public:
  URLResponse(URL url, int statusCode, URLHeaderFields headers)
      : data_(std::make_shared<const Data>(Data{std::move(url), statusCode, std::move(headers)})) {}

  const URL& url() const { return data_->url; }
  int statusCode() const { return data_->statusCode; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    return data_->headers.value(field);
  }
  const URLHeaderFields& allHeaderFields() const { return data_->headers; }
  // The Content-Type without its parameters, in lower case; nothing when absent.
  std::optional<std::string> mimeType() const;

 private:
  struct Data {
    URL url;
    int statusCode;
    URLHeaderFields headers;
  };

  std::shared_ptr<const Data> data_;
};

}  // namespace trakelle
