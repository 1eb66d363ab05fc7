#pragma once

#include <compare>
#include <memory>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/Value.h"

namespace trakelle {

// The platform's device orientations, with the platform's numbers.
enum class DeviceOrientation : int {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6,
};

// "16.1.1" as three numbers; missing parts are 0, so "17" is 17.0.0.
struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  // Each part reads its leading digits; text that is not a version reads as 0.0.0.
  static OperatingSystemVersion parse(std::string_view text);
  // NOLINTNEXTLINE(modernize-use-nullptr): the defaulted comparison holds no pointer
  friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

struct ScreenSize {
  float width = 0;
  float height = 0;
};

// A finger on the screen as the platform reports it. Event values carry touches as Values,
// so a touch has a Value form of its own: a dictionary marked {"class": "UITouch"} with the
// location in window coordinates ("x", "y"), "majorRadius" and "force".
struct Touch {
  double x = 0;
  double y = 0;
  double majorRadius = 0;
  double force = 0;

  Value toValue() const;
  // Nothing unless the value is a touch's Value form with numeric fields.
  static std::optional<Touch> fromValue(const Value& value);
};

// The phone's device, system, screen and network facts. Each comes from a device profile, a
// property-list dictionary, so a test or the demo can be any phone on any OS version; an
// entry the profile lacks falls back to this machine's own value where it has one and to a
// current iPhone's otherwise. Profile keys, with their defaults:
//
//   "model"                 string   "iPhone"
//   "systemName"            string   "iOS"
//   "systemVersion"         string   "17.5"
//   "identifierForVendor"   string   a UUID from SHA-256 of /etc/machine-id and the main
//                                    bundle's identifier: stable for an app on a machine,
//                                    different between apps ("" in the profile: none)
//   "screenBrightness"      real     the first backlight under /sys/class/backlight, else 0.5
//   "nativeScreenSize"      dict     {"width", "height"} in pixels: the frame buffer's
//                                    virtual size, else 1179 x 2556
//   "orientation"           integer  1 (portrait)
//   "machineModel"          string   uname's machine ("x86_64")
//   "proxySettings"         dict     {"__SCOPED__": {<each network interface>: {}}}
//   "temporaryDirectoryDate" date    the modification time of the container's tmp/
//   "touches"               array    of {"x", "y", "majorRadius", "force"}: none
//   "jailbroken"            bool     (no default: looksModified() decides)
//
// The profile is read once, when the device is made; a profile that cannot be read or is
// not a dictionary is reported to the system log and every fact takes its default.
class Device {
 public:
  // This machine's id (/etc/machine-id), nothing when it has none.
  static std::optional<std::string> readMachineId();
  // A name-based UUID (version 8 over SHA-256), upper-case: stable identifiers derived
  // from machine facts.
  static std::optional<std::string> nameBasedUuid(std::string_view name);

  // The profile named by TRAKELLE_DEVICE_PROFILE, when set.
  Device();
  // The profile at `profilePath`; an empty path means no profile.
  explicit Device(const std::string& profilePath);
  // A profile given in place, for tests and hosts that build one.
  static std::shared_ptr<Device> withProfile(Value::Dictionary profile);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string model() const;
  std::string systemName() const;
  std::string systemVersion() const;
  OperatingSystemVersion operatingSystemVersion() const;
  // The platform's at-least-this-version check.
  bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) const;
  // Uppercase UUID text, or nothing when the device gives none.
  std::optional<std::string> identifierForVendor() const;
  // 0 (darkest) to 1, read each time; which backlights there are is looked up again only
  // after kInterfaceListTtlSeconds of uptime.
  double screenBrightness() const;
  ScreenSize nativeScreenSize() const;
  DeviceOrientation orientation() const;
  // The hardware model identifier; nothing when it cannot be read. Read once per device.
  std::optional<std::string> machineModel() const;
  // The system proxy settings dictionary, scoped settings under "__SCOPED__" by interface.
  // Every request body asks for it: the interface list is read again only when the last
  // reading is older than kInterfaceListTtlSeconds of uptime.
  Value::Dictionary proxySettings() const;
  static constexpr double kInterfaceListTtlSeconds = 30;
  // Seconds since 1970; nothing when the directory's attributes cannot be read.
  std::optional<double> temporaryDirectoryModificationDate() const;
  // Touches the profile scripts, for hosts without a touch screen of their own (the demo).
  std::vector<Touch> touches() const;

  // Integrity probes.
  //
  // Whether a debugger (any tracer: gdb, lldb, strace) is attached to this process right now:
  // the "TracerPid" line of /proc/self/status names one.
  bool isDebuggerAttached() const;
  static bool statusNamesTracer(std::string_view procSelfStatus);

  // Whether the device looks modified. The profile's "jailbroken" answers when present.
  // Otherwise a cheap heuristic: code injected into every process (LD_PRELOAD set, as a
  // substrate does on a modified phone) or a file that only modified devices carry (Cydia,
  // Sileo, MobileSubstrate, a rootless /var/jb, a frida server). Unless skipped, it also
  // reads this process's memory map for hooking libraries (frida, substrate, substitute,
  // libhooker, cycript): a few kilobytes of text, which is why it can be skipped. Every
  // request body asks, and none of it changes within a process: each answer is worked out
  // once per device.
  bool looksModified(bool skipAdvancedChecks) const;

  // The profile as given, without the defaults.
  const Value::Dictionary& profile() const { return profile_; }

 private:
  struct ProfileTag {};

 public:
  // For withProfile() (and make_shared) only: callers outside cannot name the tag.
  Device(ProfileTag, Value::Dictionary profile);

 private:
  const Value* entry(std::string_view key) const;
  std::optional<std::string> stringEntry(std::string_view key) const;
  std::optional<double> numberEntry(std::string_view key) const;

  Value::Dictionary profile_;

  bool probeModified(bool skipAdvancedChecks) const;

  mutable std::once_flag machineIdOnce_;
  mutable std::optional<std::string> machineId_;
  mutable std::once_flag machineModelOnce_;
  mutable std::optional<std::string> machineModel_;
  // Per skipAdvancedChecks value: -1 until worked out, then 0 or 1.
  mutable std::array<std::atomic<int>, 2> modified_{-1, -1};
  // A fact read again only once kInterfaceListTtlSeconds of uptime have passed since the
  // last reading (or the clock went back).
  template <class T>
  class Refreshed {
   public:
    template <class Read>
    T get(Read read) const;  // in Device.cpp, its only user

   private:
    mutable std::mutex mutex_;
    mutable std::optional<T> value_;
    mutable double readAt_ = 0;
  };
  Refreshed<Value::Dictionary> interfaces_;
  // The backlight directories; their brightness is read every time.
  Refreshed<std::vector<std::string>> backlights_;
  // The vendor id of the last bundle asked for: a digest, the same for the process's life.
  mutable std::mutex vendorIdMutex_;
  mutable std::optional<std::string> vendorIdBundle_;
  mutable std::optional<std::string> vendorId_;
};

}  // namespace trakelle
