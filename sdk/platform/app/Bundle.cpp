#include "platform/app/Bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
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

// What a game whose Info.plist does not name it is told: how to point the client at the
// game's own Info.plist and what that must hold. Without an identifier every such game
// shares one container, so a second game would inherit the first one's installation.
// A game that already points TRAKELLE_BUNDLE_PATH at its folder is told to mend that file,
// not to set what it has set.
std::string identityHint(bool identified, bool configured) {
  std::string keys;
  constexpr std::size_t count = std::size(Bundle::kIdentityKeys);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) keys += i + 1 == count ? " and " : ", ";
    keys += Bundle::kIdentityKeys[i];
  }
  std::string hint = configured ? " The Info.plist of the folder TRAKELLE_BUNDLE_PATH names must hold " + keys +
                                      ", each a non-empty string."
                                : " Set TRAKELLE_BUNDLE_PATH to a folder whose Info.plist holds " + keys + ".";
  if (!identified) {
    hint += " Until then the game has no identity and its state is kept under the shared name " +
            std::string(Bundle::kUnknownIdentifier) + ".";
  }
  return hint + " See \"Your game's identity\" in docs/embedding.md.";
}

// How an Info.plist spells the type a key has, for a line its author reads.
std::string_view propertyListTypeName(const Value& value) {
  switch (value.type()) {
    case Value::Type::Bool: return "<true/> or <false/>";
    case Value::Type::Int64:
    case Value::Type::UInt64: return "<integer>";
    case Value::Type::Double: return "<real>";
    case Value::Type::Data: return "<data>";
    case Value::Type::Date: return "<date>";
    case Value::Type::Array: return "<array>";
    case Value::Type::Dictionary: return "<dict>";
    case Value::Type::String: return "<string>";
    case Value::Type::Null: break;
  }
  return "no value";
}

// An identifier from a file is outside input on its way into a log line: printable and short.
std::string printable(std::string_view text) { return printableExcerpt(text, 80); }

// What the game's identity lacks, in the words of the file it comes from; empty when it is
// whole. Sets identified to whether the game has an identifier its files can be named after.
std::string identityProblems(const Value::Dictionary& info, bool& identified) {
  std::string missing;
  std::string mistyped;
  std::string unusable;
  identified = true;
  for (const auto key : Bundle::kIdentityKeys) {
    const bool isIdentifier = key == Bundle::kIdentityKeys[0];
    const auto found = info.find(key);
    const auto* text = found != info.end() ? found->second.getIf<std::string>() : nullptr;
    if (text != nullptr && !text->empty()) {
      if (isIdentifier && !Bundle::isUsableIdentifier(*text)) {
        identified = false;
        unusable = "has " + std::string(key) + " \"" + printable(*text) +
                   "\", which cannot name the game's files (it needs 1 to " +
                   std::to_string(Bundle::kLongestUsableIdentifier) +
                   " bytes of UTF-8, no \"/\", and not \".\" or \"..\")";
      }
      continue;
    }
    if (isIdentifier) identified = false;
    if (found != info.end() && text == nullptr) {
      mistyped +=
          (mistyped.empty() ? "" : ", ") + std::string(key) + " as " + std::string(propertyListTypeName(found->second));
    } else {
      missing += (missing.empty() ? "" : ", ") + std::string(key);
    }
  }
  std::string problems;
  const auto add = [&problems](const std::string& part) {
    if (!part.empty()) problems += (problems.empty() ? "" : "; ") + part;
  };
  add(missing.empty() ? "" : "lacks " + missing);
  add(mistyped.empty() ? "" : "has " + mistyped + " where a <string> is needed");
  add(unusable);
  return problems;
}

Value::Dictionary readInfoDictionary(const std::string& bundlePath, bool isMain, bool configured) {
  const std::string path = FileSystem::join(bundlePath, "Info.plist");
  const std::string hint = isMain ? identityHint(false, configured) : std::string();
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
    bool identified = true;
    const std::string problems = identityProblems(*dictionary, identified);
    if (!problems.empty()) logError(path + " " + problems + "." + identityHint(identified, configured));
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
  std::shared_ptr<Bundle> bundle;
  if (const char* configured = std::getenv("TRAKELLE_BUNDLE_PATH"); configured != nullptr && *configured != '\0') {
    bundle = std::make_shared<Bundle>(configured);
    bundle->isConfigured_ = true;
  } else {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    bundle = std::make_shared<Bundle>(ec ? std::string(".") : executable.parent_path().string());
  }
  bundle->isMain_ = true;
  return bundle;
}

const Value::Dictionary& Bundle::infoDictionary() const {
  std::call_once(infoOnce_, [this] { info_ = readInfoDictionary(path_, isMain_, isConfigured_); });
  return info_;
}

std::optional<Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto& info = infoDictionary();
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const { return stringForKey(*this, "CFBundleIdentifier"); }

bool Bundle::isUsableIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= kLongestUsableIdentifier && identifier != "." &&
         identifier != ".." && identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos && isValidUtf8(identifier);
}

std::string Bundle::storageIdentifierFor(const std::optional<std::string>& identifier) {
  return identifier && isUsableIdentifier(*identifier) ? *identifier : std::string(kUnknownIdentifier);
}

std::string Bundle::storageIdentifier() const { return storageIdentifierFor(bundleIdentifier()); }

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
