#include "platform/storage/Container.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/app/Bundle.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"

namespace trakelle {

namespace {

// An empty variable counts as unset, so a returned string has at least one character; dataHome()
// relies on that when it calls front().
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string homeDirectory() {
  if (auto home = environment("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r answers 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into buffer and is copied into the returned string before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/tmp";
}

std::string dataHome() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
  if (auto configured = environment("XDG_DATA_HOME"); configured && configured->front() == '/') return *configured;
  return FileSystem::join(homeDirectory(), ".local/share");
}

}  // namespace

Container::Container() = default;

Container::Container(ContainerRoots roots) {
  // Uses up the once-flag, so roots() never replaces these roots with defaultRoots().
  std::call_once(rootsOnce_, [&] { roots_ = std::move(roots); });
}

bool Container::isValidGroupIdentifier(std::string_view groupId) {
  // The name has to stay a single path component: "a..b" passes, ".." and "a/b" do not. An
  // embedded NUL is refused because a C path call would stop there.
  return !groupId.empty() && groupId != "." && groupId != ".." && groupId.find('/') == std::string_view::npos &&
         groupId.find('\0') == std::string_view::npos;
}

ContainerRoots Container::defaultRoots() {
  const std::string trakelleData = FileSystem::join(dataHome(), "trakelle");
  ContainerRoots roots;
  if (auto app = environment("TRAKELLE_CONTAINER_ROOT")) {
    roots.app = *app;
  } else {
    // The identifier becomes a directory name, so it must not be able to leave the parent.
    roots.app =
        FileSystem::join(FileSystem::join(trakelleData, "containers"), Platform::mainBundle()->storageIdentifier());
  }
  roots.device = environment("TRAKELLE_DEVICE_ROOT").value_or(FileSystem::join(trakelleData, "device"));
  roots.groups = environment("TRAKELLE_APP_GROUP_ROOT").value_or(FileSystem::join(trakelleData, "groups"));
  return roots;
}

const ContainerRoots& Container::roots() const {
  // The environment is read once per instance; a variable changed after this has no effect on it.
  std::call_once(rootsOnce_, [this] { roots_ = defaultRoots(); });
  return roots_;
}

std::string Container::ensure(std::string path) const {
  FileSystem::createDirectories(path, 0700);
  return path;
}

std::string Container::containerDirectory() const { return ensure(roots().app); }

std::string Container::libraryDirectory() const { return ensure(FileSystem::join(roots().app, "Library")); }

std::string Container::cachesDirectory() const { return ensure(cachesDirectoryPath()); }

std::string Container::cachesDirectoryPath() const { return FileSystem::join(roots().app, "Library/Caches"); }

std::string Container::applicationSupportDirectory() const {
  return ensure(FileSystem::join(roots().app, "Library/Application Support"));
}

std::string Container::temporaryDirectory() const { return ensure(FileSystem::join(roots().app, "tmp")); }

std::string Container::deviceDirectory() const { return ensure(roots().device); }

std::optional<std::string> Container::appGroupDirectory(std::string_view groupId) const {
  if (!isValidGroupIdentifier(groupId)) return std::nullopt;
  return ensure(FileSystem::join(roots().groups, groupId));
}

namespace {
std::mutex gContainerMutex;
std::shared_ptr<Container>& containerSlot() {
  static auto* slot = new std::shared_ptr<Container>();  // immortal: read during exit too
  return *slot;
}
}  // namespace

std::shared_ptr<Container> Platform::container() {
  std::lock_guard lock(gContainerMutex);
  auto& slot = containerSlot();
  if (!slot) slot = std::make_shared<Container>();
  return slot;
}

void Platform::setContainer(std::shared_ptr<Container> container) {
  std::lock_guard lock(gContainerMutex);
  // A null container empties the slot, so the next container() call builds one with default roots.
  containerSlot() = std::move(container);
}

}  // namespace trakelle
