#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trakelle {

// The sandbox's lasting record: every request as the console shows it, in an SQLite file a
// tester may also open with `sqlite3`. Each start of the sandbox, and each "clear" of the
// console, begins a new run; earlier runs stay until the bound drops their oldest requests.
//
// Writes happen on a thread of its own: add() only queues, so a slow disk never holds up an
// answer. The queue is bounded by bytes too; what does not fit is counted as dropped rather
// than waited for.
//
// All members are thread-safe.
class SandboxRecord {
 public:
  struct Limits {
    // The oldest requests go once either bound is passed.
    std::size_t maxRequests = 100'000;
    std::size_t maxBytes = 512 * 1024 * 1024;
    // What may wait for the writer.
    std::size_t maxQueuedBytes = 64 * 1024 * 1024;
  };

  // One request as it is kept: the console's entry (JSON text) and the columns it is found by.
  struct Entry {
    std::uint64_t sequence = 0;
    std::string time;
    std::string kind;
    std::string app;
    std::string install;
    std::string session;
    std::string subject;
    bool failed = false;
    std::string json;
  };

  struct Run {
    std::int64_t id = 0;
    std::string started;
    std::int64_t requests = 0;
  };

  // Nothing, with the reason in *error, when the file cannot be opened as a record. Opening
  // begins a new run.
  static std::unique_ptr<SandboxRecord> open(const std::string& path, Limits limits, std::string* error = nullptr);
  ~SandboxRecord();
  SandboxRecord(const SandboxRecord&) = delete;
  SandboxRecord& operator=(const SandboxRecord&) = delete;

  // Queues a request for the current run; `make` builds its entry on the writer's thread.
  // `bytes` is what the request holds while it waits.
  void add(std::size_t bytes, std::function<Entry()> make);
  // Begins a new run; later requests belong to it. Answers its id, or 0 when the file takes
  // no new run (the requests that follow are then counted as dropped).
  std::int64_t newRun();
  std::int64_t currentRun() const;

  // Earlier runs and this one, newest first.
  std::vector<Run> runs() const;
  // The entries (JSON texts) of a run in order of arrival, at most `limit` of them, numbered
  // above `after`.
  std::vector<std::string> entries(std::int64_t run, std::uint64_t after, std::size_t limit) const;
  // As entries(), each with its number, for reading a run a page at a time.
  std::vector<std::pair<std::uint64_t, std::string>> page(std::int64_t run, std::uint64_t after,
                                                          std::size_t limit) const;
  // Returns once everything queued so far is written.
  void flush();
  // Requests not recorded: those the queue had no room for and those the file refused.
  std::size_t dropped() const;

  struct Impl;

 private:
  explicit SandboxRecord(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trakelle
