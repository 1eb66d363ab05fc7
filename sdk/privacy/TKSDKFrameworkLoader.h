#pragma once

#include <string_view>

namespace trakelle {

// Finds a platform class in an optional system framework that the process may not have
// loaded: opens "/System/Library/Frameworks/NAME.framework/NAME" (logging "Dynamically
// loaded library: %@" or "Failed to load library: %@") and looks up the class's
// "OBJC_CLASS_$_" symbol. Each class is looked up once per process and the answer kept;
// replacing Platform::systemFrameworks() (a test's new phone) starts over. Thread-safe.
class TKSDKFrameworkLoader {
 public:
  static bool loadClass(std::string_view framework, std::string_view className);
  // Opens the framework's directory as a bundle when it exists, once per process; true
  // when it is loaded.
  static bool loadBundle(std::string_view framework);
};

}  // namespace trakelle
