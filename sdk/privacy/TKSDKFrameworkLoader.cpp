#include "privacy/TKSDKFrameworkLoader.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/device/SystemFrameworks.h"

namespace trakelle {
namespace {

struct LoaderState {
  std::mutex mutex;
  std::weak_ptr<SystemFrameworks> frameworks;  // the phone the answers below belong to
  std::map<std::string, bool, std::less<>> classes;
  std::map<std::string, bool, std::less<>> bundles;
};

LoaderState& loaderState() {
  static auto* state = new LoaderState();  // used until exit, from any thread
  return *state;
}

// The frameworks of the current phone, with the kept answers cleared when it changed.
std::shared_ptr<SystemFrameworks> currentFrameworksLocked(LoaderState& state) {
  auto frameworks = Platform::systemFrameworks();
  if (state.frameworks.lock() != frameworks) {
    state.frameworks = frameworks;
    state.classes.clear();
    state.bundles.clear();
  }
  return frameworks;
}

}  // namespace

bool TKSDKFrameworkLoader::loadClass(std::string_view framework, std::string_view className) {
  LoaderState& state = loaderState();
  // Held across the lookup, so concurrent first callers wait for the one lookup and its log
  // line instead of repeating them.
  std::lock_guard lock(state.mutex);
  const auto frameworks = currentFrameworksLocked(state);
  std::string key(framework);
  key.push_back('/');
  key.append(className);
  if (auto it = state.classes.find(key); it != state.classes.end()) return it->second;

  const std::string path = SystemFrameworks::binaryPath(framework);
  const bool opened = frameworks->open(path);
  if (opened) {
    tklog("Dynamically loaded library: %@", framework);
  } else {
    tklog("Failed to load library: %@", framework);
  }
  std::string symbol = "OBJC_CLASS_$_";
  symbol.append(className);
  const bool found = opened && frameworks->hasSymbol(path, symbol);
  state.classes.emplace(std::move(key), found);
  return found;
}

bool TKSDKFrameworkLoader::loadBundle(std::string_view framework) {
  LoaderState& state = loaderState();
  std::lock_guard lock(state.mutex);
  const auto frameworks = currentFrameworksLocked(state);
  if (auto it = state.bundles.find(framework); it != state.bundles.end()) return it->second;
  const bool loaded = frameworks->directoryExists(SystemFrameworks::directoryPath(framework)) &&
                      frameworks->open(SystemFrameworks::binaryPath(framework));
  state.bundles.emplace(std::string(framework), loaded);
  return loaded;
}

}  // namespace trakelle
