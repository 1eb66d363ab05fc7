#pragma once

#include "trakelle/Export.h"

#include <optional>
#include <string>

namespace trakelle {

// What the app was handed when it was continued from a web page (a universal link) or
// another kind of hand-off.
struct TRAKELLE_API TrakelleUserActivity {
  // The platform's activity type of a browsed web page.
  static constexpr const char* kActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";
  // The options key naming the application that opened a URL.
  static constexpr const char* kOpenURLOptionsSourceApplicationKey = "UIApplicationOpenURLOptionsSourceApplicationKey";

  std::string activityType;
  std::optional<std::string> webpageURL;
  std::optional<std::string> referrerURL;
};

}  // namespace trakelle
