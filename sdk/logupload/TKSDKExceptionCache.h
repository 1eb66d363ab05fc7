#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/TKSDKException.h"

namespace trakelle {

// The exception records waiting for upload: one property-list file per distinct
// description in "<caches>/trakelle-exceptions-v1", counting its occurrences. Kept across
// launches until an upload is answered.
//
// The directory is read once per process into an index kept in memory: a report waits on
// the synchronous exception entry, so its cost must not grow with the records on disk. A
// report reads its own record's file again before building on it, and lists the directory
// only when that file is gone or changed or the record is new to this process: another
// process of the app may share the directory.
class TKSDKExceptionCache {
 public:
  // Outcomes of deleteException.
  static constexpr std::int8_t kDeleted = 0;
  static constexpr std::int8_t kNoFilePath = 1;
  static constexpr std::int8_t kRemovalFailed = 2;
  static constexpr std::int8_t kNoFile = 3;

  // A record file is a few hundred bytes; anything much larger is not one of ours.
  static constexpr std::size_t kMaximumFileSize = 256 * 1024;
  // Distinct descriptions kept at once; a new one beyond this is dropped with a log line.
  static constexpr std::size_t kMaximumRecords = 500;

  TKSDKExceptionCache() = delete;

  // Created when missing.
  static std::string cacheDirectory();
  // Stores the record, merged with a cached one of the same hash (which keeps its label
  // and gains one occurrence). False when nothing could be written.
  static bool cacheException(const TKSDKException& record);
  // Every valid record, in the order of their files, as the directory holds them now.
  // Files that are not records are logged; damaged ones of ours are removed.
  static std::vector<TKSDKException> cachedExceptions();
  static void clearExceptionCache();
  static std::int8_t deleteException(const TKSDKException& record);
  // After the service took `delivered`: each record's counter goes down by what was sent,
  // and a record left with no occurrence is deleted. Occurrences reported while the upload
  // ran stay, whatever file they were merged into.
  static void removeDelivered(const std::vector<TKSDKException>& delivered);
  // The next use reads the directory again, as a new process would (tests).
  static void forgetIndex();
};

}  // namespace trakelle
