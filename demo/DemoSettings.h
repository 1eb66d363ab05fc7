#pragma once

#include <optional>
#include <string>

namespace trakelle::demo {

// What the demo game needs to know to talk to the service: from its Info.plist
// ("TrakelleDemo" dictionary), each overridable from the environment. Where connections go
// and which CA they trust are the library's own settings (TRAKELLE_CA_FILE,
// TRAKELLE_CONNECT_TO), not the game's.
struct DemoSettings {
  std::string devKey;
  std::string appId;
  std::optional<std::string> host;
  std::optional<std::string> hostPrefix;
  // Where the game writes how its requests fared, for the run script.
  std::optional<std::string> reportPath;

  static DemoSettings load();
};

}  // namespace trakelle::demo
