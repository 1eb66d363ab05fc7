// Fetching, judging and keeping the configuration, against the sandbox's content-delivery
// host over real HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxRemoteConfig.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/time/ManualClock.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCFetch.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "remoteconfig/TKSDKRemoteControl.h"
#include "remoteconfig/TKSDKRemoteDebugFeatureConfig.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

using Fault = SandboxRemoteConfig::Fault;

// Runs controller, settings, storage and fetch together against a local HTTPS sandbox. An update
// passes from the controller to the fetch, the answer is judged by signature and content, and an
// accepted configuration is stored and handed to the delegate on a serial queue. The fixture
// replaces the process-wide clock, bundle and session host settings for each test. Results are
// read from the delegate's calls, the stored values and the report of the last update, and
// relaunch() rebuilds the client objects over the same stored values.
constexpr const char* kDevKey = "fetchDevKey-0123456789";
constexpr const char* kAppId = "555000111";
const std::string kCustom =
    R"({"ver":"custom-7","features":{"r_debugger":[{"data":{"v1":{"ttl":4102444800,"counter":5}}}]}})";

class RecordingDelegate : public TKSDKRemoteConfigDelegate {
 public:
  void didUpdateRemoteControlWithConfiguration(const std::shared_ptr<TKSDKRCConfiguration>& configuration,
                                               std::int64_t source) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(configuration, source);
  }
  std::vector<std::pair<std::shared_ptr<TKSDKRCConfiguration>, std::int64_t>> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<TKSDKRCConfiguration>, std::int64_t>> calls;
};

class RemoteConfigFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    previousBundle_ = Platform::mainBundle();
    Platform::setMainBundle(Bundle::withInfoDictionary(container_.directory().join("Game.app"),
                                                       Value::Dictionary{{"CFBundleIdentifier", "com.example.fetch"}}));
    Sandbox::Options options;
    options.apps = {{kAppId, kDevKey}};
    options.configurations = {{kAppId, kCustom}};
    std::string error;
    sandbox_ = Sandbox::start(std::move(options), &error);
    ASSERT_TRUE(sandbox_) << error;
    // The certificate path and port are known only once the sandbox runs. Connections go to the
    // local port while requests keep the service's host name, which the sandboxed-app test checks.
    URLSessionConfiguration::setHostSettings(
        {sandbox_->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", sandbox_->port()}});
    relaunch();
  }
  void TearDown() override {
    control_.reset();
    if (sandbox_) sandbox_->stop();
    URLSessionConfiguration::setHostSettings({});
    Platform::setMainBundle(previousBundle_);
    Platform::setClock(previousClock_);
  }

  // A new process: a new controller over the same store.
  void relaunch(Value::Dictionary properties = {}) {
    // A new storage object under the same names sees what the earlier one wrote, so an accepted
    // configuration and its fetch time outlive the controller.
    storage_ = std::make_shared<TKSDKRCUserDefaultsStorage>(std::string("id") + kAppId, "com.example.fetch");
    auto settings = std::make_shared<TKSDKRCSettings>(std::string("id") + kAppId, "com.example.fetch", kDevKey,
                                                      Value(std::move(properties)), storage_);
    auto fetch = std::make_shared<TKSDKRCFetch>(settings, "trakelle.com", "");
    delegate_ = std::make_shared<RecordingDelegate>();
    control_ = std::make_shared<TKSDKRemoteControl>(settings, storage_, fetch, queue_, delegate_);
  }

  // Makes the asynchronous update blocking. The 20 s limit is real time, since the manual clock
  // moves only when a test advances it.
  void update() {
    std::promise<void> done;
    control_->updateConfig([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    queue_->sync([] {});  // the delegate's call is posted behind the completion
  }

  // Tells a missing report or key apart from a real value by returning "(absent)". A value without
  // a string form is given as its description, so a numeric res_code can be compared with "200".
  std::string report(std::string_view key) {
    const auto metadata = control_->lastUpdateMetadata();
    if (!metadata || !metadata->contains(key)) return "(absent)";
    return metadata->at(std::string(key)).asString().value_or(metadata->at(std::string(key)).description());
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  std::shared_ptr<Bundle> previousBundle_;
  std::unique_ptr<Sandbox> sandbox_;
  // Being serial is what lets update() wait for the delegate: an empty block run with sync starts
  // only after the call posted before it.
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.rc.output");
  std::shared_ptr<TKSDKRCUserDefaultsStorage> storage_;
  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<TKSDKRemoteControl> control_;
};

TEST_F(RemoteConfigFetch, SignedConfigurationIsAppliedStoredAndReusedWithoutFetching) {
  update();
  ASSERT_EQ(delegate_->taken().size(), 1u);
  EXPECT_EQ(delegate_->taken()[0].second, TKSDKRemoteConfigDelegate::Server);
  ASSERT_TRUE(control_->currentConfig());
  EXPECT_EQ(control_->currentConfig()->version(), "custom-7");
  EXPECT_TRUE(control_->remoteDebugShouldReportFor(5));
  EXPECT_EQ(report("sig"), "success");
  EXPECT_EQ(report("c_ver"), "custom-7");
  EXPECT_EQ(report("res_code"), "200");
  EXPECT_EQ(report("cdn_token"), SandboxRemoteConfig::cdnToken(kAppId, kDevKey));
  EXPECT_TRUE(storage_->configurationData());
  control_->resetLastUpdateMetadata();
  EXPECT_FALSE(control_->lastUpdateMetadata());

  // Within the day the service asked for: no request, and a new process takes the stored one.
  auto log = RecordingLogClient::install();
  relaunch();
  clock_->advance(3600);
  update();
  EXPECT_EQ(sandbox_->requests(SandboxEndpoint::Configuration).size(), 1u);
  EXPECT_FALSE(log->textsContaining("[CFG] No update needed").empty());
  ASSERT_EQ(delegate_->taken().size(), 1u);
  EXPECT_EQ(delegate_->taken()[0].second, TKSDKRemoteConfigDelegate::Cache);
  EXPECT_TRUE(control_->remoteDebugShouldReportFor(5));
  EXPECT_FALSE(control_->lastUpdateMetadata());  // nothing was fetched, nothing to report

  // Now 3600 + 86400 = 90000 s have passed since the fetch, more than the interval, so a second
  // request goes out.
  clock_->advance(86400);
  update();
  EXPECT_EQ(sandbox_->requests(SandboxEndpoint::Configuration).size(), 2u);
}

// The validation key setting changes between two launches: the document the old key
// accepted is not taken from the store (nor what it switches on); it is fetched again.
TEST_F(RemoteConfigFetch, StoredDocumentIsTakenOnlyUnderTheKeyThatAcceptedIt) {
  sandbox_->setConfiguration(
      kAppId, R"({"ver":"default-9","features":{"r_debugger":[{"data":{"v1":{"ttl":4102444800,"counter":5}}}]}})");
  update();
  ASSERT_TRUE(control_->currentConfig());
  EXPECT_TRUE(control_->remoteDebugShouldReportFor(5));

  auto log = RecordingLogClient::install();
  relaunch(Value::Dictionary{{"ValidationKey", std::string(64, 'a')}});
  clock_->advance(3600);
  update();
  EXPECT_FALSE(log->textsContaining("accepted with another key").empty());
  EXPECT_EQ(sandbox_->requests(SandboxEndpoint::Configuration).size(), 2u);  // fetched again at once
  EXPECT_FALSE(control_->currentConfig());                                   // the service still signs with the old key
  EXPECT_FALSE(control_->remoteDebugShouldReportFor(5));
  EXPECT_TRUE(delegate_->taken().empty());

  // Back under the key that accepted it, a new process takes it again once stored again.
  relaunch();
  update();
  ASSERT_TRUE(control_->currentConfig());
  relaunch();
  clock_->advance(60);
  update();
  ASSERT_EQ(delegate_->taken().size(), 1u);
  EXPECT_EQ(delegate_->taken()[0].second, TKSDKRemoteConfigDelegate::Cache);
}

TEST_F(RemoteConfigFetch, RefusedAnswersReportWhyAndStoreNothing) {
  struct Case {
    Fault fault;
    const char* sig;
    const char* resCode;
    bool errorReported;
  };
  for (const Case& c :
       {Case{Fault::NoSignature, "na", "200", false}, Case{Fault::WrongSignature, "invalid", "200", false},
        Case{Fault::TruncatedSignature, "invalid", "200", false},
        // A 404's body is judged like any other: unsigned, so refused.
        Case{Fault::NotFound, "na", "404", false},
        // Signed by the service yet not a document: the signature holds, the parse fails.
        Case{Fault::Unparsable, "success", "200", true}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    sandbox_->setConfigurationFault(c.fault);
    auto log = RecordingLogClient::install();
    relaunch();
    update();
    // A refusal says why without debug mode, on this session as on the event path.
    const auto refusals = log->textsContaining("[HTTP] The service refused the request to ");
    if (std::string_view(c.resCode) == "404") {
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_NE(refusals[0].find("/settings (404): "), std::string::npos) << refusals[0];
      EXPECT_EQ(refusals[0].find(kDevKey), std::string::npos) << refusals[0];
    } else {
      EXPECT_TRUE(refusals.empty());
    }
    EXPECT_TRUE(delegate_->taken().empty());
    EXPECT_FALSE(control_->currentConfig());
    EXPECT_FALSE(storage_->configurationData());
    EXPECT_EQ(storage_->lastFetchTimeInterval(), 0);  // the next update tries again
    EXPECT_EQ(report("sig"), c.sig);
    EXPECT_EQ(report("res_code"), c.resCode);
    EXPECT_EQ(report("error") != "(absent)", c.errorReported);
  }
}

TEST_F(RemoteConfigFetch, DefaultConfigurationIsAcceptedSignedOrUnsigned) {
  for (const Fault fault : {Fault::None, Fault::NoSignature}) {
    sandbox_->setConfiguration(kAppId, R"({"ver":"default-9","features":{}})");
    sandbox_->setConfigurationFault(fault);
    // Without the reset the second round would fall within the interval of the first, send no
    // request and report no signature result.
    storage_->resetUserDefaults();
    relaunch();
    update();
    ASSERT_TRUE(control_->currentConfig());
    EXPECT_EQ(control_->currentConfig()->configType(), TKSDKRCConfiguration::Default);
    // The unsigned answer gets the same "na" as a refused custom one; here the version label makes
    // it acceptable.
    EXPECT_EQ(report("sig"), fault == Fault::None ? "success" : "na");
  }
}

// The answer is still accepted, but without the server's date the feature's ttl can't be judged,
// so the debugger is left out and even launch 0 does not report.
TEST_F(RemoteConfigFetch, MissingDateLeavesTheRemoteDebuggerOut) {
  sandbox_->setConfigurationFault(Fault::NoDate);
  update();
  ASSERT_TRUE(control_->currentConfig());
  EXPECT_FALSE(control_->currentConfig()->getRemoteDebugFeatureConfig());
  EXPECT_FALSE(control_->remoteDebugShouldReportFor(0));
}

TEST_F(RemoteConfigFetch, FailedFetchKeepsTheCurrentConfiguration) {
  update();
  ASSERT_TRUE(control_->currentConfig());
  const double fetchedAt = storage_->lastFetchTimeInterval();
  clock_->advance(86401);

  sandbox_->script(SandboxEndpoint::Configuration, SandboxAnswer::dropped());
  update();
  EXPECT_EQ(control_->currentConfig()->version(), "custom-7");
  EXPECT_EQ(report("res_code"), "0");
  EXPECT_NE(report("error"), "(absent)");
  EXPECT_EQ(storage_->lastFetchTimeInterval(), fetchedAt);

  // A body far beyond any configuration fails before it is parsed.
  sandbox_->script(SandboxEndpoint::Configuration, SandboxAnswer::withStatus(200, std::string(10 * 1024 * 1024, '{')));
  update();
  EXPECT_EQ(control_->currentConfig()->version(), "custom-7");
  EXPECT_EQ(report("res_code"), "0");
  EXPECT_EQ(delegate_->taken().size(), 1u);
}

TEST_F(RemoteConfigFetch, SlowHostIsGivenUpAtTheConnectionTimeout) {
  relaunch({{"ConnectionTimeout", 5}});
  sandbox_->setConfigurationFault(Fault::Slow);
  std::promise<void> done;
  control_->updateConfig([&] { done.set_value(); });
  // The clock moves only after the request has reached the host; earlier, the five-second limit
  // might not have begun to count and the step of 6 s would be lost.
  ASSERT_TRUE(sandbox_->waitForRequests(1, std::chrono::seconds(20)));
  clock_->advance(6);  // the answer would come after seconds of real time
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  queue_->sync([] {});
  EXPECT_EQ(report("res_code"), "0");
  EXPECT_NE(report("error"), "(absent)");
  EXPECT_FALSE(control_->currentConfig());
}

TEST_F(RemoteConfigFetch, SandboxedAppsAskTheTestHost) {
  relaunch({{"Sandbox", true}});
  update();
  const auto requests = sandbox_->requests(SandboxEndpoint::Configuration);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].host.starts_with("cdn-settings-test.trakelle.com")) << requests[0].host;
  EXPECT_TRUE(requests[0].path.starts_with("/sandbox/ios/v1/")) << requests[0].path;
  EXPECT_EQ(report("sig"), "success");
}

}  // namespace
}  // namespace trakelle
