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

// What a game whose Info.plist does not name it is told: how to point the client at the
// game's own Info.plist and what that must hold. Without an identifier every such game
// shares one container, so a second game would inherit the first one's installation.
std::string identityHint(bool identified) {
  std::string keys;
  constexpr std::size_t count = std::size(Bundle::kIdentityKeys);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) keys += i + 1 == count ? " and " : ", ";
    keys += Bundle::kIdentityKeys[i];
  }
  std::string hint = " Set TRAKELLE_BUNDLE_PATH to a folder whose Info.plist holds " + keys + ".";
  if (!identified) {
    hint += " Until then the game has no identity and its state is kept under the shared name " +
            std::string(Bundle::kUnknownIdentifier) + ".";
  }
  return hint + " See \"Your game's identity\" in docs/embedding.md.";
}

Value::Dictionary readInfoDictionary(const std::string& bundlePath, bool isMain) {
  const std::string path = FileSystem::join(bundlePath, "Info.plist");
  const std::string hint = isMain ? identityHint(false) : std::string();
  std::error_code ec;
  const auto bytes = FileSystem::readFile(path, &ec);
  if (!bytes) {
    logError("Cannot read " + path + ": " + ec.message() + "." + hint);
    return {};
  }
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) {
    logError("Cannot parse " + path + ": " + parsed.error()->message + "." + hint);
    return {};
  }
  auto* dictionary = parsed.value()->getIf<Value::Dictionary>();
  if (dictionary == nullptr) {
    logError(path + " is not a dictionary." + hint);
    return {};
  }
  if (isMain) {
    std::string missing;
    bool identified = true;
    for (const auto key : Bundle::kIdentityKeys) {
      const auto found = dictionary->find(key);
      const auto* text = found != dictionary->end() ? found->second.getIf<std::string>() : nullptr;
      if (text != nullptr && !text->empty()) continue;
      missing += (missing.empty() ? "" : ", ") + std::string(key);
      if (key == Bundle::kIdentityKeys[0]) identified = false;
    }
    if (!missing.empty()) logError(path + " lacks " + missing + "." + identityHint(identified));
  }
  return std::move(*dictionary);
}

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
  std::call_once(bundle->infoOnce_, [&] { bundle->info_ = std::move(info); });
  return bundle;
}

std::shared_ptr<Bundle> Bundle::defaultMainBundle() {
  std::shared_ptr<Bundle> bundle;
  if (const char* configured = std::getenv("TRAKELLE_BUNDLE_PATH"); configured != nullptr && *configured != '\0') {
    bundle = std::make_shared<Bundle>(configured);
  } else {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    bundle = std::make_shared<Bundle>(ec ? std::string(".") : executable.parent_path().string());
  }
  bundle->isMain_ = true;
  return bundle;
}

const Value::Dictionary& Bundle::infoDictionary() const {
  std::call_once(infoOnce_, [this] { info_ = readInfoDictionary(path_, isMain_); });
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
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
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
  if (!slot) slot = Bundle::defaultMainBundle();
  return slot;
}

void Platform::setMainBundle(std::shared_ptr<Bundle> bundle) {
  std::lock_guard lock(gMainBundleMutex);
  mainBundleSlot() = std::move(bundle);
}

}  // namespace trakelle
