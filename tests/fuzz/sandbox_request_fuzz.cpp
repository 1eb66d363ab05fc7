// The sandbox is a server that takes input from the network: its decoding and checks of a
// request, and the transcript of it. The first line of the input is the request target;
// the rest is the body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEndpoint.h"
#include "SandboxInspector.h"
#include "SandboxTranscript.h"
#include "request/TKSDKServiceContract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  trakelle::SandboxRequest request;
  request.method = "POST";
  request.host = "x3xnt1-launches.trakelle.com";
  request.target = std::string(input.substr(0, newline));
  request.path = request.target.substr(0, request.target.find('?'));
  request.query.emplace("app_id", "1234567890");
  request.body = newline == std::string_view::npos ? std::string() : std::string(input.substr(newline + 1));
  static const std::vector<std::string> kDomains{std::string(trakelle::contract::kDefaultBaseDomain)};
  request.endpoint = trakelle::endpointForRequest(request.host, request.path, kDomains);
  trakelle::SandboxInspector::inspect(request, [](std::string_view appId) -> std::optional<std::string> {
    if (appId == "1234567890") return std::string("dev-key-of-the-app");
    return std::nullopt;
  });
  (void)trakelle::SandboxTranscript::block(request, {"dev-key-of-the-app"});
  return 0;
}
