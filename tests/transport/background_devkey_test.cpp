// Background uploads wait on disk; the developer key in their JSON bodies never goes there,
// and each upload gets the current key back on its way out.
#include <gtest/gtest.h>

#include <string>

#include "httpclient_fixture.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URL.h"
#include "platform/net/URLSessionUploadStore.h"

namespace trakelle::httpclient_test {
namespace {

TEST(BackgroundDevKey, EveryDevKeyMemberIsHeldBackAndPutBack) {
  // The escapes matter here: the first key's value is written k\"ey\\, so a scan that stopped at
  // the first quote, or took the closing quote for an escaped one, would cut the value in the
  // wrong place. The quoted devkey inside data is text within a string and stays as it is, and so
  // do a null member and a body that is not JSON.
  const struct {
    const char* name;
    std::string body;
    std::string held;
  } cases[] = {
      {"proxy upload", R"j({"brand":"Apple","devkey":"k\"ey\\","data":["line \"devkey\":\"not a member\""]})j",
       R"j({"brand":"Apple","devkey":"(held back)","data":["line \"devkey\":\"not a member\""]})j"},
      {"nested", R"j({"a":{"devkey":"one"},"devkey":"two"})j",
       R"j({"a":{"devkey":"(held back)"},"devkey":"(held back)"})j"},
      {"no key", R"j({"devkey":null,"x":"devkey"})j", R"j({"devkey":null,"x":"devkey"})j"},
      {"not JSON", std::string("\x01\x02\"devkey\":\"unterminated", 24),
       std::string("\x01\x02\"devkey\":\"unterminated", 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = TrakelleHTTPClient::withDevKeyHeldBack(c.body);
    EXPECT_EQ(held, c.held);
    const std::string restored = TrakelleHTTPClient::withDevKeyRestored(held, "cur\"rent");
    EXPECT_EQ(restored.find("(held back)"), std::string::npos);
    // A body that came through unchanged holds no placeholder, so there is nothing to put back. In
    // the others the key's own quote has to return escaped, or the body would no longer be JSON.
    if (held != c.body) {
      EXPECT_NE(restored.find(R"("devkey":"cur\"rent")"), std::string::npos) << restored;
    }
  }
}

class KeyedDataSource : public FakeDataSource {
 public:
  std::string devKey() const override { return kDevKey; }
};

TEST_F(HTTPClientTest, BackgroundUploadKeepsNoDeveloperKeyOnDiskAndSendsIt) {
  auto keyed = std::make_shared<KeyedDataSource>();
  client = std::make_shared<TrakelleHTTPClient>(keyed, responseQueue, sharedSession);
  const auto directory = URLSessionUploadStore::directoryFor(TrakelleHTTPClient::kBackgroundSessionIdentifier);
  ASSERT_TRUE(directory);
  const auto url = URL::parse(router.remoteDebugURL(kAppId, false));
  ASSERT_TRUE(url);
  const std::string body = std::string(R"({"brand":"Apple","devkey":")") + kDevKey + R"(","data":["a line"]})";

  auto gate = std::make_shared<SandboxGate>();
  // The answer is held until the gate opens, so the upload is still unfinished while its files are
  // read.
  sandbox->scriptNext(SandboxEndpoint::RemoteDebug, SandboxAnswer::withStatus(200).heldBy(gate));
  client->sendRequestWithConfiguration(*url, body);
  const auto files = FileSystem::listDirectory(*directory);
  // Without any file the loop below would check nothing and still pass.
  ASSERT_FALSE(files.empty());
  for (const auto& name : files) {
    EXPECT_EQ(FileSystem::readFile(FileSystem::join(*directory, name))->find(kDevKey), std::string::npos) << name;
  }
  ASSERT_TRUE(sandbox->waitForRequests(1, std::chrono::seconds(20)));
  gate->open();
  const auto received = sandbox->requests(SandboxEndpoint::RemoteDebug);
  ASSERT_EQ(received.size(), 1u);
  // The server gets the body exactly as it was handed in, key included.
  EXPECT_EQ(received[0].body, body);
}

}  // namespace
}  // namespace trakelle::httpclient_test
