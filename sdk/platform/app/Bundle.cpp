/*
 * Locates a bundle directory, reads its Info.plist on first need and opens its shared library
 * through dlopen. The constructor only fixes the path. Dictionary lookups go through
 * infoDictionary(), which fills info_ once, and executablePath() builds on them to find the
 * library for load() and isLoaded(). loadMutex_ guards the library handle and the last error,
 * while a separate file-level mutex guards the process's main bundle slot.
 */
#include "platform/app/Bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

namespace {

constexpr std::string_view kLogSubsystem = "com.trakelle.platform";
constexpr std::string_view kLogCategory = "Bundle";

// Prefixes the working directory to a relative path; if that directory cannot be read, the path
// stays relative. Trailing slashes are then dropped, so "/opt/app//" becomes "/opt/app", while "/"
// is kept by the length check.
std::string absolutePath(const std::string& path) {
  std::string absolute;
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) absolute = cwd.string();
  }
  absolute = absolute.empty() ? path : FileSystem::join(absolute, path);
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

void logError(const std::string& line) {
  if (auto log = Platform::systemLog()) log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Error, line);
}

// Each failure (unreadable file, parse error, a root that is not a dictionary) is logged and gives
// an empty dictionary, so callers see missing keys rather than an error.
Value::Dictionary readInfoDictionary(const std::string& bundlePath) {
  const std::string path = FileSystem::join(bundlePath, "Info.plist");
  std::error_code ec;
  const auto bytes = FileSystem::readFile(path, &ec);
  if (!bytes) {
    logError("Cannot read " + path + ": " + ec.message());
    return {};
  }
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) {
    logError("Cannot parse " + path + ": " + parsed.error()->message);
    return {};
  }
  auto* dictionary = parsed.value()->getIf<Value::Dictionary>();
  if (dictionary == nullptr) {
    logError(path + " is not a dictionary");
    return {};
  }
  return std::move(*dictionary);
}

// A key holding something other than a string counts as absent.
std::optional<std::string> stringForKey(const Bundle& bundle, std::string_view key) {
  const auto& info = bundle.infoDictionary();
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (const auto* s = it->second.getIf<std::string>()) return *s;
  return std::nullopt;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(absolutePath(path)) {}

std::shared_ptr<Bundle> Bundle::withPath(const std::string& path) {
  if (path.empty() || !FileSystem::isDirectory(path)) return nullptr;
  return std::make_shared<Bundle>(path);
}

std::shared_ptr<Bundle> Bundle::withInfoDictionary(const std::string& path, Value::Dictionary info) {
  auto bundle = std::make_shared<Bundle>(path);
  // Using up infoOnce_ here is what keeps infoDictionary() from later reading the disk and
  // replacing the given values.
  std::call_once(bundle->infoOnce_, [&] { bundle->info_ = std::move(info); });
  return bundle;
}

std::shared_ptr<Bundle> Bundle::defaultMainBundle() {
  // An empty variable counts as unset. Unlike withPath(), the configured path is not checked to be
  // a directory.
  if (const char* configured = std::getenv("TRAKELLE_BUNDLE_PATH"); configured != nullptr && *configured != '\0') {
    return std::make_shared<Bundle>(configured);
  }
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::make_shared<Bundle>(".");
  return std::make_shared<Bundle>(executable.parent_path().string());
}

const Value::Dictionary& Bundle::infoDictionary() const {
  // Concurrent first callers wait for a single read. After that info_ is not written again, so the
  // returned reference can be read without a lock for as long as the bundle lives.
  std::call_once(infoOnce_, [this] { info_ = readInfoDictionary(path_); });
  return info_;
}

std::optional<Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto& info = infoDictionary();
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const { return stringForKey(*this, "CFBundleIdentifier"); }

std::optional<std::string> Bundle::principalClassName() const { return stringForKey(*this, "NSPrincipalClass"); }

std::string Bundle::executablePath() const {
  auto name = stringForKey(*this, "CFBundleExecutable");
  if (!name || name->empty()) {
    // Falls back to the directory name: "/opt/Engine.framework" gives "Engine". Only the last
    // extension goes, so "a.b.framework" gives "a.b", and a leading dot is not taken for an
    // extension, so ".engine" stays whole. A path without a slash is used as it is.
    const auto slash = path_.find_last_of('/');
    std::string directoryName = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    const auto dot = directoryName.find_last_of('.');
    if (dot != std::string::npos && dot > 0) directoryName.erase(dot);
    name = std::move(directoryName);
  }
  return FileSystem::join(path_, *name);
}

bool Bundle::isLoaded() const {
  std::lock_guard lock(loadMutex_);
  // RTLD_NOLOAD gives a handle only if the library is already in the process and does not load it
  // otherwise. Keeping that handle also lets symbol() work without a call to load().
  if (handle_ == nullptr) {
    // Loaded by someone else (linked in, or another Bundle object): adopt that image.
    handle_ = ::dlopen(executablePath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  }
  return handle_ != nullptr;
}

bool Bundle::load() {
  std::lock_guard lock(loadMutex_);
  if (handle_ != nullptr) return true;
  const std::string path = executablePath();
  // The library's static initialisers run inside this call while loadMutex_ is held, so they must
  // not use this bundle's load(), isLoaded(), loadError() or symbol().
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Read once and kept, because dlerror() clears the message it returns. A failed load leaves
    // handle_ null, so load() can be tried again.
    const char* reason = ::dlerror();
    loadError_ = reason != nullptr ? reason : "cannot load " + path;
    return false;
  }
  loadError_.clear();
  return true;
}

std::string Bundle::loadError() const {
  std::lock_guard lock(loadMutex_);
  return loadError_;
}

void* Bundle::symbol(const std::string& name) const {
  std::lock_guard lock(loadMutex_);
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

namespace {
std::mutex gMainBundleMutex;
std::shared_ptr<Bundle>& mainBundleSlot() {
  static auto* slot = new std::shared_ptr<Bundle>();  // immortal: read during exit too
  return *slot;
}
}  // namespace

std::shared_ptr<Bundle> Platform::mainBundle() {
  std::lock_guard lock(gMainBundleMutex);
  auto& slot = mainBundleSlot();
  // Created under the lock so that simultaneous first callers share one bundle. Setting a null
  // main bundle empties the slot, and the next call builds the default again.
  if (!slot) slot = Bundle::defaultMainBundle();
  return slot;
}

void Platform::setMainBundle(std::shared_ptr<Bundle> bundle) {
  std::lock_guard lock(gMainBundleMutex);
  mainBundleSlot() = std::move(bundle);
}

}  // namespace trakelle
