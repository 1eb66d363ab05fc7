#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

struct ContainerRoots {
  std::string app;     // the app's own container: Library/, tmp/ below it
  std::string device;  // outlives the app (the keychain lives here)
  std::string groups;  // holds one directory per app group
};

// The app's sandbox directories. Each accessor creates its directory (mode 0700) when
// missing and returns the path either way; a creation failure shows when the caller
// writes there.
class Container {
 public:
  // Roots from the environment, looked up on first use: TRAKELLE_CONTAINER_ROOT,
  // TRAKELLE_DEVICE_ROOT and TRAKELLE_APP_GROUP_ROOT when set, otherwise below
  // $XDG_DATA_HOME/trakelle (~/.local/share/trakelle): containers/<bundle identifier>,
  // device and groups.
  Container();
  explicit Container(ContainerRoots roots);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  static ContainerRoots defaultRoots();

  const ContainerRoots& roots() const;

  std::string containerDirectory() const;           // <app>
  std::string libraryDirectory() const;             // <app>/Library
  std::string cachesDirectory() const;              // <app>/Library/Caches
  std::string cachesDirectoryPath() const;          // the same, not created when missing
  std::string applicationSupportDirectory() const;  // <app>/Library/Application Support
  std::string temporaryDirectory() const;           // <app>/tmp
  std::string deviceDirectory() const;              // <device>

  // <groups>/<groupId>. Nothing for an id that could name another place: empty,
  // absolute, holding "/", or "." / "..".
  std::optional<std::string> appGroupDirectory(std::string_view groupId) const;

  static bool isValidGroupIdentifier(std::string_view groupId);

 private:
  std::string ensure(std::string path) const;

  mutable std::once_flag rootsOnce_;
  mutable ContainerRoots roots_;
};

}  // namespace trakelle
