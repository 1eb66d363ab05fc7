/*
 * Names the entries of the key-value store in one place, so that the accessors of
 * TKSDKStorageProtocol and the app-group migration use the same texts. The constants are plain
 * views of literals and carry no value type; the accessor that writes a key fixes how it is
 * encoded. A key that should follow the user between the two app-group stores must also be listed
 * in TKSDKAppGroupStorage::migratedKeys.
 */
#pragma once

#include <string_view>

namespace trakelle {

// The keys the client keeps in the key-value store. Their texts are stored on devices, so
// they never change.
namespace TKSDKStorageKey {
inline constexpr std::string_view UserId = "TrakelleUserId";
inline constexpr std::string_view Counter = "TrakelleCounter";
inline constexpr std::string_view InAppCounter = "TrakelleInAppCounter";
// Holds one less than sessionCnt() returns, as that accessor adds 1 on reading.
inline constexpr std::string_view RealLaunchCounter = "TrakelleRealLaunchCounter";
inline constexpr std::string_view AdRevenueCounter = "TrakelleAdRevenueCounter";
inline constexpr std::string_view AdImpressionCounter = "TrakelleAdImpressionCounter";
inline constexpr std::string_view InstallDate = "TrakelleInstallDate";
// shouldResolveDDL() looks at whether this key exists and ignores its content.
inline constexpr std::string_view FirstLaunchDate = "TrakelleFirstLaunchDate";
// Read and written through the TrakelleFirstLaunchTimestamp accessors, as text.
inline constexpr std::string_view InstallTimestamp = "TrakelleInstallTimestamp";
inline constexpr std::string_view LastVersion = "TrakelleLastVersion";
inline constexpr std::string_view Date3 = "TrakelleDate3";
// The text does not follow from the constant's name here, so take keys from these constants rather
// than building them.
inline constexpr std::string_view ConversionData = "TrakelleConversiondataKey";
inline constexpr std::string_view ConversionDataCacheExpiration = "TrakelleConversionDataCacheExpiration";
inline constexpr std::string_view GetConversionDataTiming = "TrakelleGetConversionDataTiming";
inline constexpr std::string_view LaunchKey = "TrakelleLaunchKey";
inline constexpr std::string_view SearchAdsAttribution = "TrakelleSearchAdsAttribution";
inline constexpr std::string_view StopTrackingUsed = "TrakelleStopTrackingUsed";
inline constexpr std::string_view ReInstallCounter = "TrakelleReInstallCounter";
inline constexpr std::string_view BackupInfo = "TrakelleBackupInfo";
inline constexpr std::string_view DeviceToken = "TrakelleDeviceToken";
inline constexpr std::string_view TimePassedSincePrevLaunch = "TrakelleTimePassedSincePrevLaunch";
inline constexpr std::string_view LastSessionDuration = "TrakelleLastSessionDuration";
// The three waypath keys lack the prefix the other texts contain.
inline constexpr std::string_view WaypathVersion = "waypathVersion";
inline constexpr std::string_view WaypathScheme = "waypathScheme";
inline constexpr std::string_view WaypathDomain = "waypathDomain";
// Only carried by the app-group migration; the live value is a keychain item.
inline constexpr std::string_view KeychainLastInstallDate = "KCTrakelleLastInstallDate";
// Its presence in the suite sets the direction of the migration.
inline constexpr std::string_view IsAppClip = "TrakelleIsAppClip";
inline constexpr std::string_view ARSSentDecryptRequest = "TrakelleARSSentDecryptRequest";
inline constexpr std::string_view SKS2SPreviousUpdateTime = "TrakelleSKS2SPreviousUpdateTime";
// Stored as an integer, while the update and response times around it are strings.
inline constexpr std::string_view SKS2SPreviousResponseCode = "TrakelleSKS2SPreviousResponseCode";
inline constexpr std::string_view SKS2SPreviousResponseTime = "TrakelleSKS2SPreviousResponseTime";
inline constexpr std::string_view SKPreviousUpdateConversionValueStatus =
    "TrakelleSKPreviousUpdateConversionValueStatus";
// Stored 255 above the real status, so read it through previousTrackingAuthorizationStatus() and
// not as a bare integer.
inline constexpr std::string_view PreviousTrackingAuthorizationStatus = "TrakellePreviousTrackingAuthorizationStatus";
inline constexpr std::string_view SKRules = "TrakelleSKRules";
inline constexpr std::string_view SKAdConversionValue = "TrakelleSKAdConversionValue";
inline constexpr std::string_view SKAdConversionError = "TrakelleSKAdConversionError";
// The coarse value last handed to the platform, beside the fine one above.
inline constexpr std::string_view SKAdCoarseConversionValue = "TrakelleSKAdCoarseConversionValue";
// Holds the bytes of a keyed archive, not a dictionary.
inline constexpr std::string_view ConsentData = "TrakelleConsentData";
// This key and the two after it are not carried by the migration.
inline constexpr std::string_view SKAdPreviousS2SMessage = "TrakelleSKAdPreviousS2SMessage";
inline constexpr std::string_view CurrentLastInstallDate = "TrakelleCurrentLastInstallDate";
inline constexpr std::string_view ReadyToSendEvents = "TrakelleReadyToSendEvents";
// Kept in the app-group suite only.
inline constexpr std::string_view MigrateToAppGroups = "TrakelleMigrateToAppGroups";
}  // namespace TKSDKStorageKey

}  // namespace trakelle
