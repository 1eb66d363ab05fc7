#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/net/URLHeaderFields.h"

namespace trakelle {

// What a task sends: URL, method, header fields, body and time-out.
class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60;

  explicit URLRequest(URL url) : url_(std::move(url)) {}

  const URL& url() const { return url_; }
  void setURL(URL url) { url_ = std::move(url); }

  // "GET" unless set.
  const std::string& httpMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers_.value(field); }
  // Nothing removes the field. An invalid name or value is ignored (see URLHeaderFields).
  void setValue(std::optional<std::string_view> value, std::string_view field) { headers_.set(field, value); }
  const URLHeaderFields& allHTTPHeaderFields() const { return headers_; }

  // Raw bytes; empty means no body.
  const std::string& httpBody() const { return body_; }
  void setHTTPBody(std::string body) { body_ = std::move(body); }

  // Seconds the whole exchange may take, redirects included, before it fails with a
  // time-out; a value of zero or less means the default.
  double timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(double seconds) { timeout_ = seconds > 0 ? seconds : kDefaultTimeoutInterval; }

  // When set, a redirect to a host outside this domain (or its sub-domains; with
  // `subDomains` false, to any host but the domain itself) is not followed, whatever the
  // session would do: the 3xx answer is what the task delivers.
  const std::optional<std::string>& redirectDomain() const { return redirectDomain_; }
  void setRedirectDomain(std::optional<std::string> domain, bool subDomains = true) {
    redirectDomain_ = std::move(domain);
    redirectSubDomains_ = subDomains;
  }
  bool allowsRedirectTo(const URL& url) const {
    if (!redirectDomain_) return true;
    const auto& host = url.host();
    if (!host || !URL::isHostInDomain(*host, *redirectDomain_)) return false;
    return redirectSubDomains_ || URL::isHostInDomain(*redirectDomain_, *host);
  }

  // Bytes of the answer's body the task reads at most (after decoding); a larger answer,
  // declared or not, fails the task there. 0 means the session's own limit, which also
  // caps a larger value.
  std::size_t maximumResponseSize() const { return maximumResponseSize_; }
  void setMaximumResponseSize(std::size_t bytes) { maximumResponseSize_ = bytes; }

 private:
  URL url_;
  std::string method_ = "GET";
  URLHeaderFields headers_;
  std::string body_;
  double timeout_ = kDefaultTimeoutInterval;
  std::optional<std::string> redirectDomain_;
  bool redirectSubDomains_ = true;
  std::size_t maximumResponseSize_ = 0;
};

}  // namespace trakelle
