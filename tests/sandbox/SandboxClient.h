#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sandbox.h"
#include "request/TKSDKChecksum.h"
#include "common/TKSDKEventOptions.h"

namespace trakelle {

// One exchange with the sandbox over real libcurl, as a client on the device would make
// it: the URL keeps the service's host name, TLS is verified against the sandbox's CA, and
// the connection goes to the sandbox's loopback port.
struct CurlExchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

class SandboxClient {
 public:
  explicit SandboxClient(const Sandbox& sandbox);
  // For a sandbox in another process: its CA file and its loopback port.
  SandboxClient(std::string caPath, std::uint16_t port);

  // Each call uses the same handle, so connections are reused as a client's would be.
  CurlExchange post(const std::string& url, std::string_view body,
                    std::string_view contentType = "application/octet-stream");
  // `headers`: extra "Name: value" lines.
  CurlExchange get(const std::string& url, const std::vector<std::string>& headers = {});

 private:
  CurlExchange perform(const std::string& url, const std::string* body, std::string_view contentType,
                       const std::vector<std::string>& extraHeaders = {});

  std::string caPath_;
  std::string connectTo_;
  std::unique_ptr<CURL, void (*)(CURL*)> handle_;
};

// A request record as the client builds it: URL from the client's router, body signed
// with the client's checksum and encrypted with the developer key.
struct ClientRequest {
  std::string url;
  std::string body;
};

struct LaunchBody {
  std::string appId = "1234567890";
  std::string devKey = "dev-key-of-the-app";
  TKSDKEventOptions options = TKSDKEventOptionLaunch;
  TKSDKChecksum::SanityFlags flags;
  // More body entries, signed with the rest (an event's name, a vendor id).
  Value::Dictionary extra;
  // Applied to the body after signing and before encryption.
  std::string tamperKey;
  std::string tamperValue;
};

ClientRequest buildClientRequest(const LaunchBody& launch);

LaunchBody launchFor(std::string appId, std::string devKey);
LaunchBody tamperedLaunch(std::string key, std::string value);

}  // namespace trakelle
