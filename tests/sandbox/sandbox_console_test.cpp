/*
 * Checks the sandbox's web console, first through the JSON it serves and then through the page as
 * Chromium renders it. The fixture records three requests before each test: a good launch, a
 * launch altered after signing, and a request to an unknown path whose body is markup. The
 * expected totals, three requests and one failed check, come from that setup, so a change there
 * changes the assertions. Both tests also require that the developer key never shows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Sandbox.h"
#include "SandboxClient.h"
#include "SandboxConsole.h"
#include "platform/data/Json.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// Two ways to run script, an element and an error handler. Either would change the page title,
// which the browser test looks for.
constexpr const char* kHostileBody = "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\">";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// What a command printed on its standard output.
std::string outputOf(const std::string& command) {
  // The command goes through a shell. A pipe that cannot be opened gives an empty string, and the
  // command's exit status is dropped when the pipe closes.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

class SandboxConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::Options options;
    options.apps = {{"1234567890", "dev-key-of-the-app"}};
    std::string error;
    sandbox_ = Sandbox::start(options, &error);
    ASSERT_TRUE(sandbox_) << error;
    console_ = SandboxConsole::start(*sandbox_, 0, {"dev-key-of-the-app"}, &error);
    ASSERT_TRUE(console_) << error;

    SandboxClient client(*sandbox_);
    const auto launch = buildClientRequest({});
    client.post(launch.url, launch.body);
    const auto tampered = buildClientRequest(tamperedLaunch("uid", "someone-else"));
    client.post(tampered.url, tampered.body);
    // The key sits in the query here, so hiding it has to work on the URL of an unrecognised
    // request too.
    client.post("https://launches.localhost/not-a-service-path?dev_key=dev-key-of-the-app", kHostileBody,
                "text/plain");
  }

  // The timeout stops a browser that hangs, the virtual time budget lets the page's timers and
  // fetches run before the result is taken, and dropping the error stream leaves only the page in
  // the output.
  std::string chromium(const std::string& mode) const {
    return "timeout 90 " + std::string(kChromium) +
           " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
           " --disable-component-update --disable-sync --user-data-dir=" +
           profile_.path() + " --virtual-time-budget=4000 --window-size=1280,900 " + mode + " " +
           console_->address() + " 2>/dev/null";
  }

  // Members are destroyed in reverse order: the console goes before the sandbox it was started on,
  // and the profile directory goes last.
  TempDir profile_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<SandboxConsole> console_;
};

TEST_F(SandboxConsoleTest, TheUpdateCarriesEveryRequestWithKeysHidden) {
  const auto parsed = parseJson(SandboxConsole::requestsJson(*sandbox_, 0, {"dev-key-of-the-app"}));
  ASSERT_TRUE(parsed);
  const Value& update = *parsed.value();
  EXPECT_EQ(*update.find("total"), Value(std::int64_t{3}));
  EXPECT_EQ(*update.find("checksFailed"), Value(std::int64_t{1}));
  const auto* requests = update.find("requests")->getIf<Value::Array>();
  ASSERT_TRUE(requests != nullptr && requests->size() == 3u);
  EXPECT_EQ(*(*requests)[0].find("kind"), Value("launch"));
  EXPECT_EQ(*(*requests)[2].find("body"), Value(kHostileBody));
  const std::string text = SandboxConsole::requestsJson(*sandbox_, 0, {"dev-key-of-the-app"});
  EXPECT_FALSE(contains(text, "dev-key-of-the-app"));

  // Asking from 2 skips the first two requests, so one of the three is left.
  const auto later = parseJson(SandboxConsole::requestsJson(*sandbox_, 2, {}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later.value()->find("requests")->getIf<Value::Array>()->size(), 1u);
}

TEST_F(SandboxConsoleTest, ABrowserShowsTheRequestsTheirChecksAndTheCounts) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (./run test installs it)";

  const std::string dom = outputOf(chromium("--dump-dom"));
  ASSERT_TRUE(contains(dom, "Trakelle sandbox")) << dom;
  EXPECT_TRUE(contains(dom, "id=\"requests\">3<")) << dom;
  EXPECT_TRUE(contains(dom, "id=\"failed\">1<")) << dom;
  EXPECT_TRUE(contains(dom, ">#1<")) << dom;
  EXPECT_TRUE(contains(dom, ">launch<")) << dom;
  EXPECT_TRUE(contains(dom, "FAILED") || contains(dom, "class=\"failed\"")) << dom;
  EXPECT_TRUE(contains(dom, "cksm_v2: expected")) << dom;
  // What a request carried is text in the page, never markup that runs.
  EXPECT_TRUE(contains(dom, "&lt;script&gt;document.title='pwned'&lt;/script&gt;")) << dom;
  // This would appear if the injected script or handler had run.
  EXPECT_FALSE(contains(dom, "<title>pwned")) << dom;
  // The browser writes attributes with quotes when it dumps the page. The body has src=x without
  // them, so the quoted form would mean that a real element was created.
  EXPECT_FALSE(contains(dom, "<img src=\"x\"")) << dom;
  EXPECT_FALSE(contains(dom, "dev-key-of-the-app")) << dom;

  const std::string screenshot = std::string(TRAKELLE_BINARY_DIR) + "/sandbox-console.png";
  // Removes the picture of an earlier run, so the file found below must come from this one.
  std::remove(screenshot.c_str());
  outputOf("cd " + profile_.path() + " && " + chromium("--screenshot=" + screenshot));
  struct stat info {};
  ASSERT_EQ(::stat(screenshot.c_str(), &info), 0);
  EXPECT_GT(info.st_size, 1000);
}

}  // namespace
}  // namespace trakelle
