#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKHostSettings.h"
#include "facade/TKSDKMainQueue.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/time/Clock.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleHost.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {
namespace {

// The host's sink, keeping what it receives.
class SinkLines {
 public:
  SinkLines() {
    TrakelleHost::setLogSink([this](TrakelleLogLevel level, std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(level, std::string(line));
    });
  }
  ~SinkLines() { TrakelleHost::setLogSink(nullptr); }

  std::vector<std::pair<TrakelleLogLevel, std::string>> containing(const std::string& needle) {
    TKSDKLog::flush();
    std::lock_guard guard(mutex_);
    std::vector<std::pair<TrakelleLogLevel, std::string>> found;
    for (const auto& line : lines_) {
      if (line.second.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<TrakelleLogLevel, std::string>> lines_;
};

TEST(HostSettings, ConnectToTakesAnAddressAndAPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", true, "127.0.0.1", 8443},
      {"[::1]:443", true, "::1", 443},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":443", false, "", 0},
      {"8443", false, "", 0},
      // A name would be resolved by whoever controls DNS: only address literals are taken.
      {"sandbox.example:443", false, "", 0},
      {"127.0.0.1:+443", false, "", 0},
      // Made of address characters, yet no address: each parsed, not just looked at.
      {"cafe.be:443", false, "", 0},
      {"face:443", false, "", 0},
      {"999.999.999.999:443", false, "", 0},
      {"1.2.3.4.5.6:443", false, "", 0},
      {"::1:443", false, "", 0},
      {"[127.0.0.1]:443", false, "", 0},
      {"[fe80::1%eth0]:443", false, "", 0},
      {"[2001:db8::7]:8443", true, "2001:db8::7", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = TKSDKHostSettings::parseConnectTo(c.text);
    ASSERT_EQ(endpoint.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(endpoint->address, c.address);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

// What the host sets wins over the environment; what it leaves out comes from there, and
// the transport gets the result.
TEST(HostSettings, ApiWinsOverTheEnvironmentWhichFillsTheRest) {
  const auto previousTransport = URLSessionConfiguration::hostSettings();
  ::setenv("TRAKELLE_CA_FILE", "/env/ca.pem", 1);
  ::setenv("TRAKELLE_CONNECT_TO", "127.0.0.1:9000", 1);
  ASSERT_TRUE(TrakelleHost::setHostSettings({std::nullopt, std::string("127.0.0.2:9443")}));
  EXPECT_FALSE(TrakelleHost::setHostSettings({std::string("/other.pem"), std::string("not-an-endpoint")}));

  const auto effective = TrakelleHost::hostSettings();
  EXPECT_EQ(effective.extraCAFile, "/env/ca.pem");
  EXPECT_EQ(effective.connectTo, "127.0.0.2:9443");
  TKSDKHostSettings::applyToTransport();
  const auto transport = URLSessionConfiguration::hostSettings();
  EXPECT_EQ(transport.extraCAFile, "/env/ca.pem");
  ASSERT_TRUE(transport.connectTo);
  EXPECT_EQ(transport.connectTo->address, "127.0.0.2");
  EXPECT_EQ(transport.connectTo->port, 9443);

  ::unsetenv("TRAKELLE_CA_FILE");
  ::unsetenv("TRAKELLE_CONNECT_TO");
  TKSDKHostSettings::reset();
  URLSessionConfiguration::setHostSettings(previousTransport);
}

class HostFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
  }
  void TearDown() override {
    if (lib_) TKSDKFacadeAccess::state(*lib_)->serial->sync([] {});
    lib_.reset();
    TrakelleLib::resetSDK();
    Platform::setClock(previousClock_);
  }
  TrakelleLib& lib() {
    if (!lib_) lib_ = TrakelleLib::shared();
    return *lib_;
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  std::shared_ptr<TrakelleLib> lib_;
};

// A host that never pumps hears about it: work that waits through one whole look of the
// watch is reported once, with what to do; a pumped queue is never reported.
TEST_F(HostFacade, UnpumpedMainQueueWorkIsReportedOnce) {
  lib();  // the client is in use, its console among the log clients
  SinkLines sink;
  TKSDKMainQueue::checkOnce();  // forget whatever an earlier look saw
  DispatchQueue::main()->async([] {});
  EXPECT_FALSE(TKSDKMainQueue::checkOnce());  // first sight: it may just have arrived
  EXPECT_TRUE(TKSDKMainQueue::checkOnce());
  EXPECT_FALSE(TKSDKMainQueue::checkOnce());  // said once is enough for this stall
  const auto lines = sink.containing("[MAIN]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, TrakelleLogLevel::Error);
  // Both ways out, in both interfaces: a C host does not know the C++ names.
  for (const char* call :
       {"TrakelleHost::pumpMainQueue()", "trakelle_pump_main_queue", "TrakelleHost::setMainQueueMode",
        "trakelle_set_main_queue_mode(TRAKELLE_MAIN_QUEUE_CLIENT_THREAD)"}) {
    EXPECT_NE(lines[0].second.find(call), std::string::npos) << call << " in " << lines[0].second;
  }

  TrakelleHost::pumpMainQueue();
  DispatchQueue::main()->async([] {});
  EXPECT_FALSE(TKSDKMainQueue::checkOnce());
  TrakelleHost::pumpMainQueue();
  EXPECT_FALSE(TKSDKMainQueue::checkOnce());
  EXPECT_EQ(sink.containing("[MAIN]").size(), 1u);
}

// The sink gets the console's lines, and the developer key only ever masked.
TEST_F(HostFacade, LogSinkReceivesTheConsoleLinesWithTheKeyMasked) {
  SinkLines sink;
  lib().setIsDebug(true);
  lib().setTrakelleDevKey("Qz4mT8vWp2LsKd");
  EXPECT_FALSE(sink.containing("[SET] Trakelle developer key: Qz*****Kd").empty());
  EXPECT_TRUE(sink.containing("Qz4mT8vWp2LsKd").empty());
}

TEST_F(HostFacade, OptionsApplyWhatTheyHoldAndKeepTheRest) {
  lib().setCurrencyCode(std::string("EUR"));
  lib().setMinTimeBetweenSessions(7);
  TrakelleOptions options;
  options.devKey = "Qz4mT8vWp2LsKd";
  options.appleAppID = "id987654";
  options.host = "collect.example";
  options.hostPrefix = "eu";
  options.anonymizeUser = true;
  options.additionalData = Value(Value::Dictionary{{"tier", "gold"}});
  lib().setOptions(options);

  EXPECT_EQ(lib().trakelleDevKey(), "Qz4mT8vWp2LsKd");
  EXPECT_EQ(lib().appleAppID(), "987654");
  // The host was set before the id, so the id did not replace it with the per-app one.
  EXPECT_EQ(lib().host(), "collect.example");
  EXPECT_EQ(lib().hostPrefix(), "eu");
  EXPECT_TRUE(lib().anonymizeUser());
  EXPECT_EQ(lib().customData(), Value(Value::Dictionary{{"tier", "gold"}}));
  EXPECT_EQ(lib().currencyCode(), "EUR");
  EXPECT_EQ(lib().minTimeBetweenSessions(), 7u);
}

// A flush counts the events the host asked for until they are done: on a clock that does
// not move, the event never leaves, so a flush without time answers that work is left.
TEST_F(HostFacade, FlushReportsWorkLeftInFlight) {
  EXPECT_TRUE(lib().flush(5));
  lib().logEvent("level", std::nullopt);
  EXPECT_FALSE(lib().flush(0));
}

}  // namespace
}  // namespace trakelle
