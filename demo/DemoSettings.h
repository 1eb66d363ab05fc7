#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trakelle::demo {

// What the demo game needs to know to talk to the service: from its Info.plist
// ("TrakelleDemo" dictionary), each overridable from the environment.
struct DemoSettings {
  std::string devKey;
  std::string appId;
  std::optional<std::string> host;
  std::optional<std::string> hostPrefix;
  // Transport settings of the host: a CA to trust on top of the system's and an address
  // every service host is sent to.
  std::optional<std::string> caFile;
  std::optional<std::string> connectToAddress;
  std::uint16_t connectToPort = 0;
  // Where the game writes how its requests fared, for the run script.
  std::optional<std::string> reportPath;

  static DemoSettings load();
};

}  // namespace trakelle::demo
