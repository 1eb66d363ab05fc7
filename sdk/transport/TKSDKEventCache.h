#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/FileSystem.h"

namespace trakelle {

class TKSDKEvent;

// The write-ahead store of undelivered requests: one property-list file per request in
// "<caches>/trakelle-v1", written before the request is queued, deleted once the service
// has answered it (or the buffer dropped it), read back and replayed on a later launch.
// Between launches these files are the only copy of those requests.
//
// Callable from any thread, and from several processes of the app on one container: they
// share one count of the directory's entries, and a record is replayed by no process while
// another live one holds it.
class TKSDKEventCache {
 public:
  // More entries than this in the directory (of any kind) and nothing more is written.
  static constexpr std::size_t kMaxEntries = 46;

  // The file in the directory where the app's processes keep their shared count of its
  // entries; not an entry itself.
  static constexpr std::string_view kLedgerName = ".tkledger";

  // Outcomes of deleteEvent.
  static constexpr std::int8_t kDeleted = 0;
  static constexpr std::int8_t kNoEvent = 1;
  static constexpr std::int8_t kNoFilePath = 2;
  static constexpr std::int8_t kRemovalFailed = 3;
  static constexpr std::int8_t kNoFile = 4;

  TKSDKEventCache() = delete;

  // Creates the directory when missing and returns its path (also when creation failed:
  // the write that follows then fails quietly). A directory that is a symbolic link is left
  // as it is, and neither written nor read.
  static std::string cacheDirectory();

  // Writes the record's file, without the developer key of its body, and sets its
  // filePath. Refused when the directory is full;
  // the request then lives in memory only. A null record is ignored. The body is lent to
  // the writer meanwhile and given back as it was: nobody else may read it during the call.
  static void cacheEvent(TKSDKEvent* event);
  // The same, without making the file durable: a writer of several records writes them
  // all, then makes them durable together with commitWrites() before it queues any.
  static void cacheEventDeferred(TKSDKEvent* event);
  static void commitWrites();
  // Whether the directory was full when this process last looked: a cheap look, no
  // listing. The write still decides for itself.
  static bool looksFull();

  // Every valid record in the directory, oldest first. Invalid files of the cache's own
  // names (unreadable, from another client version, lacking a URL or a body) are deleted;
  // files of other names are left alone.
  static std::vector<TKSDKEvent> cachedEvents();

  // Deletes the record's file; one of the outcome codes above.
  static std::int8_t deleteEvent(const TKSDKEvent* event);
  // The same, for a file whose request has left while others are on their way in: its
  // storage is kept for one of their writes (TKSDKEventCacheFile::retire), until
  // releaseKeptStorage().
  static std::int8_t deleteEventKeepingStorage(const TKSDKEvent* event);
  static void releaseKeptStorage();

  // The request files in the directory now (a listing, nothing read).
  static std::size_t fileCount();

 private:
  static void write(TKSDKEvent* event, FileSystem::Durability durability);
  static std::int8_t remove(const TKSDKEvent* event, bool keepStorage);
};

}  // namespace trakelle
