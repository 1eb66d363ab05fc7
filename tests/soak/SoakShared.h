#pragma once

#include <string_view>

// What the soak's harness and its game agree on.
namespace trakelle::soak {

constexpr std::string_view kAppId = "1234567890";
constexpr std::string_view kDevKey = "soak-developer-key";
constexpr std::string_view kEventName = "soak_event";

}  // namespace trakelle::soak
