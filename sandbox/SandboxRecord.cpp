/*
 * Keeps requests in an SQLite file, grouped into runs, without making the caller wait for the
 * disk. `open` verifies the file, adds a run and only then starts the one writer thread. `add`
 * puts a closure into a bounded queue; the thread takes out batches, builds their entries, stores
 * each batch in one transaction and trims the oldest rows. Queries use a second, read-only
 * connection with its own lock and so see committed rows only. `flush` and `newRun` wait until the
 * queue is empty and no batch is being written, and the destructor lets the thread finish the
 * queue.
 */
#include "SandboxRecord.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace trakelle {

namespace {

// Safe to run on each open, since it creates only what is missing. `size` is the byte length of
// `entry` and is what the byte limit adds up. AUTOINCREMENT keeps ids rising, which trimming by id
// relies on. A change to the columns has to be made in `checkShape` and in the INSERT as well.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run INTEGER NOT NULL,
  sequence INTEGER NOT NULL,
  time TEXT NOT NULL,
  kind TEXT NOT NULL,
  app TEXT NOT NULL,
  install TEXT NOT NULL,
  session TEXT NOT NULL,
  subject TEXT NOT NULL,
  failed INTEGER NOT NULL,
  size INTEGER NOT NULL,
  entry TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS requests_by_run ON requests (run, sequence);
)SQL";

// Owns a connection. SQLite can hand out a handle even when opening fails, and closing it here
// covers that case too.
struct Database {
  sqlite3* handle = nullptr;
  ~Database() {
    if (handle != nullptr) sqlite3_close_v2(handle);
  }
};

// A prepared statement that is finalized however its scope ends.
class Statement {
 public:
  // A failed prepare leaves the pointer null, which callers test through the bool conversion
  // before they use the statement. Finalizing null does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the one `insertRun`
    // passes may end before the step. Parameters count from 1, unlike result columns, which count
    // from 0.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(statement_); }
  // Makes the statement ready for another round. A reset alone would keep the old bindings.
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string text(int column) const {
    // The text is asked for before its length, because fetching it may convert the column and so
    // change the byte count. NULL becomes an empty string.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                            : std::string();
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Local time as 19 characters, which fit the buffer with their terminator.
std::string nowText() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// Marks a file as a record the sandbox made, so that no other program's database is taken
// for one ("TKSB").
constexpr std::int64_t kApplicationId = 0x544B5342;

bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Returns the problem, or nothing on success. NOMUTEX means the connection does no locking of its
// own, so two threads must not use one at the same time; `mutex` and `readerMutex` see to that.
std::optional<std::string> openDatabase(const std::string& path, int flags, Database& database) {
  if (sqlite3_open_v2(path.c_str(), &database.handle, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return std::string(database.handle != nullptr ? sqlite3_errmsg(database.handle) : "out of memory");
  }
  // The writer and a reader may meet; neither should fail on the other's lock at once.
  sqlite3_busy_timeout(database.handle, 2000);
  return std::nullopt;
}

}  // namespace

// `mutex` guards the queue, the counters and the run, and `readerMutex` the reading connection.
// The writing connection belongs to the thread once that runs; `newRun` may borrow it only while
// it holds `mutex` and the thread is idle.
struct SandboxRecord::Impl {
  // A request waiting to be written. `run` is fixed when it is added, so a later run does not
  // claim it. `bytes` is the size the caller named, which counts against the queue's limit and not
  // as stored size. `make` is called only on the writer's thread, which spares the caller that
  // work.
  struct Pending {
    std::int64_t run = 0;
    std::size_t bytes = 0;
    std::function<Entry()> make;
  };

  Limits limits;
  Database writer;
  mutable std::mutex readerMutex;
  Database reader;

  mutable std::mutex mutex;
  // `wake` tells the thread of work or of the end; `drained` tells waiting callers that a batch is
  // finished.
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<Pending> queue;
  // Includes the batch being written, since its bytes are taken off only afterwards.
  std::size_t queuedBytes = 0;
  bool writing = false;
  bool done = false;
  // Counts requests refused by a full queue as well as those that could not be written.
  std::size_t droppedCount = 0;
  // 0 stands for no run; requests added then are counted as dropped and not stored.
  std::int64_t run = 0;
  std::thread thread;

  // Only the writer's thread touches these after open.
  std::int64_t storedBytes = 0;
  // Running totals, read from the file once and then kept up to date, so that checking the limits
  // needs no query over the table.
  std::int64_t storedRequests = 0;
  std::string path;
  bool failureReported = false;

  std::optional<std::string> prepare(const std::string& path) {
    this->path = path;
    if (auto problem = openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, writer)) return problem;
    // SQLite falls back to reading when it may not write; a record that keeps nothing would
    // look like one that works.
    if (sqlite3_db_readonly(writer.handle, "main") != 0) return std::string("the file cannot be written");
    // Nothing is written to the file until it is known to be empty or a record.
    if (auto problem = checkShape()) return problem;
    // WAL lets the reading connection go on while the writer commits. With it, synchronous=NORMAL
    // syncs less often: a power loss may cost the latest commits but does not damage the file.
    if (!execute(writer.handle, "PRAGMA journal_mode=WAL;") || !execute(writer.handle, "PRAGMA synchronous=NORMAL;") ||
        !execute(writer.handle, kSchema) ||
        !execute(writer.handle, ("PRAGMA application_id=" + std::to_string(kApplicationId) + ";").c_str())) {
      return std::string(sqlite3_errmsg(writer.handle));
    }
    // SUM over no rows is NULL, so COALESCE gives a new file a total of 0.
    Statement totals(writer.handle, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM requests");
    if (!totals || totals.step() != SQLITE_ROW) return std::string(sqlite3_errmsg(writer.handle));
    storedRequests = totals.integer(0);
    storedBytes = totals.integer(1);
    // Opened last, because a read-only connection cannot create the file or its tables.
    if (auto problem = openDatabase(path, SQLITE_OPEN_READONLY, reader)) return problem;
    return std::nullopt;
  }

  // An empty file, or one with the sandbox's mark and both tables as it makes them. Anything
  // else is some other program's database and is refused rather than changed.
  std::optional<std::string> checkShape() {
    Statement tables(writer.handle, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables) return std::string(sqlite3_errmsg(writer.handle));
    int count = 0;
    while (true) {
      const int step = tables.step();
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return std::string(sqlite3_errmsg(writer.handle));
      const std::string name = tables.text(0);
      // SQLite makes "sqlite_sequence" itself for AUTOINCREMENT, so a record holds it beside the
      // two tables.
      if (name != "runs" && name != "requests" && name != "sqlite_sequence") {
        return "it is another program's database (it holds a table \"" + name + "\")";
      }
      ++count;
    }
    // No tables means a new or empty file, which has no mark yet and may be set up.
    if (count == 0) return std::nullopt;
    Statement mark(writer.handle, "PRAGMA application_id");
    if (!mark || mark.step() != SQLITE_ROW || mark.integer(0) != kApplicationId) {
      return std::string("it is not a record the sandbox made");
    }
    {
      // Preparing is the whole test: it fails if the table or one of the columns is missing, and
      // no row has to be read.
      Statement check(writer.handle,
                      "SELECT run, sequence, time, kind, app, install, session, subject, failed, size, "
                      "entry FROM requests LIMIT 0");
      if (!check) return "it holds a table \"requests\" of another shape";
    }
    // The query for both names shows that they exist, and the count of 2 that there are no further
    // columns.
    Statement runsShape(writer.handle, "SELECT COUNT(*) FROM pragma_table_info('runs')");
    Statement runsColumns(writer.handle, "SELECT id, started FROM runs LIMIT 0");
    if (!runsShape || runsShape.step() != SQLITE_ROW || runsShape.integer(0) != 2 || !runsColumns) {
      return "it holds a table \"runs\" of another shape";
    }
    return std::nullopt;
  }

  // Once, on stderr: the record has stopped keeping everything.
  void reportFailure() {
    if (failureReported) return;
    failureReported = true;
    std::fprintf(stderr,
                 "trakelle-sandbox: cannot write the record %s: %s; requests that cannot be written are "
                 "counted as not recorded\n",
                 path.c_str(), sqlite3_errmsg(writer.handle));
  }

  // The new run's id, or nothing when the record cannot take one: an old id is never reused.
  std::optional<std::int64_t> insertRun() {
    // Uses the writing connection, so it may run only before the thread starts or while `newRun`
    // holds the thread off. Nothing else can then insert between the step and the reading of the
    // new id.
    Statement insert(writer.handle, "INSERT INTO runs (started) VALUES (?)");
    if (!insert) return std::nullopt;
    insert.bind(1, nowText());
    if (insert.step() != SQLITE_DONE) return std::nullopt;
    return sqlite3_last_insert_rowid(writer.handle);
  }

  // Drops the oldest requests until both bounds hold again.
  void trim() {
    // Runs inside the caller's transaction. With a limit of 1000 and 1300 stored, the first round
    // reads and deletes 256 rows, leaving 1044, and the second stops after 44, at 1000. Only
    // requests are removed; a run that has lost all of its own stays listed.
    if (storedRequests <= static_cast<std::int64_t>(limits.maxRequests) &&
        storedBytes <= static_cast<std::int64_t>(limits.maxBytes)) {
      return;
    }
    Statement oldest(writer.handle, "SELECT id, size FROM requests ORDER BY id LIMIT 256");
    Statement remove(writer.handle, "DELETE FROM requests WHERE id <= ?");
    while (storedRequests > static_cast<std::int64_t>(limits.maxRequests) ||
           storedBytes > static_cast<std::int64_t>(limits.maxBytes)) {
      std::int64_t last = -1;
      while (oldest.step() == SQLITE_ROW && (storedRequests > static_cast<std::int64_t>(limits.maxRequests) ||
                                             storedBytes > static_cast<std::int64_t>(limits.maxBytes))) {
        // Rows come in id order, so every row up to `last` has been taken off the totals, and the
        // DELETE removes exactly these.
        last = oldest.integer(0);
        storedBytes -= oldest.integer(1);
        --storedRequests;
      }
      // Ends the read before the delete and lets the next round start at the new oldest row.
      oldest.reset();
      // No row was left to remove, so the loop has to end here even if the totals still exceed a
      // limit.
      if (last < 0) break;
      remove.bind(1, last);
      remove.step();
      remove.reset();
    }
  }

  // Answers how many of the batch did not reach the file.
  std::size_t write(std::vector<Pending>& batch) {
    std::size_t failed = 0;
    // Kept apart from the stored totals until the commit succeeds, so a rollback leaves those as
    // they were.
    std::int64_t addedRequests = 0;
    std::int64_t addedBytes = 0;
    // One transaction for the whole batch, so the cost of a commit is paid once and not for each
    // request.
    execute(writer.handle, "BEGIN");
    Statement insert(writer.handle,
                     "INSERT INTO requests (run, sequence, time, kind, app, install, session, subject, failed, size, "
                     "entry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (Pending& pending : batch) {
      // The run is 0 after a `newRun` that failed. Such a request is counted and its closure
      // released without being called.
      if (pending.run <= 0 || !insert) {
        ++failed;
        pending.make = nullptr;
        continue;
      }
      const Entry entry = pending.make();
      insert.bind(1, pending.run);
      insert.bind(2, static_cast<std::int64_t>(entry.sequence));
      insert.bind(3, entry.time);
      insert.bind(4, entry.kind);
      insert.bind(5, entry.app);
      insert.bind(6, entry.install);
      insert.bind(7, entry.session);
      insert.bind(8, entry.subject);
      insert.bind(9, std::int64_t{entry.failed ? 1 : 0});
      // The same length goes into the row and into `addedBytes`, so that trimming later takes off
      // just what was added here.
      insert.bind(10, static_cast<std::int64_t>(entry.json.size()));
      insert.bind(11, entry.json);
      if (insert.step() == SQLITE_DONE) {
        ++addedRequests;
        addedBytes += static_cast<std::int64_t>(entry.json.size());
      } else {
        ++failed;
        reportFailure();
      }
      insert.reset();
      // The request (and its body) goes as soon as it is written, not with the whole batch.
      pending.make = nullptr;
    }
    if (!execute(writer.handle, "COMMIT")) {
      // Nothing of the batch is kept when it cannot be committed.
      reportFailure();
      execute(writer.handle, "ROLLBACK");
      return batch.size();
    }
    storedRequests += addedRequests;
    storedBytes += addedBytes;
    // Trimming has a transaction of its own after the commit, so the new requests are already kept
    // when old ones go.
    if (storedRequests > static_cast<std::int64_t>(limits.maxRequests) ||
        storedBytes > static_cast<std::int64_t>(limits.maxBytes)) {
      execute(writer.handle, "BEGIN");
      trim();
      execute(writer.handle, "COMMIT");
    }
    return failed;
  }

  void runWriter() {
    std::vector<Pending> batch;
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [this] { return !queue.empty() || done; });
      // Waking with an empty queue can only mean `done`. As the queue is tested first, whatever
      // was added before the end is still written.
      if (queue.empty()) return;
      // Takes at most 256 at a time. With 300 waiting, the other 44 are taken in the next round,
      // where the wait returns at once.
      while (!queue.empty() && batch.size() < 256) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      // Set before the lock is released: the queue may be empty by now, and `flush` would
      // otherwise take the batch for written.
      writing = true;
      lock.unlock();
      const std::size_t failed = write(batch);
      std::size_t written = 0;
      // `write` has released the closures but left `bytes` as it was, so the sum still matches
      // what `add` counted.
      for (const Pending& pending : batch) written += pending.bytes;
      batch.clear();
      lock.lock();
      queuedBytes -= written;
      droppedCount += failed;
      writing = false;
      drained.notify_all();
    }
  }
};

SandboxRecord::SandboxRecord(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SandboxRecord::~SandboxRecord() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock, so that the thread cannot miss it between testing its condition and
    // going to sleep.
    impl_->done = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<SandboxRecord> SandboxRecord::open(const std::string& path, Limits limits, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  if (auto problem = impl->prepare(path)) {
    if (error != nullptr) *error = "cannot use " + path + " as the record: " + *problem;
    return nullptr;
  }
  const auto run = impl->insertRun();
  if (!run) {
    if (error != nullptr) *error = "cannot use " + path + " as the record: " + sqlite3_errmsg(impl->writer.handle);
    return nullptr;
  }
  impl->run = *run;
  // Started last, so the failures above have no thread to stop. The raw pointer stays valid
  // because moving the unique_ptr does not move the Impl, and the destructor joins the thread
  // before the Impl goes.
  impl->thread = std::thread([raw = impl.get()] { raw->runWriter(); });
  return std::unique_ptr<SandboxRecord>(new SandboxRecord(std::move(impl)));
}

void SandboxRecord::add(std::size_t bytes, std::function<Entry()> make) {
  bool first = false;
  {
    std::lock_guard lock(impl_->mutex);
    // A request is refused only if others are waiting, so one larger than the whole limit can
    // still be recorded. With a limit of 1000 and 900 bytes queued, another 200 are dropped; if
    // those 900 are already being written and the queue is empty, the 200 are taken.
    if (impl_->queuedBytes + bytes > impl_->limits.maxQueuedBytes && !impl_->queue.empty()) {
      ++impl_->droppedCount;
      return;
    }
    // The thread sleeps only on an empty queue, so only the request that ends that state has to
    // wake it.
    first = impl_->queue.empty();
    impl_->queuedBytes += bytes;
    impl_->queue.push_back({impl_->run, bytes, std::move(make)});
  }
  if (first) impl_->wake.notify_one();
}

std::int64_t SandboxRecord::newRun() {
  // The writer's connection is used here only while the writer is idle and cannot take up
  // more work: it needs `mutex` for that, and this holds it.
  std::unique_lock lock(impl_->mutex);
  impl_->drained.wait(lock, [this] { return impl_->queue.empty() && !impl_->writing; });
  // Without a new run the requests that follow cannot be told from the old one's: they are
  // counted as not recorded until a run can be added.
  const auto run = impl_->insertRun();
  if (!run) impl_->reportFailure();
  // 0 goes to the caller too, as the sign that no run could be added.
  impl_->run = run.value_or(0);
  return impl_->run;
}

std::int64_t SandboxRecord::currentRun() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->run;
}

std::vector<SandboxRecord::Run> SandboxRecord::runs() const {
  std::vector<Run> found;
  std::lock_guard lock(impl_->readerMutex);
  // The LEFT JOIN keeps runs without requests, and counting requests.id gives them 0, as NULL is
  // not counted. The newest run comes first.
  Statement select(impl_->reader.handle,
                   "SELECT runs.id, runs.started, COUNT(requests.id) FROM runs LEFT JOIN requests ON requests.run = "
                   "runs.id GROUP BY runs.id ORDER BY runs.id DESC LIMIT 200");
  if (!select) return found;
  while (select.step() == SQLITE_ROW) found.push_back({select.integer(0), select.text(1), select.integer(2)});
  return found;
}

std::vector<std::string> SandboxRecord::entries(std::int64_t run, std::uint64_t after, std::size_t limit) const {
  std::vector<std::string> found;
  std::lock_guard lock(impl_->readerMutex);
  // `after` is exclusive, so passing the last sequence seen continues from there without repeating
  // it. A query that cannot be prepared gives an empty list, just as a run without further
  // requests does.
  Statement select(impl_->reader.handle,
                   "SELECT entry FROM requests WHERE run = ? AND sequence > ? ORDER BY sequence LIMIT ?");
  if (!select) return found;
  select.bind(1, run);
  select.bind(2, static_cast<std::int64_t>(after));
  select.bind(3, static_cast<std::int64_t>(limit));
  while (select.step() == SQLITE_ROW) found.push_back(select.text(0));
  return found;
}

std::vector<std::pair<std::uint64_t, std::string>> SandboxRecord::page(std::int64_t run, std::uint64_t after,
                                                                       std::size_t limit) const {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::lock_guard lock(impl_->readerMutex);
  // Selects as `entries` does but returns each sequence too, so the caller knows what to pass as
  // `after` for the next page.
  Statement select(impl_->reader.handle,
                   "SELECT sequence, entry FROM requests WHERE run = ? AND sequence > ? ORDER BY sequence LIMIT ?");
  if (!select) return found;
  select.bind(1, run);
  select.bind(2, static_cast<std::int64_t>(after));
  select.bind(3, static_cast<std::int64_t>(limit));
  while (select.step() == SQLITE_ROW) found.emplace_back(static_cast<std::uint64_t>(select.integer(0)), select.text(1));
  return found;
}

void SandboxRecord::flush() {
  std::unique_lock lock(impl_->mutex);
  // Both conditions are needed, since the queue is already empty while its last batch is being
  // written. On return, requests added before the call are either committed or counted in
  // `dropped`.
  impl_->drained.wait(lock, [this] { return impl_->queue.empty() && !impl_->writing; });
}

std::size_t SandboxRecord::dropped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->droppedCount;
}

}  // namespace trakelle
