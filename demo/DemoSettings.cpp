#include "DemoSettings.h"

#include <cstdio>
#include <cstdlib>

#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"

namespace trakelle::demo {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> plistString(const std::optional<Value>& settings, const char* key) {
  if (!settings) return std::nullopt;
  const Value* found = settings->find(key);
  return found ? found->asString() : std::nullopt;
}

// "HOST:PORT", the host being an address literal ("[::1]:8443" for IPv6).
bool parseConnectTo(const std::string& text, std::string& address, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || number == 0 || number > 65535) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

DemoSettings DemoSettings::load() {
  DemoSettings settings;
  std::optional<Value> plist;
  if (auto bundle = Platform::mainBundle()) plist = bundle->objectForInfoDictionaryKey("TrakelleDemo");

  settings.devKey = environment("TRAKELLE_DEMO_DEV_KEY").value_or(plistString(plist, "DeveloperKey").value_or(""));
  settings.appId = environment("TRAKELLE_DEMO_APP_ID").value_or(plistString(plist, "AppID").value_or(""));
  settings.host = environment("TRAKELLE_DEMO_HOST");
  if (!settings.host) settings.host = plistString(plist, "Host");
  settings.hostPrefix = environment("TRAKELLE_DEMO_HOST_PREFIX");
  if (!settings.hostPrefix) settings.hostPrefix = plistString(plist, "HostPrefix");
  settings.caFile = environment("TRAKELLE_CA_FILE");
  if (auto connectTo = environment("TRAKELLE_CONNECT_TO")) {
    std::string address;
    std::uint16_t port = 0;
    if (parseConnectTo(*connectTo, address, port)) {
      settings.connectToAddress = address;
      settings.connectToPort = port;
    } else {
      std::fprintf(stderr, "demo: TRAKELLE_CONNECT_TO must be HOST:PORT, not \"%s\"; ignored\n", connectTo->c_str());
    }
  }
  settings.reportPath = environment("TRAKELLE_DEMO_REPORT");
  return settings;
}

}  // namespace trakelle::demo
