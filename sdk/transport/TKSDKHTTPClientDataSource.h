#pragma once

#include <string>
#include <vector>

namespace trakelle {

// What the HTTP client needs from its owner (the facade) to resolve deep links: which hosts'
// redirects a marked request may follow, and where to note the redirects it took.
//
// The client calls these from its private session's delegate queue while the owner may use
// them from its own queue, so implementations guard the two lists themselves.
class TKSDKHTTPClientDataSource {
 public:
  virtual ~TKSDKHTTPClientDataSource() = default;

  virtual std::vector<std::string> resolveDeepLinkURLs() const = 0;
  virtual void setResolveDeepLinkURLs(std::vector<std::string> hosts) = 0;
  virtual std::vector<std::string> cachedHTTPRedirections() const = 0;
  virtual void setCachedHTTPRedirections(std::vector<std::string> hosts) = 0;
  // The developer key background uploads get back on their way out (none by default).
  virtual std::string devKey() const { return {}; }
};

}  // namespace trakelle
