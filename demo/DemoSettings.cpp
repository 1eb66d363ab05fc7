/*
 * Fills each setting from the environment first and the "TrakelleDemo" dictionary second, field by
 * field, so one run can mix both sources.
 */
#include "DemoSettings.h"

#include <cstdlib>

#include <trakelle/TrakelleSimulation.h>
#include <trakelle/Value.h>

namespace trakelle::demo {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset: with TRAKELLE_DEMO_HOST="" the host still comes from the
  // dictionary.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> plistString(const std::optional<Value>& settings, const char* key) {
  if (!settings) return std::nullopt;
  const Value* found = settings->find(key);
  return found ? found->asString() : std::nullopt;
}

}  // namespace

DemoSettings DemoSettings::load() {
  DemoSettings settings;
  const auto plist = TrakelleSimulation::infoDictionaryValue("TrakelleDemo");
  // With neither source present, the key and the app ID end up as empty strings and load() reports
  // nothing.
  settings.devKey = environment("TRAKELLE_DEMO_DEV_KEY").value_or(plistString(plist, "DeveloperKey").value_or(""));
  settings.appId = environment("TRAKELLE_DEMO_APP_ID").value_or(plistString(plist, "AppID").value_or(""));
  // Host and prefix stay nullopt when absent, and without a host configure() ignores the prefix
  // too.
  settings.host = environment("TRAKELLE_DEMO_HOST");
  if (!settings.host) settings.host = plistString(plist, "Host");
  settings.hostPrefix = environment("TRAKELLE_DEMO_HOST_PREFIX");
  if (!settings.hostPrefix) settings.hostPrefix = plistString(plist, "HostPrefix");
  settings.reportPath = environment("TRAKELLE_DEMO_REPORT");
  return settings;
}

}  // namespace trakelle::demo
