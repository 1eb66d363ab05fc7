#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/device/Device.h"

namespace trakelle {

// The phone's system frameworks directory and its dynamic loader. The optional frameworks
// (advertising support, tracking transparency, search-ads attribution, the store's ad
// network) exist only from some OS version on, and a process finds their classes by name
// only once something loaded them; this is where both facts live, so a test or a host can
// be any phone: one where a framework is missing, or an OS version before a class arrived.
//
// What a framework has on the running OS follows the device's system version
// (Platform::device()) at the moment of each call.
class SystemFrameworks {
 public:
  static constexpr std::string_view kDirectory = "/System/Library/Frameworks";

  // With the frameworks the client looks for, each with the OS version it (and each of
  // its classes) arrived in: AdSupport 6.0 (ASIdentifierManager), AppTrackingTransparency
  // 14.0 (ATTrackingManager), AdServices 14.3 (AAAttribution), StoreKit 3.0 (SKAdNetwork
  // 11.3), AdAttributionKit 17.4 (Postback).
  SystemFrameworks();
  SystemFrameworks(const SystemFrameworks&) = delete;
  SystemFrameworks& operator=(const SystemFrameworks&) = delete;

  // "/System/Library/Frameworks/NAME.framework" and ".../NAME.framework/NAME".
  static std::string directoryPath(std::string_view framework);
  static std::string binaryPath(std::string_view framework);

  // Host and test side. install() replaces a framework of the same name; a class whose
  // version is below the framework's arrives with the framework.
  void install(std::string framework, OperatingSystemVersion introduced,
               std::map<std::string, OperatingSystemVersion, std::less<>> classes);
  void remove(std::string_view framework);
  // The framework stays but loses the class (an SDK stub without it, say).
  void removeClass(std::string_view framework, std::string_view className);

  // Loader side, as the dynamic loader answers.
  //
  // Whether the framework's directory is there on the running OS.
  bool directoryExists(std::string_view path) const;
  // dlopen: true when `path` is the binary of a framework present on the running OS.
  // Loading makes its classes that exist on this OS findable by name in
  // Platform::runtime(), as loading a real image does.
  bool open(std::string_view path);
  // dlsym on an opened image: "OBJC_CLASS_$_" followed by the class name finds a class
  // that exists on the running OS. Nothing is found in an image that was not opened.
  bool hasSymbol(std::string_view path, std::string_view symbol) const;
  bool isOpen(std::string_view path) const;

  // Whether the class exists on the running OS in an installed framework, loaded or not.
  bool classExists(std::string_view className) const;

 private:
  struct Framework {
    OperatingSystemVersion introduced;
    std::map<std::string, OperatingSystemVersion, std::less<>> classes;
  };

  const Framework* presentFrameworkLocked(std::string_view framework) const;
  static std::string_view frameworkNameOfBinary(std::string_view path);
  static std::string_view frameworkNameOfDirectory(std::string_view path);

  mutable std::mutex mutex_;
  std::map<std::string, Framework, std::less<>> frameworks_;
  std::set<std::string, std::less<>> opened_;
};

}  // namespace trakelle
