#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "journal/TKSDKJournal.h"
#include "platform/base/Platform.h"
#include "platform/data/PackedValue.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/time/ManualClock.h"
#include "support/HostileFiles.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"
#include "trakelle/trakelle.h"

namespace trakelle {
namespace {

// What the pipeline records for an event.
std::string packedEvent(const std::string& name, const std::optional<Value>& values) {
  std::string packed;
  PackedValue::appendText(name, packed);
  packed.push_back(values ? 1 : 0);
  if (values) PackedValue::append(*values, packed);
  return packed;
}

std::string journalPath() { return TKSDKJournal::pathForCachesDirectory(Platform::container()->cachesDirectory()); }

std::string readAll(const std::string& path) { return FileSystem::readFile(path).value_or(""); }

void writeAll(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, bytes, 0600));
}

// The journal's used bytes: the file is mapped at its full size, zeros after the records.
// Walks the frames (24 bytes of header, the payload, 8-aligned) after the 32-byte header.
std::string usedPart(const std::string& bytes) {
  std::size_t at = 32;
  while (at + 24 <= bytes.size() && bytes.compare(at, 4, "TKJR") == 0) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, 4);
    at += 24 + ((length + 7) & ~7u);
  }
  return bytes.substr(0, at);
}

std::vector<std::string> names(const std::vector<TKSDKJournal::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view packed = entry.packed;
    out.emplace_back(*PackedValue::takeTextChecked(packed));
  }
  return out;
}

// Open records survive the journal's owner and come back, in order, with their time and
// options; records handed to the cache or retired do not. The file is private.
TEST(Journal, OpenRecordsComeBackInOrderAtTheNextOpen) {
  ScopedTempContainer container;
  {
    auto journal = TKSDKJournal::forCurrentContainer();
    ASSERT_TRUE(journal);
    const auto a = journal->append(1000.25, 0x80, packedEvent("a", Value(Value::Dictionary{{"n", 1}})));
    const auto b = journal->append(1001.5, 0x80, packedEvent("b", std::nullopt));
    const auto c = journal->append(1002.75, 0x80, packedEvent("c", Value(Value::Array{Value("x"), Value(2.5)})));
    const auto d = journal->append(1003.0, 0x80, packedEvent("d", std::nullopt));
    ASSERT_NE(a, 0u);
    journal->markCached(b);
    journal->retire(d);
    EXPECT_EQ(journal->openRecords(), 3u);  // cached is not yet durable
    (void)c;
    // Process death: nothing more is written.
  }
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(
      ::stat(FileSystem::join(Platform::container()->cachesDirectory(), TKSDKJournal::kDirectoryName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto journal = TKSDKJournal::forCurrentContainer();
  ASSERT_TRUE(journal);
  const auto entries = journal->takeForReplay();
  EXPECT_EQ(names(entries), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_DOUBLE_EQ(entries[0].calledAt, 1000.25);
  EXPECT_DOUBLE_EQ(entries[1].calledAt, 1002.75);
  EXPECT_EQ(entries[1].options, 0x80u);
  EXPECT_TRUE(journal->takeForReplay().empty());  // once
  // Still protected in the new file until this run retires them.
  EXPECT_EQ(journal->openRecords(), 2u);
  for (const auto& entry : entries) journal->retire(entry.handle);
  EXPECT_EQ(journal->openRecords(), 0u);
  journal.reset();
  EXPECT_TRUE(TKSDKJournal::forCurrentContainer()->takeForReplay().empty());
}

// Bounded: past its records the call still goes on (a handle of 0), said once; once every
// record is retired the journal starts again from the top and takes records again, and
// what the earlier generation left in the file is never read back.
TEST(Journal, FullJournalSaysSoOnceAndEmptiesWhenAllAreRetired) {
  ScopedTempContainer container;
  auto logs = RecordingLogClient::install();
  auto journal = TKSDKJournal::forCurrentContainer();
  const std::string packed = packedEvent("burst", Value(Value::Dictionary{{"level", 7}, {"score", "1234"}}));
  std::vector<TKSDKJournal::Handle> handles;
  for (std::size_t i = 0; i < TKSDKJournal::kMaxRecords; ++i)
    handles.push_back(journal->append(static_cast<double>(i), 0x80, packed));
  EXPECT_GE(handles.size(), 10000u);
  for (auto handle : handles) ASSERT_NE(handle, 0u);
  EXPECT_EQ(journal->append(0, 0x80, packed), 0u);
  EXPECT_EQ(journal->append(0, 0x80, packed), 0u);
  EXPECT_EQ(logs->textsContaining("Journal full").size(), 1u);

  for (auto handle : handles) journal->retire(handle);
  EXPECT_EQ(journal->openRecords(), 0u);
  journal->retire(handles.front());  // again: nothing changes
  const auto kept = journal->append(5.0, 0x80, packedEvent("after", std::nullopt));
  ASSERT_NE(kept, 0u);
  journal->retire(handles.back());  // of the earlier generation: ignored
  EXPECT_EQ(journal->openRecords(), 1u);
  journal.reset();
  EXPECT_EQ(names(TKSDKJournal::forCurrentContainer()->takeForReplay()), (std::vector<std::string>{"after"}));
}

// A damaged or hostile journal: refused whole or from the damage on, said in the log,
// never a crash, never an event built from a damaged record.
TEST(Journal, DamagedOrHostileFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& bytes)> damage;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"torn tail",
       [](const std::string& path, const std::string& bytes) { writeAll(path, bytes.substr(0, bytes.size() - 10)); },
       {"one", "two"}},
      {"wrong checksum in the second record",
       [](const std::string& path, std::string bytes) {
         const auto at = bytes.find("two");
         bytes[at] = 'T';
         writeAll(path, bytes);
       },
       {"one"}},
      {"not a journal",
       [](const std::string& path, const std::string&) { writeAll(path, std::string(4096, 'x')); },
       {}},
      {"huge",
       [](const std::string& path, const std::string& bytes) {
         std::string big = bytes;
         big.resize(TKSDKJournal::kMaxBytes + 1, '\0');
         writeAll(path, big);
       },
       {}},
      {"a FIFO",
       [](const std::string& path, const std::string&) {
         ::unlink(path.c_str());
         ASSERT_TRUE(makeFifo(path));
       },
       {}},
      {"a symbolic link",
       [](const std::string& path, const std::string& bytes) {
         const std::string target = path + ".target";
         writeAll(target, bytes);
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempContainer container;
    {
      auto journal = TKSDKJournal::forCurrentContainer();
      journal->append(1, 0x80, packedEvent("one", std::nullopt));
      journal->append(2, 0x80, packedEvent("two", Value(Value::Dictionary{{"k", "v"}})));
      journal->append(3, 0x80, packedEvent("three", std::nullopt));
    }
    c.damage(journalPath(), usedPart(readAll(journalPath())));
    auto logs = RecordingLogClient::install();
    auto journal = TKSDKJournal::forCurrentContainer();
    ASSERT_TRUE(journal);
    EXPECT_EQ(names(journal->takeForReplay()), c.expected);
    if (c.expected.size() < 3) {
      EXPECT_FALSE(logs->textsContaining("[JOURNAL]").empty());
    }
    // Whatever was there, the journal works on.
    EXPECT_NE(journal->append(4, 0x80, packedEvent("four", std::nullopt)), 0u);
    if (std::string(c.what) == "a symbolic link") {
      // The link went, not what it pointed to.
      EXPECT_TRUE(FileSystem::fileExists(journalPath() + ".target"));
    }
  }
}

// A record that passes its checksum still has to hold one whole event.
TEST(Journal, ParseRefusesRecordsThatDoNotHoldAnEvent) {
  ScopedTempContainer container;
  std::string good;
  {
    auto journal = TKSDKJournal::forCurrentContainer();
    journal->append(1, 0x80, packedEvent("one", std::nullopt));
    journal->append(2, 0x80,
                    std::string("\x05"
                                "ab",
                                3));  // a name longer than the record
    journal->append(3, 0x80,
                    std::string("\x01"
                                "c\x01\x0b\x09",
                                5));                                    // a dictionary of 9 in 0 bytes
    journal->append(4, 0x80, packedEvent("four", std::nullopt) + "x");  // bytes left over
    journal->append(5, 0x80, packedEvent("five", Value(Value::Dictionary{{"k", 1}})));
    good = usedPart(readAll(journalPath()));
  }
  std::string refusal;
  const auto entries = TKSDKJournal::parse(good, &refusal);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"one", "five"}));
  EXPECT_EQ(refusal, "damaged records passed by");
}

// The file format, as a journal of this version writes it (the fuzz target's seed, made
// outside the client): a later build must keep reading it.
TEST(Journal, ReadsTheCommittedJournalFormat) {
  const auto bytes =
      FileSystem::readFile(std::string(TRAKELLE_SOURCE_DIR) + "/tests/fuzz/corpus/journal/three_records");
  ASSERT_TRUE(bytes);
  std::string refusal;
  const auto entries = TKSDKJournal::parse(*bytes, &refusal);
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(names(entries), (std::vector<std::string>{"level_done", "list"}));  // the retired one is passed by
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_DOUBLE_EQ(entries[0].calledAt, 1700000000.5);
  std::string_view packed = entries[0].packed;
  (void)PackedValue::takeTextChecked(packed);
  packed.remove_prefix(1);
  EXPECT_EQ(PackedValue::takeChecked(packed), Value(Value::Dictionary{{"seq", std::int64_t{7}}}));
}

std::string journalDirectory() {
  return FileSystem::join(Platform::container()->cachesDirectory(), TKSDKJournal::kDirectoryName);
}

// A full disk refuses the journal where it reserves its blocks (at the start, and where a
// full file is rewritten), never a store through the mapping with no block behind it.
TEST(Journal, FullDiskRefusesTheJournalWhereItReservesItsBlocks) {
  {
    ScopedTempContainer container;
    ASSERT_FALSE(FileSystem::createDirectories(journalDirectory(), 0700));
    auto logs = RecordingLogClient::install();
    FileFaults::failUnder(journalDirectory(), ENOSPC);
    const auto journal = TKSDKJournal::forCurrentContainer();
    FileFaults::disarm();
    EXPECT_FALSE(journal);
    EXPECT_EQ(logs->textsContaining("events are protected only once cached").size(), 1u);
    EXPECT_FALSE(FileSystem::fileExists(journalPath() + ".new"));
  }
  {
    // Full, half of it closed, and no room for the rewrite: said full, nothing lost.
    ScopedTempContainer container;
    auto journal = TKSDKJournal::forCurrentContainer();
    ASSERT_TRUE(journal);
    const auto packed = packedEvent("e", std::nullopt);
    std::vector<TKSDKJournal::Handle> handles;
    for (std::size_t i = 0; i < TKSDKJournal::kMaxRecords; ++i)
      handles.push_back(journal->append(1e9 + static_cast<double>(i), 0x80, packed));
    for (std::size_t i = 1; i < handles.size(); ++i) journal->retire(handles[i]);
    auto logs = RecordingLogClient::install();
    FileFaults::failUnder(journalDirectory(), ENOSPC);
    EXPECT_EQ(journal->append(2e9, 0x80, packed), 0u);
    FileFaults::disarm();
    EXPECT_EQ(logs->textsContaining("Journal full").size(), 1u);
    EXPECT_EQ(TKSDKJournal::parse(readAll(journalPath())).size(), 1u);
  }
}

// Logging never pauses, so some record is always open: the closed ones' room comes back
// all the same, and a death at any point leaves exactly the open records, the oldest of
// them (open, and cached but not durable) carried through every rewrite.
TEST(Journal, SteadyLoggingStaysProtected) {
  ScopedTempContainer container;
  auto journal = TKSDKJournal::forCurrentContainer();
  ASSERT_TRUE(journal);
  const auto oldest = journal->append(1e9, 0x80, packedEvent("oldest", Value(Value::Dictionary{{"n", 1}})));
  const auto cached = journal->append(1e9, 0x80, packedEvent("cached", std::nullopt));
  journal->markCached(cached);
  const auto packed = packedEvent("e", Value(Value::Dictionary{{"level", 12}, {"score", 3.5}}));
  auto previous = journal->append(1e9, 0x80, packed);
  for (std::size_t i = 1; i < 100'000; ++i) {
    const auto next = journal->append(1e9 + static_cast<double>(i), 0x80, packed);
    ASSERT_NE(next, 0u) << "unprotected from event " << i;
    journal->retire(previous);
    previous = next;
    if (i % 25'000 == 0) {
      const auto open = TKSDKJournal::parse(readAll(journalPath()));
      ASSERT_EQ(names(open), (std::vector<std::string>{"oldest", "e"})) << "after " << i;
      EXPECT_EQ(open.back().calledAt, 1e9 + i);
    }
  }
  EXPECT_EQ(journal->openRecords(), 3u);
  // Handles outlive the rewrites: the first records still close.
  journal->retire(oldest);
  journal->retire(cached);
  journal->retire(previous);
  EXPECT_EQ(journal->openRecords(), 0u);
  EXPECT_TRUE(TKSDKJournal::parse(readAll(journalPath())).empty());
  EXPECT_FALSE(FileSystem::fileExists(journalPath() + ".new"));
}

// Something other than a file at the journal's path, that cannot be removed: the journal is
// not used, rather than written where the next start would not read it.
TEST(Journal, AFolderAtTheJournalsPathIsNotWrittenAround) {
  ScopedTempContainer container;
  ASSERT_FALSE(FileSystem::createDirectories(journalPath(), 0700));
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(journalPath(), "inside"), "x", 0600));
  auto logs = RecordingLogClient::install();
  EXPECT_FALSE(TKSDKJournal::forCurrentContainer());
  EXPECT_EQ(logs->textsContaining("Journal not used").size(), 1u);
  EXPECT_TRUE(FileSystem::fileExists(FileSystem::join(journalPath(), "inside")));
}

// A record's state damaged by one bit is neither read as open (a delivered event sent
// again) nor as closed (an open one dropped without a word).
TEST(Journal, ADamagedStateIsSaidAndNeverReadAsAnotherState) {
  ScopedTempContainer container;
  {
    auto journal = TKSDKJournal::forCurrentContainer();
    const auto delivered = journal->append(1e9, 0x80, packedEvent("delivered", std::nullopt));
    journal->append(1e9, 0x80, packedEvent("open", std::nullopt));
    const auto cached = journal->append(1e9, 0x80, packedEvent("cached", std::nullopt));
    journal->append(1e9, 0x80, packedEvent("last", std::nullopt));
    journal->retire(delivered);
    journal->markCached(cached);
  }
  const std::string bytes = usedPart(readAll(journalPath()));
  // The frames in the order they were written.
  std::vector<std::size_t> frames;
  for (std::size_t at = 32; at + 24 <= bytes.size();) {
    frames.push_back(at);
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, 4);
    at += 24 + ((length + 7) & ~7u);
  }
  ASSERT_EQ(frames.size(), 4u);
  const auto frameAt = [&](std::string_view name) { return frames[name == "delivered" ? 0 : name == "open" ? 1 : 2]; };
  struct Case {
    const char* record;
    std::size_t stateByte;  // 0 or 1 of the two
    unsigned char bit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"delivered", 0, 0x02, {"open", "last"}},
      {"delivered", 1, 0x02, {"open", "last"}},
      {"open", 0, 0x02, {"last"}},
      {"open", 1, 0x01, {"last"}},
      {"cached", 0, 0x01, {"open", "last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " byte " + std::to_string(c.stateByte));
    std::string damaged = bytes;
    auto& byte = damaged[frameAt(c.record) + 20 + c.stateByte];
    byte = static_cast<char>(static_cast<unsigned char>(byte) ^ c.bit);
    std::string refusal;
    EXPECT_EQ(names(TKSDKJournal::parse(damaged, &refusal)), c.expected);
    EXPECT_EQ(refusal, "damaged records passed by");
  }
}

// A forked child inherits the parent's mapping: it neither writes it nor gets a journal.
TEST(Journal, AForkedChildLeavesTheParentsJournalAlone) {
  ScopedTempContainer container;
  auto journal = TKSDKJournal::forCurrentContainer();
  ASSERT_TRUE(journal);
  ASSERT_NE(journal->append(1e9, 0x80, packedEvent("parent_1", std::nullopt)), 0u);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    (void)!::read(go[0], &c, 1);
    const bool wrote = journal->append(1e9, 0x80, packedEvent("child_1", std::nullopt)) != 0;
    journal->retire(1);
    ::_exit(wrote ? 1 : TKSDKJournal::forCurrentContainer() ? 2 : 0);
  }
  ASSERT_NE(journal->append(1e9, 0x80, packedEvent("parent_2", std::nullopt)), 0u);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(names(TKSDKJournal::parse(readAll(journalPath()))), (std::vector<std::string>{"parent_1", "parent_2"}));
}

// A folder someone opened to others is closed again; a later build's journal is left for
// that build, and this one goes without.
TEST(Journal, ALooseFolderIsClosedAndALaterVersionsJournalLeftAlone) {
  {
    ScopedTempContainer container;
    ASSERT_FALSE(FileSystem::createDirectories(journalDirectory(), 0700));
    ASSERT_EQ(::chmod(journalDirectory().c_str(), 0777), 0);
    ASSERT_TRUE(TKSDKJournal::forCurrentContainer());
    struct stat st {};
    ASSERT_EQ(::stat(journalDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    ScopedTempContainer container;
    ASSERT_FALSE(FileSystem::createDirectories(journalDirectory(), 0700));
    std::string later(4096, '\0');
    std::memcpy(later.data(), "TKJOURN2", 8);
    writeAll(journalPath(), later);
    auto logs = RecordingLogClient::install();
    EXPECT_FALSE(TKSDKJournal::forCurrentContainer());
    EXPECT_EQ(readAll(journalPath()), later);
    EXPECT_EQ(logs->textsContaining("later version").size(), 1u);
  }
}

TEST(Journal, ARecordsTimeMustBeOneACallWasMadeAt) {
  const double now = 1.8e9;
  struct Case {
    double calledAt;
    bool plausible;
  };
  const std::vector<Case> cases = {
      {now, true},
      {now - 400 * 86'400.0, true},
      {now + 60, true},
      {now + 3600, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
      {1e300, false},
      {-12345.5, false},
      {0, false},
      {9223372036854775807.0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TKSDKJournal::isPlausibleCallTime(c.calledAt, now), c.plausible) << c.calledAt;
}

}  // namespace
}  // namespace trakelle

namespace trakelle {
namespace {

// The C interface's report: an event in its delay is not answered and is in the journal.
TEST(JournalCInterface, DeliveryReportCountsAnEventInItsDelay) {
  ScopedTempContainer container;
  // The event stays in its delay: the clock does not move, and nothing goes out.
  const auto previousClock = Platform::clock();
  Platform::setClock(std::make_shared<ManualClock>());
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  trakelle_delivery_report report{};
  ASSERT_EQ(trakelle_get_delivery_report(client, &report), TRAKELLE_OK);
  EXPECT_EQ(report.in_journal, 0u);
  EXPECT_EQ(trakelle_get_delivery_report(client, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);

  ASSERT_EQ(trakelle_set_dev_key(client, "journalDevKey-1234"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_app_id(client, "123456789"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_log_event(client, "level_done", "{\"level\":1}", nullptr, nullptr), TRAKELLE_OK);
  ASSERT_EQ(trakelle_get_delivery_report(client, &report), TRAKELLE_OK);
  EXPECT_EQ(report.in_journal, 1u);
  EXPECT_EQ(report.not_answered, 1u);
  EXPECT_EQ(report.all_delivered, 0);
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
  EXPECT_EQ(trakelle_get_delivery_report(client, &report), TRAKELLE_ERROR_RELEASED);
  Platform::setClock(previousClock);
}

}  // namespace
}  // namespace trakelle
