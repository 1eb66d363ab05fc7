#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"

namespace trakelle {

// A directory holding an Info.plist and, for a loadable bundle such as the engine
// framework, a shared library. The main bundle is the running program's own.
class Bundle {
 public:
  // Nothing when the path is not a directory.
  static std::shared_ptr<Bundle> withPath(const std::string& path);
  // A bundle whose Info.plist is given instead of read: for hosts and tests that have no
  // bundle directory on disk.
  static std::shared_ptr<Bundle> withInfoDictionary(const std::string& path, Value::Dictionary info);
  // The running program's bundle: TRAKELLE_BUNDLE_PATH when set, else the directory of
  // the executable. Its Info.plist gives the game its identity, so one that cannot be read,
  // or lacks one of kIdentityKeys, is reported with what to do about it.
  static std::shared_ptr<Bundle> defaultMainBundle();

  // The keys a game's own Info.plist needs: without them it is told apart from no other.
  static constexpr std::string_view kIdentityKeys[] = {"CFBundleIdentifier", "CFBundleVersion",
                                                       "CFBundleShortVersionString"};
  // Stands in for the identifier of a bundle without a usable one wherever a name must be
  // made of it (the container, the stores): every such game shares it.
  static constexpr std::string_view kUnknownIdentifier = "unknown.bundle";
  // The longest store named after the game, "group.<identifier>.trakelle.remotecontrol",
  // must still be a suite name (at most 200 bytes).
  static constexpr std::size_t kLongestUsableIdentifier =
      200 - std::string_view("group..trakelle.remotecontrol").size();
  // Whether an identifier can name the game's container and stores: one directory name,
  // valid UTF-8, short enough for every name made of it.
  static bool isUsableIdentifier(std::string_view identifier);
  // The name a container and stores are made of for this identifier: itself when usable,
  // else kUnknownIdentifier.
  static std::string storageIdentifierFor(const std::optional<std::string>& identifier);

  explicit Bundle(std::string path);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Absolute, without a trailing separator.
  const std::string& bundlePath() const { return path_; }

  // Read on first use and kept. A missing or unreadable Info.plist reads as empty (and is
  // reported once to the system log).
  const Value::Dictionary& infoDictionary() const;
  std::optional<Value> objectForInfoDictionaryKey(std::string_view key) const;
  std::optional<std::string> bundleIdentifier() const;
  // The name the game's container and stores are made of: its identifier when usable,
  // else kUnknownIdentifier (and the main bundle has said why).
  std::string storageIdentifier() const;
  std::optional<std::string> principalClassName() const;

  // The bundle's shared library: "CFBundleExecutable" inside the bundle, else the bundle
  // directory's name without its extension.
  std::string executablePath() const;
  // True once this bundle's library is in the process, whoever loaded it.
  bool isLoaded() const;
  // Loads the library (RTLD_NOW | RTLD_LOCAL). It then stays for the life of the process,
  // since code from it may run until exit. On failure loadError() tells why.
  bool load();
  std::string loadError() const;
  // The address of a symbol of the loaded library, nullptr when absent or not loaded.
  void* symbol(const std::string& name) const;

 private:
  std::string path_;
  bool isMain_ = false;
  bool isConfigured_ = false;  // the main bundle TRAKELLE_BUNDLE_PATH names

  mutable std::once_flag infoOnce_;
  mutable Value::Dictionary info_;

  mutable std::mutex loadMutex_;
  mutable void* handle_ = nullptr;
  std::string loadError_;
};

}  // namespace trakelle
