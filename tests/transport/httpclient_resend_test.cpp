#include "httpclient_fixture.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle::httpclient_test {
namespace {

// The service may drop a kept-alive connection after it has taken a request; libcurl would
// then send the request again by itself, and the service would count it twice. Launches and
// events go out once: their answer is the transport failure, and only the buffer decides
// whether they go again.
class HTTPClientResendTest : public HTTPClientTest {
 protected:
  static TKSDKEvent record(TKSDKEventOptions options) {
    auto body = std::make_shared<Value::Dictionary>(Value::Dictionary{
        {"timestamp", "1765990000.123456"},
        {"uid", "1765990000123-4242424242424242424"},
        {"dev_key", kDevKey},
        {"counter", "1"},
    });
    return TKSDKEvent::eventWithParameters(body, "", std::string(contract::kSDKVersion), options);
  }

  std::int64_t send(TKSDKEventOptions options) {
    TKSDKEvent event = record(options);
    Awaited<std::int64_t> awaited;
    client->sendEvent(event, router, contract::kServerAPIVersion, kAppId,
                      [awaited](std::optional<Value::Dictionary>, std::optional<TKSDKError>,
                                std::int64_t status) mutable { awaited.set(status); });
    return awaited.get();
  }
};

TEST_F(HTTPClientResendTest, ADroppedKeptAliveConnectionDoesNotSendALaunchOrEventAgain) {
  struct Case {
    const char* what;
    TKSDKEventOptions options;
    SandboxEndpoint endpoint;
  };
  for (const Case& c : {Case{"launch", TKSDKEventOptionLaunch, SandboxEndpoint::Launch},
                        Case{"event", TKSDKEventOptionInAppEvent, SandboxEndpoint::InAppEvent}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(c.options), 200);  // leaves the connection open for the next one
    sandbox->scriptNext(c.endpoint, SandboxAnswer::dropped());
    EXPECT_EQ(send(c.options), 0);
    EXPECT_EQ(sandbox->requests(c.endpoint).size(), 2u);
  }
}

}  // namespace
}  // namespace trakelle::httpclient_test
