#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

// What the game handed over and the offline cache does not hold yet: every in-app event is
// recorded here before logEvent returns, so that a process killed during the event's delay,
// its building or its wait for the cache's sync loses nothing. The next start builds the
// records still open with their original time.
//
// One file, "<caches>/trakelle-journal/journal" (0600 in a 0700 folder), mapped into memory
// at a fixed size whose blocks are reserved before it is mapped (a full disk then refuses
// the journal instead of faulting a write through the mapping): recording an event is a
// copy and a checksum, no system call. Each record is framed by its length, the file's
// generation and a CRC-32C, so a torn tail, a record of an earlier generation or a damaged
// one ends the reading there. A record is closed by a two-byte state beside its frame (the
// cache holds it, or it is done with), written as one store and holding its value twice,
// so one damaged bit is seen, never read as another state. Once every record is closed
// the file starts a new generation from the top; a full file whose records are mostly
// closed is rewritten with its open ones only, into a new file that takes its place.
// The developer key never enters it: a record holds the event's name, values, options and
// time.
//
// Builds without the journal never look at the folder; a forked child never writes its
// parent's. Callable from any thread.
class TKSDKJournal {
 public:
  // A burst of 10,000 events of a few hundred bytes each fits, with room to spare.
  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kMaxRecords = 32768;
  static constexpr std::string_view kDirectoryName = "trakelle-journal";
  static constexpr std::string_view kFileName = "journal";

  // Names a record for the life of the journal, across generations and rewrites; 0 is none
  // (not recorded: the journal is full or unusable).
  using Handle = std::uint64_t;

  struct Entry {
    Handle handle = 0;
    double calledAt = 0;  // wall-clock time of the host's call
    std::uint32_t options = 0;
    std::string packed;  // name and values, as the pipeline packs them
  };

  // The journal of the current container, shared by every facade of the process while one
  // holds it; null when its folder cannot be used (said once in the log).
  static std::shared_ptr<TKSDKJournal> forCurrentContainer();

  ~TKSDKJournal();
  TKSDKJournal(const TKSDKJournal&) = delete;
  TKSDKJournal& operator=(const TKSDKJournal&) = delete;

  // Records an event; 0 when it cannot (full: said once until the journal empties).
  Handle append(double calledAt, std::uint32_t options, std::string_view packed);
  // The record's request has a file in the offline cache: a later start leaves it to the
  // cache's replay.
  void markCached(Handle handle);
  // The record is done with (its file is durable, or it was answered, refused or dropped).
  void retire(Handle handle);

  // The records an earlier run left open, oldest first; once per journal.
  std::vector<Entry> takeForReplay();

  // Records not yet retired.
  std::size_t openRecords() const;

  // Whether a record's time can be that of a call made before `now`: finite, not before
  // this client existed, not ahead of the clock beyond its drift.
  static bool isPlausibleCallTime(double calledAt, double now);

  // ---- for tests -------------------------------------------------------------------
  static std::string pathForCachesDirectory(const std::string& caches);
  // Reads a journal file's bytes as a start would: the open records, or none with a
  // reason for refusing the whole file.
  static std::vector<Entry> parse(std::string_view bytes, std::string* refusal = nullptr);

 private:
  struct Private {};

 public:
  TKSDKJournal(Private, std::string directory, int fd, std::uint8_t* map, std::uint64_t generation);

 private:
  struct Frame {
    Handle handle;
    std::uint32_t offset;
  };
  static std::shared_ptr<TKSDKJournal> open(const std::string& caches);
  Handle appendLocked(double calledAt, std::uint32_t options, std::string_view packed);
  void setState(Handle handle, std::uint8_t state);
  void startNewGenerationLocked();
  bool rewriteWithOpenRecordsLocked();
  void lookAheadIfDue();

  const std::string directory_;
  int fd_;
  std::uint8_t* map_;

  mutable std::mutex mutex_;
  std::uint64_t generation_;
  std::size_t end_;            // where the next frame goes
  std::vector<Frame> frames_;  // this file's frames, by handle
  Handle nextHandle_ = 1;
  std::size_t open_ = 0;
  bool saidFull_ = false;
  // Maps pages writable ahead of the writer; outlives this journal if it must.
  struct Lookahead;
  std::shared_ptr<Lookahead> lookahead_;
  std::vector<Entry> replay_;
};

}  // namespace trakelle
