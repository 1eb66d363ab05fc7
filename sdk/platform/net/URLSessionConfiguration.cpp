#include "platform/net/URLSessionConfiguration.h"

#include <mutex>
#include <utility>

namespace trakelle {

namespace {

std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}

URLSessionConfiguration::HostSettings& storedSettings() {
  static auto* settings = new URLSessionConfiguration::HostSettings();  // read until exit
  return *settings;
}

URLSessionConfiguration withHostSettings(URLSessionConfiguration configuration) {
  // One copy supplies both fields, so they cannot come from two different setHostSettings() calls.
  const auto settings = URLSessionConfiguration::hostSettings();
  configuration.extraCAFile = settings.extraCAFile;
  configuration.connectTo = settings.connectTo;
  return configuration;
}

}  // namespace

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() { return withHostSettings({}); }

URLSessionConfiguration URLSessionConfiguration::privateConfiguration() {
  URLSessionConfiguration configuration;
  configuration.usesCookies = false;
  return withHostSettings(std::move(configuration));
}

URLSessionConfiguration URLSessionConfiguration::backgroundConfiguration(std::string identifier) {
  URLSessionConfiguration configuration;
  // Having an identifier, even an empty one, is what makes isBackground() true.
  configuration.identifier = std::move(identifier);
  configuration.usesCookies = false;
  return withHostSettings(std::move(configuration));
}

void URLSessionConfiguration::setHostSettings(HostSettings settings) {
  std::lock_guard lock(settingsMutex());
  // Replaces the whole value: a field left unset clears the earlier one.
  storedSettings() = std::move(settings);
}

URLSessionConfiguration::HostSettings URLSessionConfiguration::hostSettings() {
  std::lock_guard lock(settingsMutex());
  return storedSettings();
}

}  // namespace trakelle
