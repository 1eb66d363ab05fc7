/*
 * Simulates the system's framework directory and image loader from a table of frameworks and their
 * classes, each with the version it arrived in. A query reduces a path to a framework name, looks
 * the name up and compares versions with the running system at that moment. open() marks the image
 * as opened and registers its visible classes in the runtime, and hasSymbol() answers only for
 * images so marked. One mutex guards both the table and the opened names; the process-wide
 * instance sits in a slot with a mutex of its own.
 */
#include "platform/device/SystemFrameworks.h"

#include <memory>
#include <mutex>

#include "platform/base/Platform.h"
#include "platform/app/Runtime.h"

namespace trakelle {
namespace {

constexpr std::string_view kClassSymbolPrefix = "OBJC_CLASS_$_";
constexpr std::string_view kFrameworkSuffix = ".framework";

// Runs while the calling method holds mutex_, which is not recursive, so the device must not call
// back into the same SystemFrameworks.
bool runningAtLeast(const OperatingSystemVersion& version) {
  return Platform::device()->isOperatingSystemAtLeastVersion(version);
}

}  // namespace

SystemFrameworks::SystemFrameworks() {
  install("AdSupport", {6, 0, 0}, {{"ASIdentifierManager", {6, 0, 0}}});
  install("AppTrackingTransparency", {14, 0, 0}, {{"ATTrackingManager", {14, 0, 0}}});
  install("AdServices", {14, 3, 0}, {{"AAAttribution", {14, 3, 0}}});
  // The two versions differ: on a 10.0 system the framework is present and opens, but its class is
  // not registered until 11.3.
  install("StoreKit", {3, 0, 0}, {{"SKAdNetwork", {11, 3, 0}}});
  install("AdAttributionKit", {17, 4, 0}, {{"Postback", {17, 4, 0}}});
}

std::string SystemFrameworks::directoryPath(std::string_view framework) {
  std::string path(kDirectory);
  path.push_back('/');
  path.append(framework).append(kFrameworkSuffix);
  return path;
}

std::string SystemFrameworks::binaryPath(std::string_view framework) {
  std::string path = directoryPath(framework);
  path.push_back('/');
  path.append(framework);
  return path;
}

void SystemFrameworks::install(std::string framework, OperatingSystemVersion introduced,
                               std::map<std::string, OperatingSystemVersion, std::less<>> classes) {
  std::lock_guard lock(mutex_);
  // A replaced framework has to be opened again before hasSymbol() finds anything in it. This
  // comes first because the next line moves the name away. Classes that an earlier open()
  // registered are not withdrawn from the runtime here.
  opened_.erase(framework);
  frameworks_[std::move(framework)] = Framework{introduced, std::move(classes)};
}

void SystemFrameworks::remove(std::string_view framework) {
  std::lock_guard lock(mutex_);
  if (auto it = frameworks_.find(framework); it != frameworks_.end()) frameworks_.erase(it);
  if (auto it = opened_.find(framework); it != opened_.end()) opened_.erase(it);
}

// Unknown names are ignored. The image stays marked as opened, so hasSymbol() stops finding the
// class at once, while a registration already made in the runtime is left alone.
void SystemFrameworks::removeClass(std::string_view framework, std::string_view className) {
  std::lock_guard lock(mutex_);
  auto it = frameworks_.find(framework);
  if (it == frameworks_.end()) return;
  if (auto found = it->second.classes.find(className); found != it->second.classes.end()) {
    it->second.classes.erase(found);
  }
}

// The pointer leads into frameworks_, so it may be used only while the caller still holds mutex_.
const SystemFrameworks::Framework* SystemFrameworks::presentFrameworkLocked(std::string_view framework) const {
  auto it = frameworks_.find(framework);
  if (it == frameworks_.end() || !runningAtLeast(it->second.introduced)) return nullptr;
  return &it->second;
}

// "/System/Library/Frameworks/NAME.framework/NAME" -> "NAME"; anything else -> "".
std::string_view SystemFrameworks::frameworkNameOfBinary(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view name = path.substr(slash + 1);
  // File and directory must carry the same name:
  // "/System/Library/Frameworks/StoreKit.framework/AdSupport" yields "AdSupport" against
  // "StoreKit" and is refused. The result is a view into the caller's path, not a copy.
  if (name.empty() || frameworkNameOfDirectory(path.substr(0, slash)) != name) return {};
  return name;
}

// "/System/Library/Frameworks/NAME.framework" -> "NAME"; anything else -> "".
std::string_view SystemFrameworks::frameworkNameOfDirectory(std::string_view path) {
  if (!path.starts_with(kDirectory)) return {};
  path.remove_prefix(kDirectory.size());
  // Requiring the slash keeps a sibling such as "/System/Library/FrameworksOld" from passing as
  // the prefix. Since the suffix begins with a dot, the slash and the suffix cannot overlap, so
  // both removals below stay in range.
  if (!path.starts_with('/') || !path.ends_with(kFrameworkSuffix)) return {};
  path.remove_prefix(1);
  path.remove_suffix(kFrameworkSuffix.size());
  // "/.framework" leaves an empty name, and a remaining slash means a nested path; neither names a
  // framework.
  if (path.empty() || path.find('/') != std::string_view::npos) return {};
  return path;
}

bool SystemFrameworks::directoryExists(std::string_view path) const {
  const std::string_view name = frameworkNameOfDirectory(path);
  if (name.empty()) return false;
  std::lock_guard lock(mutex_);
  return presentFrameworkLocked(name) != nullptr;
}

bool SystemFrameworks::open(std::string_view path) {
  const std::string_view name = frameworkNameOfBinary(path);
  if (name.empty()) return false;
  std::vector<std::string> visible;
  {
    std::lock_guard lock(mutex_);
    const Framework* framework = presentFrameworkLocked(name);
    if (framework == nullptr) return false;
    // Opening twice keeps one mark but registers the visible classes again, which picks up any
    // that a newer system version has since made available.
    opened_.emplace(name);
    for (const auto& [className, introduced] : framework->classes) {
      if (runningAtLeast(introduced)) visible.push_back(className);
    }
  }
  // Outside our lock: the registry has its own, and its users may call back here.
  Runtime& runtime = Platform::runtime();
  for (auto& className : visible) runtime.registerClass(std::move(className));
  return true;
}

bool SystemFrameworks::hasSymbol(std::string_view path, std::string_view symbol) const {
  if (!symbol.starts_with(kClassSymbolPrefix)) return false;
  const std::string_view className = symbol.substr(kClassSymbolPrefix.size());
  const std::string_view name = frameworkNameOfBinary(path);
  std::lock_guard lock(mutex_);
  if (name.empty() || !opened_.contains(name)) return false;
  // Being opened is not enough: presence and class version are checked again, so a device switched
  // to an older system loses the symbol.
  const Framework* framework = presentFrameworkLocked(name);
  if (framework == nullptr) return false;
  auto it = framework->classes.find(className);
  return it != framework->classes.end() && runningAtLeast(it->second);
}

// Reports the mark alone, without a version check, so it can stay true where hasSymbol() finds
// nothing.
bool SystemFrameworks::isOpen(std::string_view path) const {
  const std::string_view name = frameworkNameOfBinary(path);
  std::lock_guard lock(mutex_);
  return !name.empty() && opened_.contains(name);
}

bool SystemFrameworks::classExists(std::string_view className) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, framework] : frameworks_) {
    // Both versions must be reached: a class listed at 6.0 inside a framework from 14.0 does not
    // exist on 13.0.
    if (!runningAtLeast(framework.introduced)) continue;
    auto it = framework.classes.find(className);
    if (it != framework.classes.end() && runningAtLeast(it->second)) return true;
  }
  return false;
}

namespace {

struct FrameworksSlot {
  std::mutex mutex;
  std::shared_ptr<SystemFrameworks> current;
};

FrameworksSlot& frameworksSlot() {
  static auto* slot = new FrameworksSlot();  // used until exit, from any thread
  return *slot;
}

}  // namespace

std::shared_ptr<SystemFrameworks> Platform::systemFrameworks() {
  FrameworksSlot& slot = frameworksSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<SystemFrameworks>();
  return slot.current;
}

// Callers that already hold the earlier instance keep using it. Passing null empties the slot, and
// the next systemFrameworks() call builds a default one.
void Platform::setSystemFrameworks(std::shared_ptr<SystemFrameworks> frameworks) {
  FrameworksSlot& slot = frameworksSlot();
  std::unique_lock lock(slot.mutex);
  slot.current.swap(frameworks);
  lock.unlock();  // the replaced one is released outside the lock
}

}  // namespace trakelle
