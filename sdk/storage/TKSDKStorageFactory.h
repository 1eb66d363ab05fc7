#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace trakelle {

class TKSDKStorageProtocol;

// Chooses the store the facade hands to every part that persists state.
class TKSDKStorageFactory {
 public:
  // Status codes of storageWithSuiteName; anything else leaves the caller's value as it was.
  static constexpr std::int8_t kStatusMigrated = 1;
  static constexpr std::int8_t kStatusSuiteUnavailable = -1;
  static constexpr std::int8_t kStatusExtensionBeforeMigration = 2;

  // A new store over the standard user defaults.
  static std::shared_ptr<TKSDKStorageProtocol> defaultStorage();

  // The app-group store of the suite. Falls back to the standard store (and reports it
  // through the log hub's exception entry) when the suite cannot be opened (-1) or when
  // an app extension finds the suite not yet migrated by its containing app (2). The
  // full app migrates an unmigrated suite (1); an app clip uses it as it is.
  static std::shared_ptr<TKSDKStorageProtocol> storageWithSuiteName(std::string_view suiteName, std::int8_t& statusCode,
                                                                    bool isAppClip);
};

}  // namespace trakelle
