/*
 * Checks what a Device reports from a property list profile, and what it falls back on when the
 * profile is absent, unusable or lacks an entry. Profiles reach the device as a file named by an
 * environment variable, as an explicit path, or as a dictionary handed to withProfile. The two
 * scope guards change process-wide state, the main bundle and an environment variable, and put it
 * back on leaving a block. The integrity tests cover debugger detection and the check for a
 * modified device, using a forked child and a preload setting.
 */
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/app/Bundle.h"
#include "platform/storage/Container.h"
#include "platform/device/Device.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

class ScopedMainBundle {
 public:
  // The previous bundle is saved in the initializer list, before the body replaces it, so guards
  // may follow one another or nest.
  explicit ScopedMainBundle(std::string identifier) : previous_(Platform::mainBundle()) {
    Platform::setMainBundle(Bundle::withInfoDictionary("/nonexistent/Game.app", {{"CFBundleIdentifier", identifier}}));
  }
  ~ScopedMainBundle() { Platform::setMainBundle(previous_); }

 private:
  std::shared_ptr<Bundle> previous_;
};

// A null value removes the variable for the length of the scope. The name is kept as a bare
// pointer, so it must outlive the guard; string literals do.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the same variable.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // An empty optional means the variable did not exist before, so it is removed again rather
    // than left set to an empty text.
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(DeviceProfileTest, ProfileFileNamedByTheSettingGivesEveryFact) {
  TempDir dir;
  // Whole and fractional numbers are mixed on purpose: width 1640 is an integer and height 2360.5
  // is not, yet both must come back as floats.
  const Value::Dictionary profile{
      {"model", "iPad"},
      {"systemName", "iPadOS"},
      {"systemVersion", "16.1.1"},
      {"identifierForVendor", "00000000-0000-0000-0000-000000000000"},
      {"screenBrightness", 0.25},
      {"nativeScreenSize", Value::Dictionary{{"width", 1640}, {"height", 2360.5}}},
      {"orientation", 4},
      {"machineModel", "iPad13,18"},
      {"proxySettings", Value::Dictionary{{"__SCOPED__", Value::Dictionary{{"utun3", Value::Dictionary{}}}}}},
      {"temporaryDirectoryDate", Value::date(1700000000)},
      {"touches", Value::Array{Value::Dictionary{{"x", 10}, {"y", 20.5}, {"majorRadius", 3}, {"force", 0.5}}}},
      {"jailbroken", true},
  };
  const std::string path = dir.join("profile.plist");
  // The write returns something that is false on success, so ASSERT_FALSE here means the file was
  // written.
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, *toXmlPropertyList(profile).bytes()));

  ScopedEnvironment setting("TRAKELLE_DEVICE_PROFILE", path.c_str());
  // The first device finds the file through the environment variable, the second gets the path
  // directly; both must give the same answers.
  for (const auto& device : {std::make_shared<Device>(), std::make_shared<Device>(path)}) {
    EXPECT_EQ(device->model(), "iPad");
    EXPECT_EQ(device->systemName(), "iPadOS");
    EXPECT_EQ(device->systemVersion(), "16.1.1");
    EXPECT_EQ(device->identifierForVendor(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(device->screenBrightness(), 0.25);
    EXPECT_EQ(device->nativeScreenSize().width, 1640.0f);
    EXPECT_EQ(device->nativeScreenSize().height, 2360.5f);
    EXPECT_EQ(device->orientation(), DeviceOrientation::LandscapeRight);
    EXPECT_EQ(device->machineModel(), "iPad13,18");
    // The utun3 entry is an empty dictionary, so what counts here is that the key is present, not
    // what it holds.
    EXPECT_TRUE(device->proxySettings()["__SCOPED__"].find("utun3"));
    EXPECT_EQ(device->temporaryDirectoryModificationDate(), 1700000000);
    ASSERT_EQ(device->touches().size(), 1u);
    EXPECT_EQ(device->touches()[0].y, 20.5);
    EXPECT_EQ(device->touches()[0].force, 0.5);
    EXPECT_TRUE(device->looksModified(false));
  }
}

// Three ways to fail: no file, text that does not parse, and a valid property list whose root is
// an array instead of a dictionary. Each must leave an empty profile and exactly one log line
// naming the path.
TEST(DeviceProfileTest, UnusableProfileIsLoggedAndEveryFactTakesItsDefault) {
  auto log = RecordingSystemLog::install();
  TempDir dir;
  const std::string notAPlist = dir.join("broken.plist");
  const std::string notADictionary = dir.join("array.plist");
  ASSERT_FALSE(FileSystem::writeFileAtomically(notAPlist, "<plist"));
  ASSERT_FALSE(FileSystem::writeFileAtomically(notADictionary, *toXmlPropertyList(Value::Array{1}).bytes()));
  for (const auto& path : {dir.join("missing.plist"), notAPlist, notADictionary}) {
    log->clear();
    Device device(path);
    EXPECT_TRUE(device.profile().empty());
    EXPECT_EQ(device.systemVersion(), "17.5");
    EXPECT_EQ(log->linesContaining(path).size(), 1u) << path;
  }
}

TEST(DeviceProfileTest, DefaultsComeFromThisMachineOrACurrentIPhone) {
  // Installed before the device is asked anything, so that the temporary directory it dates is the
  // one examined with stat below.
  ScopedTempContainer container;
  const auto device = Device::withProfile({});
  EXPECT_EQ(device->model(), "iPhone");
  EXPECT_EQ(device->systemName(), "iOS");
  EXPECT_EQ(device->systemVersion(), "17.5");
  EXPECT_EQ(device->orientation(), DeviceOrientation::Portrait);
  const double brightness = device->screenBrightness();
  EXPECT_GE(brightness, 0.0);
  EXPECT_LE(brightness, 1.0);
  EXPECT_GT(device->nativeScreenSize().width, 0);

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(device->machineModel(), std::string(names.machine));

  // Every network interface is a scope of the proxy settings; loopback is always there.
  const auto settings = device->proxySettings();
  ASSERT_TRUE(settings.contains("__SCOPED__"));
  EXPECT_TRUE(settings.at("__SCOPED__").find("lo"));

  // The temporary directory's own modification time.
  const auto date = device->temporaryDirectoryModificationDate();
  ASSERT_TRUE(date);
  struct stat info {};
  ASSERT_EQ(::stat(container.container()->temporaryDirectory().c_str(), &info), 0);
  // The cast cuts the date to whole seconds, the unit of st_mtime.
  EXPECT_EQ(static_cast<std::time_t>(*date), info.st_mtime);
}

TEST(DeviceProfileTest, VendorIdentifierIsAStableUppercaseUuidPerApp) {
  // The identifier is expected only on machines that have one of these two files.
  if (!FileSystem::fileExists("/etc/machine-id") && !FileSystem::fileExists("/var/lib/dbus/machine-id")) {
    GTEST_SKIP() << "this machine has no machine id";
  }
  const auto device = Device::withProfile({});
  std::optional<std::string> first;
  {
    ScopedMainBundle bundle("com.example.game");
    first = device->identifierForVendor();
    ASSERT_TRUE(first);
    // The third group starts with 8 and the fourth with 8, 9, A or B: the version and variant
    // marks of a version 8 UUID, the kind left to custom schemes.
    EXPECT_TRUE(
        std::regex_match(*first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << *first;
    // A newly made device must agree, so the value cannot be random per object.
    EXPECT_EQ(Device::withProfile({})->identifierForVendor(), first) << "the same app on the same device";
  }
  ScopedMainBundle other("com.example.other");
  // The same device object now gives another answer, so the bundle identifier has to be read at
  // the time of the call and not remembered from the first one.
  EXPECT_NE(device->identifierForVendor(), first) << "another app gets another identifier";

  EXPECT_EQ(Device::withProfile({{"identifierForVendor", ""}})->identifierForVendor(), std::nullopt);
}

TEST(DeviceProfileTest, OperatingSystemVersionsCompareByNumber) {
  struct Case {
    const char* text;
    OperatingSystemVersion parsed;
  };
  // Parts that are left out count as 0, and reading stops at the first thing that is not a number:
  // "16.10b2" gives 16.10.0.
  const Case cases[] = {
      {"17", {17, 0, 0}}, {"16.1.1", {16, 1, 1}}, {"15.4", {15, 4, 0}},     {"14.0.1", {14, 0, 1}},
      {"", {0, 0, 0}},    {"beta", {0, 0, 0}},    {"16.10b2", {16, 10, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(OperatingSystemVersion::parse(c.text), c.parsed) << c.text;

  const auto device = Device::withProfile({{"systemVersion", "16.1.1"}});
  EXPECT_TRUE(device->isOperatingSystemAtLeastVersion({16, 1, 1}));
  EXPECT_TRUE(device->isOperatingSystemAtLeastVersion({15, 4, 0}));
  // The minor number decides before the patch: 16.1.1 is above 16.0.9 although 1 is less than 9.
  EXPECT_TRUE(device->isOperatingSystemAtLeastVersion({16, 0, 9}));
  EXPECT_FALSE(device->isOperatingSystemAtLeastVersion({16, 1, 2}));
  EXPECT_FALSE(device->isOperatingSystemAtLeastVersion({16, 2, 0}));
  EXPECT_FALSE(Device::withProfile({{"systemVersion", "16.10"}})->isOperatingSystemAtLeastVersion({17, 0, 0}));
  // Compared as text, "16.10" would sort before "16.9"; as numbers, 10 is above 9.
  EXPECT_TRUE(Device::withProfile({{"systemVersion", "16.10"}})->isOperatingSystemAtLeastVersion({16, 9, 0}));
}

TEST(DeviceProfileTest, TouchesTravelAsValues) {
  const Touch touch{12.5, 40, 6, 0.75};
  const auto back = Touch::fromValue(touch.toValue());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, 12.5);
  EXPECT_EQ(back->y, 40);
  EXPECT_EQ(back->majorRadius, 6);
  EXPECT_EQ(back->force, 0.75);

  // Refused are a plain string, a dictionary with just x and y, and one whose x is the text "1"
  // instead of a number.
  for (const Value& notATouch :
       {Value("touch"), Value(Value::Dictionary{{"x", 1}, {"y", 2}}),
        Value(Value::Dictionary{{"class", "UITouch"}, {"x", "1"}, {"y", 2}, {"majorRadius", 1}, {"force", 0}})}) {
    EXPECT_FALSE(Touch::fromValue(notATouch)) << notATouch.description();
  }
}

TEST(DeviceIntegrityTest, TracerPidNamesTheDebugger) {
  struct Case {
    const char* status;
    bool traced;
  };
  // The texts follow the Linux process status format, where a TracerPid of 0 means no tracer. A
  // last line without a newline still counts, while a missing or non-numeric value reads as not
  // traced.
  const Case cases[] = {
      {"Name:\tgame\nState:\tR (running)\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tgame\nTracerPid:\t4242\nUid:\t0\n", true},
      {"TracerPid:\t17", true},
      {"Name:\tgame\n", false},
      {"TracerPid:\tjunk\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Device::statusNamesTracer(c.status), c.traced) << c.status;
}

TEST(DeviceIntegrityTest, TracedProcessSeesItsDebugger) {
  const auto device = Device::withProfile({});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exit codes carry the answer to the parent: 2 when tracing was refused, 1 when the probe saw a
  // tracer, 0 when it did not. _exit leaves without running the test framework's cleanup a second
  // time in the child.
  if (child == 0) {
    // The child asks to be traced by this test process, then answers what the probe sees.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::_exit(device->isDebuggerAttached() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(DeviceIntegrityTest, ModifiedDeviceHeuristic) {
  // This machine carries none of the marks.
  {
    // Unset for this block, so that a preload in the environment of the test run cannot change the
    // result.
    ScopedEnvironment preload("LD_PRELOAD", nullptr);
    EXPECT_FALSE(Device::withProfile({})->looksModified(false));
    EXPECT_FALSE(Device::withProfile({})->looksModified(true));
    EXPECT_TRUE(Device::withProfile({{"jailbroken", true}})->looksModified(true));
  }
  {
    // The dynamic linker reads this variable when a program starts, so setting it here loads
    // nothing into the test itself.
    ScopedEnvironment preload("LD_PRELOAD", "/usr/lib/libhook.so");
    EXPECT_TRUE(Device::withProfile({})->looksModified(true)) << "code injected into every process";
    EXPECT_FALSE(Device::withProfile({{"jailbroken", false}})->looksModified(false)) << "the profile decides";
  }
}

}  // namespace
}  // namespace trakelle
