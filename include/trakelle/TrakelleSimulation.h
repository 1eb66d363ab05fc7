#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trakelle/Export.h"
#include "trakelle/Value.h"

namespace trakelle {

// The phone's OS services, as this client simulates them on Linux: the app bundle, the
// class registry of the language runtime, the app's standard user defaults, the device's
// OS version and the platform's SKAdNetwork. On a phone these belong to the OS and a game
// never calls them through the client; here a host, a demo or a test uses them to set up
// and observe the device the client believes it runs on. The real host interface is in
// TrakelleHost.h.
class TRAKELLE_API TrakelleSimulation {
 public:
  TrakelleSimulation() = delete;

  // ---- The app bundle ----------------------------------------------------------------
  // A value of the app's Info.plist, as the client reads it.
  static std::optional<Value> infoDictionaryValue(std::string_view key);
  // Declares a class of the host (an engine's app controller, a wrapper's marker) that
  // the client looks up by name, as it would in the platform's class registry.
  static void registerClass(std::string name);

  // ---- The app's standard user defaults ------------------------------------------------
  // What other software in the app writes there for the client to read, as a consent
  // management platform writes its IAB TCF values. Answers whether the value was taken;
  // it is on disk once synchronizeUserDefaults() returns true.
  static bool setUserDefaultsValue(std::string_view key, Value value);
  static bool synchronizeUserDefaults();

  // ---- The device ----------------------------------------------------------------------
  // The OS version of the device the client believes it runs on.
  static std::string systemVersion();
  // Every call the platform's SKAdNetwork received, as "selector fine=.. coarse=..
  // lockWindow=..", then (systems from 17.4 on) every call AdAttributionKit received, as
  // "Postback.method fine=.. coarse=.. lockPostback=.. tag=..", the tag in double quotes
  // and "-" for none, once the completions both owe have run.
  static std::vector<std::string> skAdNetworkCalls();
};

}  // namespace trakelle
