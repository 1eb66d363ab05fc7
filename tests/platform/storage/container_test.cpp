/*
 * Checks where a Container puts an app's directories and how its roots are chosen, using real
 * directories and the real process environment. The path tests pass explicit roots inside a
 * temporary directory and then inspect the disk. The default-root tests steer the choice through
 * ScopedEnv guards, which must stay alive while the roots are read. The main bundle is shared
 * process state as well, so the test that installs one clears it again. The last test swaps the
 * platform's current container for a scoped one and expects the earlier one back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/app/Bundle.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which the destructor restores differently from a variable
  // set to "".
  std::optional<std::string> old_;
};

TEST(ContainerTest, DirectoriesLieBelowTheExplicitRootsAndArePrivate) {
  TempDir dir;
  const Container container({dir.join("app"), dir.join("device"), dir.join("groups")});
  // The accessors run while this table is filled, so they have all been called before the first
  // stat.
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {container.containerDirectory(), dir.join("app")},
      {container.libraryDirectory(), dir.join("app/Library")},
      {container.cachesDirectory(), dir.join("app/Library/Caches")},
      {container.applicationSupportDirectory(), dir.join("app/Library/Application Support")},
      {container.temporaryDirectory(), dir.join("app/tmp")},
      {container.deviceDirectory(), dir.join("device")},
      {container.appGroupDirectory("group.com.example.shared").value_or(""),
       dir.join("groups/group.com.example.shared")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
    struct stat info {};
    ASSERT_EQ(::stat(c.expected.c_str(), &info), 0) << c.expected;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u) << c.expected;
  }
}

TEST(ContainerTest, GroupIdentifiersCannotChooseAnotherPlace) {
  TempDir dir;
  const Container container({dir.join("app"), dir.join("device"), dir.join("groups")});
  for (const char* id : {"", ".", "..", "/etc", "a/b", "../escape", "group/.."}) {
    EXPECT_EQ(container.appGroupDirectory(id), std::nullopt) << id;
  }
  // The explicit length keeps the NUL inside the view; as a plain C string the identifier would
  // end after "a".
  EXPECT_EQ(container.appGroupDirectory(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_TRUE(container.appGroupDirectory("..group"));
  // A name that merely starts with dots is accepted, and the listing shows that the refused
  // identifiers created nothing here.
  EXPECT_EQ(FileSystem::listDirectory(dir.join("groups")), std::vector<std::string>{"..group"});
}

TEST(ContainerTest, RootsComeFromTheEnvironmentWhenSet) {
  ScopedEnv app("TRAKELLE_CONTAINER_ROOT", "/roots/app");
  ScopedEnv device("TRAKELLE_DEVICE_ROOT", "/roots/device");
  ScopedEnv groups("TRAKELLE_APP_GROUP_ROOT", "/roots/groups");
  const auto roots = Container::defaultRoots();
  EXPECT_EQ(roots.app, "/roots/app");
  EXPECT_EQ(roots.device, "/roots/device");
  EXPECT_EQ(roots.groups, "/roots/groups");
  EXPECT_EQ(Container().roots().app, "/roots/app");
}

TEST(ContainerTest, DefaultRootsFollowTheDataHomeAndTheBundleIdentifier) {
  ScopedEnv app("TRAKELLE_CONTAINER_ROOT", std::nullopt);
  ScopedEnv device("TRAKELLE_DEVICE_ROOT", std::nullopt);
  ScopedEnv groups("TRAKELLE_APP_GROUP_ROOT", std::nullopt);
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv data("XDG_DATA_HOME", "/data");

  Platform::setMainBundle(Bundle::withInfoDictionary("/bundle", {{"CFBundleIdentifier", "com.example.game"}}));
  auto roots = Container::defaultRoots();
  EXPECT_EQ(roots.app, "/data/trakelle/containers/com.example.game");
  EXPECT_EQ(roots.device, "/data/trakelle/device");
  EXPECT_EQ(roots.groups, "/data/trakelle/groups");

  // Without a usable identifier, and with no (or a relative) data home.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    // Hides the outer "/data" for one round; a null entry unsets the variable. The guard ends with
    // the iteration, so "/data" is in force again after the loop.
    ScopedEnv noData("XDG_DATA_HOME", xdg != nullptr ? std::optional<std::string>(xdg) : std::nullopt);
    // Used as a path component, this identifier would climb out of the containers directory, so
    // the fallback name is expected instead.
    Platform::setMainBundle(Bundle::withInfoDictionary("/bundle", {{"CFBundleIdentifier", "../evil"}}));
    roots = Container::defaultRoots();
    EXPECT_EQ(roots.app, "/home/tester/.local/share/trakelle/containers/unknown.bundle");
    EXPECT_EQ(roots.device, "/home/tester/.local/share/trakelle/device");
  }
  Platform::setMainBundle(Bundle::withInfoDictionary("/bundle", {}));
  EXPECT_EQ(Container::defaultRoots().app, "/data/trakelle/containers/unknown.bundle");
  Platform::setMainBundle(nullptr);
}

TEST(ContainerTest, ScopedTempContainerInstallsAndRestores) {
  const auto before = Platform::container();
  {
    ScopedTempContainer scoped;
    EXPECT_EQ(Platform::container(), scoped.container());
    EXPECT_EQ(Platform::container()->cachesDirectory(), scoped.directory().join("app/Library/Caches"));
  }
  EXPECT_EQ(Platform::container(), before);
}

}  // namespace
}  // namespace trakelle
