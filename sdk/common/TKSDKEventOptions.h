#pragma once

#include <cstdint>

namespace trakelle {

// What kind of request a record is. Several bits are set together (a first launch is
// 0x1000 | 0x800 | 0x100), so the endpoint, the extra body fields, the counters and the
// order in the buffer are all decided by testing bits or the masks below, never by equality.
using TKSDKEventOptions = std::uint64_t;

inline constexpr TKSDKEventOptions TKSDKEventOptionPurchaseValidation = 0x1;
inline constexpr TKSDKEventOptions TKSDKEventOptionSubscriptionValidation = 0x2;
inline constexpr TKSDKEventOptions TKSDKEventOptionAdRevenue = 0x4;
inline constexpr TKSDKEventOptions TKSDKEventOptionAdImpression = 0x8;
inline constexpr TKSDKEventOptions TKSDKEventOptionValidatedPurchase = 0x10;
inline constexpr TKSDKEventOptions TKSDKEventOptionValidateAndLog = 0x20;
// 0x40 is not assigned.
inline constexpr TKSDKEventOptions TKSDKEventOptionInAppEvent = 0x80;
inline constexpr TKSDKEventOptions TKSDKEventOptionLaunch = 0x100;
inline constexpr TKSDKEventOptions TKSDKEventOptionConversionValue = 0x200;
inline constexpr TKSDKEventOptions TKSDKEventOptionSearchAdsLaunch = 0x400;
inline constexpr TKSDKEventOptions TKSDKEventOptionProcessStart = 0x800;
inline constexpr TKSDKEventOptions TKSDKEventOptionFirstLaunch = 0x1000;
inline constexpr TKSDKEventOptions TKSDKEventOptionSKRules = 0x2000;
inline constexpr TKSDKEventOptions TKSDKEventOptionLinkResolution = 0x4000;
inline constexpr TKSDKEventOptions TKSDKEventOptionDeferredDeepLink = 0x8000;
inline constexpr TKSDKEventOptions TKSDKEventOptionRemoteConfig = 0x10000;

// Masks shared by the router, the pipeline, the buffer and the device facts. They are spelled
// as unions of the bits above so that a reader sees which kinds each one covers; the
// static_asserts pin the numeric values the cached records and the service already know.

// Ad revenue and ad impressions: their own URL layout and body fields.
inline constexpr TKSDKEventOptions TKSDKEventMaskAdEvents = TKSDKEventOptionAdRevenue | TKSDKEventOptionAdImpression;
// Requests whose URL carries the app id alone.
inline constexpr TKSDKEventOptions TKSDKEventMaskValidation =
    TKSDKEventOptionPurchaseValidation | TKSDKEventOptionSubscriptionValidation | TKSDKEventOptionValidateAndLog;
// Requests that carry the tracking-authorization status as it is at send time.
inline constexpr TKSDKEventOptions TKSDKEventMaskTrackingStatus = TKSDKEventOptionLaunch | TKSDKEventOptionInAppEvent;
// Requests that carry consent data.
inline constexpr TKSDKEventOptions TKSDKEventMaskConsent =
    TKSDKEventOptionFirstLaunch | TKSDKEventOptionSearchAdsLaunch | TKSDKEventOptionLaunch |
    TKSDKEventOptionInAppEvent | TKSDKEventOptionAdImpression | TKSDKEventOptionAdRevenue;
// Requests allowed on the tracking domain once the user has authorised tracking.
inline constexpr TKSDKEventOptions TKSDKEventMaskTrackingDomain =
    TKSDKEventOptionDeferredDeepLink | TKSDKEventOptionFirstLaunch | TKSDKEventOptionSearchAdsLaunch |
    TKSDKEventOptionLaunch;
// The client's own requests: never counted, never deleted from the cache by the facade.
inline constexpr TKSDKEventOptions TKSDKEventMaskInternal =
    TKSDKEventOptionRemoteConfig | TKSDKEventOptionDeferredDeepLink | TKSDKEventOptionLinkResolution |
    TKSDKEventOptionSKRules | TKSDKEventOptionConversionValue;
// Sort key of the network buffer (higher goes first).
inline constexpr TKSDKEventOptions TKSDKEventMaskBufferPriority =
    TKSDKEventMaskInternal | TKSDKEventOptionProcessStart | TKSDKEventOptionSearchAdsLaunch;
// `options & mask == TKSDKEventOptionLaunch` singles out the ordinary, throttled launch.
inline constexpr TKSDKEventOptions TKSDKEventMaskLaunchKind = TKSDKEventOptionSearchAdsLaunch | TKSDKEventOptionLaunch;

static_assert(TKSDKEventMaskAdEvents == 0xC);
static_assert(TKSDKEventMaskValidation == 0x23);
static_assert(TKSDKEventMaskTrackingStatus == 0x180);
static_assert(TKSDKEventMaskConsent == 0x158C);
static_assert(TKSDKEventMaskTrackingDomain == 0x9500);
static_assert(TKSDKEventMaskInternal == 0x1E200);
static_assert(TKSDKEventMaskBufferPriority == 0x1EE00);
static_assert(TKSDKEventMaskLaunchKind == 0x500);

}  // namespace trakelle
