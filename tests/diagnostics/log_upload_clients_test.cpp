// The remote debugger and the proxy: what they collect, within which budget, and when they
// hand it over for upload.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/TKSDKCollectedLogs.h"
#include "diagnostics/TKSDKLogMessage.h"
#include "logupload/TKSDKLogProxyClient.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "logupload/TKSDKRemoteDebuggerClient.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/ManualClock.h"
#include "support/RecordingLogClient.h"

namespace trakelle {
namespace {

// Twelve characters, so its masked form is ab*****kl, which the tests look for in collected lines.
constexpr const char* kDevKey = "abcdefghijkl";

// Keeps upload payloads in memory instead of sending them. The list an upload lands in tells which
// call was used: remoteDebuggingCall fills plain, remoteDebuggingCallV2 fills encrypted. Both hold
// the text exactly as the client passed it, so the tests can parse either as JSON.
class RecordingUploads : public TKSDKLogUploadDataSource {
 public:
  std::optional<std::string> advertisingIdentifier() const override { return "ad-id"; }
  std::string trakelleUID() const override { return "uid-7"; }
  std::string sdkVersion() const override { return "version: 6.14.3"; }
  std::string devKey() const override { return kDevKey; }
  std::string appleAppID() const override { return "42"; }
  void remoteDebuggingCall(const std::string& data) override { record(plain, data); }
  void remoteDebuggingCallV2(const std::string& data) override { record(encrypted, data); }

  // The "data" lines of each upload.
  static std::vector<std::string> lines(const std::string& upload) {
    std::vector<std::string> out;
    const auto parsed = parseJson(upload);
    // An upload that is not JSON gives no lines, so the caller's size check fails.
    if (!parsed) return out;
    for (const auto& line : *parsed.value()->find("data")->getIf<Value::Array>()) out.push_back(*line.asString());
    return out;
  }

  std::mutex mutex;
  std::vector<std::string> plain;
  std::vector<std::string> encrypted;

 private:
  void record(std::vector<std::string>& into, const std::string& data) {
    std::lock_guard lock(mutex);
    into.push_back(data);
  }
};

class LogUploadClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is shared by the whole process, so the previous one is kept and put back in
    // TearDown.
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
  }
  void TearDown() override { Platform::setClock(previousClock_); }

  // What the hub would do: hand the client a message on the client's own queue.
  template <class Client>
  static void deliver(Client& client, const std::string& text) {
    auto message = std::make_shared<TKSDKLogMessage>(text, 1);
    // sync returns after the client has handled the message, so a test can check the collection
    // right away.
    client.loggerQueue()->sync([&] { client.logMessage(message); });
  }
  template <class Client>
  static void flush(Client& client) {
    client.loggerQueue()->sync([&] { client.flush(); });
  }
  template <class Client>
  static void setOption(Client& client, std::uint64_t option) {
    client.setLoggerOption(option);
    (void)client.loggerOption();  // lands once the read comes back
  }

  // Moves only when a test advances it, which makes the elapsed times in collected lines exact.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  std::shared_ptr<RecordingUploads> uploads_ = std::make_shared<RecordingUploads>();
};

TEST_F(LogUploadClients, ElapsedTimeIsWrittenAsHoursMinutesSecondsAndMilliseconds) {
  struct Case {
    std::int64_t milliseconds;
    const char* text;
  };
  // 65'007 ms is one minute (60'000), five seconds (5'000) and 7 ms. Hours are not folded into
  // days: the last case simply grows to three digits.
  for (const Case& c : {Case{0, "00:00:00:000"}, Case{65'007, "00:01:05:007"}, Case{11 * 3'600'000, "11:00:00:000"},
                        Case{100 * 3'600'000 + 59'999, "100:00:59:999"}}) {
    EXPECT_EQ(TKSDKCollectedLogs::timeInfo(c.milliseconds), c.text);
  }
  TKSDKCollectedLogs logs(100);
  // The collection exists before the clock moves, so the 65.007 seconds show up in its line as
  // 00:01:05:007.
  clock_->advance(65.007);
  const TKSDKLogMessage message("[SET] key abcdefghijkl set", 1);
  logs.setExceptionalString(kDevKey);
  const std::string line = logs.format(message);
  EXPECT_NE(line.find("(00:01:05:007) ["), std::string::npos) << line;
  EXPECT_NE(line.find("] [SET] key ab*****kl set"), std::string::npos) << line;
  EXPECT_EQ(line.find(kDevKey), std::string::npos);
}

TEST_F(LogUploadClients, RemoteDebuggerUploadsWithinItsBudgetOnlyAfterBackgrounding) {
  auto client = std::make_shared<TKSDKRemoteDebuggerClient>();
  client->setDataSource(uploads_);
  client->setExceptionalString(kDevKey);
  setOption(*client, 1);
  const std::string chunk(1000, 'x');
  // Each text is 1000 + 5 + 12 = 1017 characters, so 120 of them come to 122'040, more than the
  // budget takes.
  for (int i = 0; i < 120; ++i) deliver(*client, chunk + " key " + kDevKey);
  // Collection stops once the budget is passed; the last line in may pass it.
  EXPECT_GT(client->logs().size(), TKSDKRemoteDebuggerClient::kByteBudget);
  // The slack of 1200 covers one more line: 1000 characters of filler, the masked key and the
  // prefix.
  EXPECT_LT(client->logs().size(), TKSDKRemoteDebuggerClient::kByteBudget + 1200);

  auto log = RecordingLogClient::install();
  // The option is on and there are lines to send, so only the missing background flag can hold the
  // upload back.
  flush(*client);
  EXPECT_FALSE(log->textsContaining("[RDC] Flush called not on didEnterBackground.").empty());
  EXPECT_TRUE(uploads_->encrypted.empty());
  EXPECT_GT(client->logs().size(), 0u);  // kept for the flush after backgrounding

  client->setDidEnterBackground(true);
  flush(*client);
  ASSERT_EQ(uploads_->encrypted.size(), 1u);
  const auto lines = RecordingUploads::lines(uploads_->encrypted[0]);
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines.back(), TKSDKRemoteDebuggerClient::kLimitLine);
  std::size_t bytes = 0;
  // Leaves out the closing limit line, which is not a collected message. The collection went past
  // the budget, but the messages actually sent must fit within it.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    bytes += lines[i].size();
    EXPECT_EQ(lines[i].find(kDevKey), std::string::npos);
    EXPECT_NE(lines[i].find("key ab*****kl"), std::string::npos);
  }
  EXPECT_LE(bytes, TKSDKRemoteDebuggerClient::kByteBudget);
  const auto payload = parseJson(uploads_->encrypted[0]);
  EXPECT_EQ(*payload.value()->find("uid"), Value("uid-7"));
  // Unlike the proxy's payload, this one must not carry the key at all, neither in a field of its
  // own nor inside a line.
  EXPECT_EQ(payload.value()->find("devkey"), nullptr);
  // A sent collection is emptied, so the same lines do not go out twice.
  EXPECT_EQ(client->logs().size(), 0u);

  // The background flag stays: the next flush with lines uploads again, without a limit line.
  deliver(*client, "later");
  flush(*client);
  ASSERT_EQ(uploads_->encrypted.size(), 2u);
  EXPECT_EQ(RecordingUploads::lines(uploads_->encrypted[1]).size(), 1u);
}

TEST_F(LogUploadClients, RemoteDebuggerSaysWhyItSendsNothing) {
  auto client = std::make_shared<TKSDKRemoteDebuggerClient>();
  client->setDataSource(uploads_);
  // Set from the start, so that backgrounding is never the reason for the refusals below. Each
  // step then removes one reason and meets the next: undecided, disabled, nothing collected.
  client->setDidEnterBackground(true);
  auto log = RecordingLogClient::install();
  deliver(*client, "collected while undecided");
  flush(*client);
  EXPECT_FALSE(log->textsContaining("[RDC] RemoteDebugger Client is in `skip` mode").empty());
  setOption(*client, 0);
  flush(*client);
  EXPECT_FALSE(log->textsContaining("[RDC] Remote Debugger Client is disabled").empty());
  setOption(*client, 1);
  // Empties the collection on the client's own queue, so that with the option on, an empty
  // collection is the only reason left.
  client->loggerQueue()->sync([&] { client->purgeLogs(); });
  flush(*client);
  EXPECT_FALSE(log->textsContaining("[RDC] No logs to send.").empty());
  EXPECT_TRUE(uploads_->encrypted.empty());
}

TEST_F(LogUploadClients, ProxySendsOnlyOnceMonitoringIsOn) {
  auto client = std::make_shared<TKSDKLogProxyClient>();
  client->setDataSource(uploads_);
  client->setExceptionalString(kDevKey);
  (void)client->loggerOption();  // the mask lands between messages, as the hub delivers them
  deliver(*client, std::string("first ") + kDevKey);
  deliver(*client, "second");
  flush(*client);  // undecided: collects, sends nothing
  EXPECT_TRUE(uploads_->plain.empty());
  EXPECT_EQ(client->logs().lines().size(), 2u);

  setOption(*client, 1);
  // Read before the flush, because the flush empties the collection and the notice in the upload
  // quotes the size from before.
  const auto size = client->logs().size();
  flush(*client);
  ASSERT_EQ(uploads_->plain.size(), 1u);
  const auto lines = RecordingUploads::lines(uploads_->plain[0]);
  ASSERT_EQ(lines.size(), 3u);
  // The notice counts the two messages collected, not itself, though it travels as the third line.
  EXPECT_EQ(lines[2], "[PROXY] Will remove 2 items, size: " + std::to_string(size));
  // Masking covers the log lines only; the payload's own devkey field, checked below, holds the
  // full key.
  EXPECT_EQ(lines[0].find(kDevKey), std::string::npos);
  const auto payload = parseJson(uploads_->plain[0]);
  EXPECT_EQ(*payload.value()->find("devkey"), Value(kDevKey));  // the service expects it there
  // The proxy sends this fixed text, spelled exactly so, and not the "ad-id" that the data source
  // offers. Correcting the spelling on one side only would fail the comparison.
  EXPECT_EQ(*payload.value()->find("advertiserId"), Value("unimplemeted"));

  setOption(*client, 0);  // monitoring off: nothing more is collected or sent
  deliver(*client, "third");
  flush(*client);
  // Zero shows that "third" was not collected; the unchanged upload count below shows that the
  // flush sent nothing either.
  EXPECT_EQ(client->logs().size(), 0u);
  EXPECT_EQ(uploads_->plain.size(), 1u);

  // The budget holds the memory: far more input than 204800 bytes stays near it.
  setOption(*client, 1);
  // 300 lines of 1000 characters make 300'000, well above the budget. As with the remote debugger,
  // the last line accepted may run past it, hence the slack in the check.
  for (int i = 0; i < 300; ++i) deliver(*client, std::string(1000, 'y'));
  EXPECT_LT(client->logs().size(), TKSDKLogProxyClient::kByteBudget + 1200);
}

}  // namespace
}  // namespace trakelle
