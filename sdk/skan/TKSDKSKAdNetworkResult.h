#pragma once

#include <cstdint>

namespace trakelle {

// The integers the SKAN engine answers with. Update results above 0 are the value handed to
// the platform; the negative ones say why nothing was handed over (a value that is not
// above the current one answers the negated current value instead).
namespace TKSDKSKAdNetworkResult {
inline constexpr std::int64_t ZeroValue = -10001;
inline constexpr std::int64_t NoRule = -10002;
inline constexpr std::int64_t WindowEnded = -10003;
inline constexpr std::int64_t SystemTooOld = -10004;
inline constexpr std::int64_t SelectorMissing = -10005;
inline constexpr std::int64_t ServerNotFound = -10006;
inline constexpr std::int64_t LaterWindowWithoutCoarse = -10009;
inline constexpr std::int64_t RepeatedMessage = -10010;
// A server value outside the fine-value range, or a coarse value the platform has no
// constant for: refused, and reported, rather than stored as it came.
inline constexpr std::int64_t RefusedServerValue = -10011;

// Registration on the adapters before SKAdNetwork 4.
inline constexpr std::int64_t Registered = 255;
inline constexpr std::int64_t NotAvailable = 5;
}  // namespace TKSDKSKAdNetworkResult

// What applying a configuration did.
namespace TKSDKSKAdNetworkStatus {
inline constexpr std::int64_t AlreadyLoaded = 1;
inline constexpr std::int64_t BadDictionary = 2;
// No "sk_rules", or rules that are not a dictionary or hold a value of the wrong type.
inline constexpr std::int64_t NoRules = 3;
inline constexpr std::int64_t CachedApplied = 4;
inline constexpr std::int64_t WindowLocked = 5;
inline constexpr std::int64_t NewApplied = 255;
}  // namespace TKSDKSKAdNetworkStatus

}  // namespace trakelle
