#pragma once

#include "trakelle/Export.h"

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

// The process's registry of optional companions, found by name at run time. The client
// links against none of them: a host (or a test) that brings one registers its classes
// here, and the client asks for them by name when it needs them. Nothing is registered by
// default.
//
// The social SDK's deferred app link, for instance: register the classes
// "FBSDKAppEventsUtility" and "FBSDKAppLinkUtility", and under the latter the class method
// "fetchDeferredAppLink:" as a FetchDeferredAppLink.
struct TRAKELLE_API TrakelleClassRegistry {
  // (the link's text or nothing, the error's description or nothing); may be called on any
  // thread.
  using DeferredAppLinkHandler =
      std::function<void(std::optional<std::string> link, std::optional<std::string> errorDescription)>;
  using FetchDeferredAppLink = std::function<void(DeferredAppLinkHandler handler)>;

  static void registerClass(std::string name);
  static void unregisterClass(std::string_view name);
  static bool hasClass(std::string_view name);
  // Registers the class too. The implementation's type is the one the selector's
  // documentation names; one of another type counts as absent.
  static void registerClassMethod(std::string className, std::string selector, std::any implementation);

  TrakelleClassRegistry() = delete;
};

}  // namespace trakelle
