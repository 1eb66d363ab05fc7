// The files the client reads back when it starts, each as found in its place in the
// container: a request-cache record, an exception record, a store (read through the keys
// the features keep there) and the app's Info.plist. The first byte says which one the
// rest of the input is.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "diagnostics/TKSDKException.h"
#include "logupload/TKSDKExceptionCache.h"
#include "platform/app/Bundle.h"
#include "platform/storage/UserDefaults.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "request/TKSDKEvent.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "transport/TKSDKEventCache.h"

using namespace trakelle;

namespace {

// Record files are named by the time they were written.
constexpr const char* kRecordName = "787000000.1234.plist";

// Lists the cache with the input planted as one of its records, then deletes what the listing
// yields. A record the cache can't read may yield no event to delete, so the file is also removed
// by path; otherwise it could still be there for the next input.
void requestCacheRecord(std::string_view bytes) {
  const std::string path = FileSystem::join(TKSDKEventCache::cacheDirectory(), kRecordName);
  (void)FileSystem::writeFileAtomically(path, bytes);
  for (const auto& event : TKSDKEventCache::cachedEvents()) (void)TKSDKEventCache::deleteEvent(&event);
  (void)FileSystem::removeFile(path);
}

// The index is dropped after the file is planted, because one left from an earlier input could
// hide the new record. Clearing the cache at the end takes away the planted record and whatever
// the loop added.
void exceptionRecord(std::string_view bytes) {
  const std::string directory = TKSDKExceptionCache::cacheDirectory();
  (void)FileSystem::writeFileAtomically(FileSystem::join(directory, kRecordName), bytes);
  TKSDKExceptionCache::forgetIndex();  // read as a new launch would
  for (const auto& record : TKSDKExceptionCache::cachedExceptions()) {
    (void)record.dictionary();
    // Seen again: the cached record gains an occurrence.
    (void)TKSDKExceptionCache::cacheException(TKSDKException(record.exceptionLabel(), record.exceptionDescription()));
  }
  TKSDKExceptionCache::clearExceptionCache();
}

// Reads the input through two layers, first as a plain dictionary and then through the typed
// getters, which meet whatever kinds of value the bytes hold. The inner block ends the local
// handles before the file is removed.
void store(std::string_view bytes) {
  const std::string path = FileSystem::join(fuzz::temporaryContainer(), "store.plist");
  (void)FileSystem::writeFileAtomically(path, bytes);
  {
    const auto defaults = UserDefaults::open(path);
    (void)defaults->dictionaryRepresentation();
    TKSDKUserDefaultsStorage storage(defaults);
    (void)storage.unarchiveForKey(TKSDKStorageKey::ConversionData);
    (void)storage.manualConsentData();
    (void)storage.skRules();
    (void)storage.skConversionValue();
    (void)storage.previousS2SMessage();
    (void)storage.shouldResolveDDL();
    (void)storage.TrakelleFirstLaunchTimestamp();
    (void)storage.launchCnt();
    (void)storage.lastSessionDuration();
  }
  (void)FileSystem::removeFile(path);
}

// Gives the input the place Info.plist has in a bundle directory. The directory stays between
// inputs; the file is written anew.
void infoPlist(std::string_view bytes) {
  const std::string directory = FileSystem::join(fuzz::temporaryContainer(), "App.bundle");
  (void)FileSystem::createDirectories(directory);
  (void)FileSystem::writeFileAtomically(FileSystem::join(directory, "Info.plist"), bytes);
  const auto bundle = Bundle::withPath(directory);
  if (!bundle) return;
  (void)bundle->infoDictionary();
  (void)bundle->bundleIdentifier();
  (void)bundle->principalClassName();
  for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString", "TrakelleAppGroupName", "TrakelleBufferSize",
                          "TrakelleAppClip", "TrakelleVPNCollectionEnabled"}) {
    // The value is asked for as text, integer and boolean whatever its kind, so the conversions
    // meet mismatched kinds too.
    if (const auto value = bundle->objectForInfoDictionaryKey(key)) {
      (void)value->asString();
      (void)value->asInt64();
      (void)value->asBool();
    }
  }
  if (const auto preferences = bundle->objectForInfoDictionaryKey("TrakellePreferences")) {
    const Value* properties = preferences->find("RemoteConfig");
    if (properties != nullptr && properties->isDictionary()) {
      // Static, so the first input that gets this far makes the storage and later ones share it.
      static const auto rcStorage = std::make_shared<TKSDKRCUserDefaultsStorage>("id1", "com.example.fuzz");
      const TKSDKRCSettings settings("id1", bundle->bundleIdentifier(), "devkey", *properties, rcStorage);
      (void)settings.fetchTimeout();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::temporaryContainer();
  // Without a first byte there is no choice to read, and size - 1 would wrap around to a huge
  // length.
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder picks the reader: a first byte of 6 gives 6 % 4 = 2, so the remaining bytes are
  // read as a store.
  switch (data[0] % 4) {
    case 0: requestCacheRecord(bytes); break;
    case 1: exceptionRecord(bytes); break;
    case 2: store(bytes); break;
    default: infoPlist(bytes); break;
  }
  fuzz::settle();
  return 0;
}
