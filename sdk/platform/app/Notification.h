#pragma once

#include <map>
#include <optional>
#include <string>

namespace trakelle {

// What NotificationCenter delivers: a name and, optionally, details from the poster.
struct Notification {
  using UserInfo = std::map<std::string, std::string>;

  std::string name;
  std::optional<UserInfo> userInfo;
};

}  // namespace trakelle
