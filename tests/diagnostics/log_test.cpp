/*
 * Log calls go through the static TKSDKLog hub, and the tests check what arrives at its clients:
 * the shared console, whose lines land in a recording system log, clients that keep the messages
 * they get, and a proxy that collects lines. The fixture attaches the console in a reset state and
 * detaches the clients at the end, since the hub serves one test after another. Logging can be
 * asynchronous, so results are read after a flush, a synchronous log call or a sync on the logging
 * queue. The death tests at the end check that calls made on the wrong queue abort.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/TKSDKException.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "logupload/TKSDKLogProxyClient.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"
#include "support/RecordingSystemLog.h"

namespace trakelle {
namespace {

// Keeps every message it is handed, in order.
class RecordingClient : public TKSDKLogBaseClient {
 public:
  RecordingClient() : TKSDKLogBaseClient("test.recording") {}
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override {
    // The lock lets a test read messages() while a delivery is still in progress.
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  void flush() override { ++flushes_; }
  std::vector<std::shared_ptr<const TKSDKLogMessage>> messages() const {
    // Hands out a copy, so a caller can walk the list without holding the lock.
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // messages() takes the lock itself, and std::mutex is not recursive, so this method must not
    // lock as well. The returned copy lives until the loop ends.
    for (const auto& m : messages()) out.push_back(m->message());
    return out;
  }
  // Atomic because tests read the count directly, without going through mutex_.
  std::atomic<int> flushes_{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const TKSDKLogMessage>> messages_;
};

class LogHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systemLog_ = RecordingSystemLog::install();
    console_ = TKSDKLogConsoleClient::sharedInstance();
    TKSDKLog::addClient(console_);
    // The console is a shared instance: an option or key set by an earlier test would still apply
    // here, so both are put back before the test body runs.
    console_->setLoggerOption(0);
    console_->setExceptionalString("");
  }
  // Removal is queued in order with messages, so the flush comes after it and lets both finish
  // while the recorder is still installed. Only then is the system log reset.
  void TearDown() override {
    for (auto& client : added_) TKSDKLog::removeClient(client);
    TKSDKLog::removeClient(console_);
    TKSDKLog::flush();
    Platform::setSystemLog(nullptr);
  }
  std::shared_ptr<RecordingClient> addRecordingClient() {
    auto client = std::make_shared<RecordingClient>();
    TKSDKLog::addClient(client);
    added_.push_back(client);
    return client;
  }
  std::vector<RecordingSystemLog::Line> consoleLines() {
    // Lines logged asynchronously may still be queued; without the flush the recorder could be
    // read too early. The flush reaches the clients' own flush() too, which matters to tests that
    // count flushes or fill a collection.
    TKSDKLog::flush();
    return systemLog_->lines();
  }

  std::shared_ptr<RecordingSystemLog> systemLog_;
  std::shared_ptr<TKSDKLogConsoleClient> console_;
  // Clients that TearDown has to detach. A test that registers a client by itself must add it here
  // or remove it, or it stays attached during later tests.
  std::vector<std::shared_ptr<TKSDKLogBaseClient>> added_;
};

TEST_F(LogHubTest, ConsoleShowsOnlyAlwaysShownMessagesOutsideDebugMode) {
  TKSDKLog::logMessage("hidden", TKSDKLogFlag::Ordinary, true);
  TKSDKLog::logMessage("shown", TKSDKLogFlag::Ordinary | TKSDKLogFlag::AlwaysShow, true);
  auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, SystemLogLevel::Info);
  EXPECT_EQ(lines[0].subsystem, "com.trakelle.lib");
  EXPECT_EQ(lines[0].category, "TrakelleSDK");
  // Only the end of the prefix is matched, because what stands between the brackets depends on the
  // thread that runs the test.
  EXPECT_NE(lines[0].text.find("] shown"), std::string::npos) << lines[0].text;
}

TEST_F(LogHubTest, DebugModeWritesEachLevelTheFlagAsksFor) {
  console_->setLoggerOption(1);
  struct Case {
    std::uint64_t flag;
    std::vector<SystemLogLevel> levels;
  };
  // Flags combine as bits: the third case sets two of them and expects two lines, info before
  // error. The last two cases set neither Ordinary nor Error, so even debug mode writes nothing
  // for them.
  const std::vector<Case> cases = {
      {TKSDKLogFlag::Ordinary, {SystemLogLevel::Info}},
      {TKSDKLogFlag::Error, {SystemLogLevel::Error}},
      {TKSDKLogFlag::Ordinary | TKSDKLogFlag::Error, {SystemLogLevel::Info, SystemLogLevel::Error}},
      {TKSDKLogFlag::AlwaysShow, {}},
      {TKSDKLogFlag::Exception, {}},
  };
  for (const auto& c : cases) {
    // Drops the lines of the previous case, so the levels gathered below belong to this flag
    // alone.
    systemLog_->clear();
    TKSDKLog::logMessage("text", c.flag, true);
    auto lines = consoleLines();
    std::vector<SystemLogLevel> levels;
    for (const auto& line : lines) levels.push_back(line.level);
    EXPECT_EQ(levels, c.levels) << "flag " << c.flag;
  }
}

TEST_F(LogHubTest, ConsoleLinePrefixesTheQueueLabelOfTheCaller) {
  console_->setLoggerOption(1);
  auto queue = DispatchQueue::serial("test.caller-queue");
  // The prefix must name the queue tklog was called on, not the one that later writes the line.
  queue->sync([] { tklog("[START] hello %@ %d", std::string("world"), 7); });
  auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[test.caller-queue] [START] hello world 7");
}

// A host's own thread runs no queue (in client-thread mode not even the main one): its
// lines name the thread instead of showing an empty label.
TEST_F(LogHubTest, ConsoleLineFromAThreadOutsideEveryQueueNamesTheThread) {
  console_->setLoggerOption(1);
  long long id = 0;
  std::thread host([&] {
    ::pthread_setname_np(::pthread_self(), "game-loop");
    // The kernel's thread id can only be read on the thread itself, so it is passed out through
    // id; the join below makes it visible to the test thread.
    id = static_cast<long long>(::gettid());
    tklog("[SET] from the game");
  });
  host.join();
  auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[thread " + std::to_string(id) + " (game-loop)] [SET] from the game");
}

TEST_F(LogHubTest, DeveloperKeyIsMaskedInEveryLine) {
  console_->setLoggerOption(1);
  // A message still waiting for the clients must not carry a later line past the mask.
  tklog("[SET] before the key is known");
  console_->setExceptionalString("AbCdEfGhIjKl");
  tklog("[SET] key AbCdEfGhIjKl, again AbCdEfGhIjKl.");
  auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 2u);
  // Both occurrences are masked: the first two and last two letters stay, with five stars between
  // them.
  EXPECT_NE(lines[1].text.find("key Ab*****Kl, again Ab*****Kl."), std::string::npos) << lines[1].text;
  EXPECT_EQ(lines[1].text.find("AbCdEfGhIjKl"), std::string::npos);
  // Masking applies to the written lines only; the getter still returns the key as it was set.
  EXPECT_EQ(console_->exceptionalString(), "AbCdEfGhIjKl");
}

TEST(LogConsoleMasking, MaskKeepsTwoCharactersAtEachEnd) {
  struct Case {
    const char* key;
    const char* mask;
  };
  // Four characters is the shortest key that keeps its ends; "abc" and the empty key become stars
  // only. There are five stars whatever the length, so the mask does not tell how long the key is.
  // The last case counts characters, not bytes: é and à take two bytes each in UTF-8, so cutting
  // after two bytes would keep é alone.
  for (const auto& c : std::vector<Case>{{"abc", "*****"},
                                         {"", "*****"},
                                         {"abcd", "ab*****cd"},
                                         {"AbCdEfGhIjKl", "Ab*****Kl"},
                                         {"éàxyzüö", "éà*****üö"}}) {
    EXPECT_EQ(TKSDKLogConsoleClient::hiddenStringWithExceptionalString(c.key), c.mask) << c.key;
  }
  // A missing search text or a missing replacement leaves the message as it is.
  EXPECT_EQ(TKSDKLogConsoleClient::replaceInMessage("a key b", std::nullopt, "x"), "a key b");
  EXPECT_EQ(TKSDKLogConsoleClient::replaceInMessage("a key b", "key", std::nullopt), "a key b");
  EXPECT_EQ(TKSDKLogConsoleClient::replaceInMessage("keykey", "key", "k"), "kk");
}

TEST_F(LogHubTest, ClientRegisteredTwiceSeesEachMessageOnceAndInOrder) {
  auto client = addRecordingClient();
  // The helper has already registered this client. If the second registration counted, there would
  // be 100 texts and two flushes instead of 50 and one.
  TKSDKLog::addClient(client);
  for (int i = 0; i < 50; ++i) TKSDKLog::logMessage(std::to_string(i), TKSDKLogFlag::Ordinary, true);
  TKSDKLog::flush();
  auto texts = client->texts();
  ASSERT_EQ(texts.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  EXPECT_EQ(client->flushes_.load(), 1);
}

TEST_F(LogHubTest, RegistrationTakesEffectInOrderWithMessages) {
  auto client = std::make_shared<RecordingClient>();
  TKSDKLog::logMessage("before", TKSDKLogFlag::Ordinary, true);
  // Nothing waits between these calls, so the result depends on add and remove taking their turn
  // among the queued messages. If they took effect at once, the client could still receive
  // "before" or miss "during".
  TKSDKLog::addClient(client);
  TKSDKLog::logMessage("during", TKSDKLogFlag::Ordinary, true);
  TKSDKLog::removeClient(client);
  TKSDKLog::logMessage("after", TKSDKLogFlag::Ordinary, true);
  TKSDKLog::flush();
  EXPECT_EQ(client->texts(), std::vector<std::string>{"during"});
}

// While no client would take a plain line, callers skip it without formatting it; whatever
// makes a client take lines again (an option, a flush that empties a full collection) is
// followed by the very next line, which reads as it always did.
TEST_F(LogHubTest, LinesNobodyTakesAreSkippedUntilAClientTakesThemAgain) {
  auto proxy = std::make_shared<TKSDKLogProxyClient>();
  TKSDKLog::addClient(proxy);
  added_.push_back(proxy);
  // Returns once the messages queued earlier have been handed out. A flush would do that too, but
  // would also ask the clients to flush, which can empty the proxy's collection.
  const auto handedOut = [] { TKSDKLog::loggingQueue()->sync([] {}); };
  const auto collected = [&proxy] {
    std::vector<std::string> lines;
    // Passes through the logging queue first and the proxy's queue second, so lines logged before
    // the call have been handed out and stored when the list is copied.
    TKSDKLog::loggingQueue()->sync([&] { proxy->loggerQueue()->sync([&] { lines = proxy->logs().lines(); }); });
    return lines;
  };

  // The console is at option 0, but the undecided proxy still collects, so plain lines have a
  // taker.
  EXPECT_FALSE(TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary));
  tklog("[GATE] %@", std::string(TKSDKLogProxyClient::kByteBudget, 'x'));  // fills the collection
  handedOut();
  EXPECT_TRUE(TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary));
  EXPECT_TRUE(TKSDKLog::nobodyListens(TKSDKLogFlag::Error));
  // The console shows AlwaysShow lines even at option 0, and exceptions are never skipped this
  // way, so a full proxy does not close the gate for either.
  EXPECT_FALSE(TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary | TKSDKLogFlag::AlwaysShow));
  EXPECT_FALSE(TKSDKLog::nobodyListens(TKSDKLogFlag::Exception));
  tklog("[GATE] skipped");
  // The one line is the filler; the skipped text never reached the collection.
  EXPECT_EQ(collected().size(), 1u);

  // The proxy is still full, so the console's option alone has to open the gate again.
  console_->setLoggerOption(1);
  tklog("[GATE] shown %@ %d", std::string("again"), 2);
  auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("] [GATE] shown again 2"), std::string::npos) << lines[0].text;
  console_->setLoggerOption(0);
  tklog("[GATE] hidden");
  handedOut();
  EXPECT_TRUE(TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary));
  // The service repeats its monitoring option in every answer: the same value again is no
  // change, and lines stay skipped.
  console_->setLoggerOption(0);
  EXPECT_TRUE(TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary));

  // A decided proxy sends and empties its collection on a flush; the next line is kept.
  proxy->setLoggerOption(1);
  TKSDKLog::flush();
  // Logging from a named queue gives the kept line a known label after its time stamp.
  DispatchQueue::serial("test.gate-caller")->sync([] { tklog("[GATE] kept %d", 3); });
  const auto kept = collected();
  // A count of one shows that the flush removed the filler and that the gate opened in time for
  // this line.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find(") [test.gate-caller] [GATE] kept 3"), std::string::npos) << kept[0];
}

TEST_F(LogHubTest, ExceptionRecordReachesClientsButNeverTheConsole) {
  console_->setLoggerOption(1);
  auto client = addRecordingClient();
  TKSDKLog::logException("TrakelleUtils_JSONFromParameters", "broken body");
  // The exception entry is synchronous: the record is there without a flush.
  auto messages = client->messages();
  ASSERT_EQ(messages.size(), 1u);
  // Clients get the exception object itself, not a plain text message, so its label and
  // description can be read separately.
  auto exception = std::dynamic_pointer_cast<const TKSDKException>(messages[0]);
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->flag(), TKSDKLogFlag::Exception);
  EXPECT_EQ(exception->exceptionLabel(), "TrakelleUtils_JSONFromParameters");
  EXPECT_EQ(exception->exceptionDescription(), "broken body");
  EXPECT_TRUE(consoleLines().empty());
}

// A client that meets a failure while handling a message or a flush reports it through
// the synchronous exception entry; the hub is waiting for that very client.
class SelfReportingClient : public RecordingClient {
 public:
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override {
    // Stores the message before reporting, so "trigger" comes ahead of "while logging" in the
    // recorded order.
    RecordingClient::logMessage(message);
    if (message->message() == "trigger") TKSDKLog::logException("Client_logMessage", "while logging");
  }
  void flush() override {
    RecordingClient::flush();
    // Reports on the first flush only; otherwise the second flush in the test would queue another
    // record.
    if (flushes_ == 1) TKSDKLog::logException("Client_flush", "while flushing");
  }
};

TEST_F(LogHubTest, ExceptionReportedFromInsideAClientDoesNotDeadlock) {
  auto client = std::make_shared<SelfReportingClient>();
  TKSDKLog::addClient(client);
  added_.push_back(client);
  // The false makes the call wait for the clients, so the exception is reported while the hub is
  // waiting for this one.
  TKSDKLog::logMessage("trigger", TKSDKLogFlag::Ordinary, false);
  TKSDKLog::flush();
  TKSDKLog::flush();  // delivers what the first flush queued
  auto texts = client->texts();
  EXPECT_EQ(texts, (std::vector<std::string>{"trigger", "while logging", "while flushing"}));
}

TEST_F(LogHubTest, ExceptionReportedOnTheLoggingQueueIsQueued) {
  auto client = addRecordingClient();
  // Here the caller already occupies the queue that a synchronous report would wait for, so the
  // record is queued and needs the flush below before it can be read.
  TKSDKLog::loggingQueue()->sync([] { TKSDKLog::logException("Hub_internal", "on the hub"); });
  TKSDKLog::flush();
  EXPECT_EQ(client->texts(), std::vector<std::string>{"on the hub"});
}

TEST_F(LogHubTest, SynchronousLoggingReturnsAfterEveryClientHandledIt) {
  auto client = addRecordingClient();
  TKSDKLog::logMessage("now", TKSDKLogFlag::Ordinary, false);
  // No flush comes first: the text can only be counted on here because the call itself waited.
  EXPECT_EQ(client->texts(), std::vector<std::string>{"now"});
}

// A failed assertion ends the process in debug builds only; release builds log it and go on.
#ifdef NDEBUG
#define SKIP_WITHOUT_FATAL_ASSERTIONS() GTEST_SKIP() << "assertions only log in release builds"
#else
// Expands to a harmless statement, so the semicolon after the macro works in both builds.
#define SKIP_WITHOUT_FATAL_ASSERTIONS() static_cast<void>(0)
#endif

TEST(LogHubDeathTest, FlushOnTheLoggingQueueTripsTheAssertion) {
  SKIP_WITHOUT_FATAL_ASSERTIONS();
  // The "threadsafe" style runs the test binary afresh for the child process; a plain fork would
  // copy only the calling thread, which is unreliable once queues have their own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // flush() waits for queued messages to be delivered, so on the logging queue it would wait for
  // itself.
  EXPECT_DEATH(TKSDKLog::loggingQueue()->sync([] { TKSDKLog::flush(); }),
               "This method shouldn't be run on the logging queue");
}

TEST(LogHubDeathTest, OptionAccessFromTheClientQueueTripsTheAssertion) {
  SKIP_WITHOUT_FATAL_ASSERTIONS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto console = TKSDKLogConsoleClient::sharedInstance();
  // The setter is meant for callers outside the client's queue. Code already running on that queue
  // has to use the field directly, as the expected message says.
  EXPECT_DEATH(console->loggerQueue()->sync([&] { console->setLoggerOption(1); }), "MUST access ivar directly");
}

}  // namespace
}  // namespace trakelle
