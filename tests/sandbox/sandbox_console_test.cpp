/*
 * Checks what the sandbox's console shows of the requests received, at three levels: the entry
 * built from one request, the JSON update for a run, and the page as a headless browser renders
 * it. The fixture starts a sandbox and a console on it, then posts four requests in a fixed order,
 * and its tests rely on the numbers 1 to 4. Entry tests build a SandboxRequest by hand instead.
 * Browser tests run Chromium through a shell and search the DOM it prints; the last one serves the
 * page itself to script an outage and a restart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "Sandbox.h"
#include "SandboxClient.h"
#include "SandboxConsole.h"
#include "SandboxConsoleEntry.h"
#include "platform/data/Json.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// Both parts set the page title if they run, one as a script and one as an image whose load fails,
// so a single look at the title covers both.
constexpr const char* kHostileBody =
    "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\">";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// What a command printed on its standard output.
std::string outputOf(const std::string& command) {
  // The deleter is not called on a null pipe, so a failed popen just gives empty text. The result
  // of pclose is dropped: a command that fails shows only in what it did or did not print.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

// console_ is started on *sandbox_ and declared after it, so it is destroyed first and does not
// outlive the sandbox it was given.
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
    LaunchBody first;
    first.options = TKSDKEventOptionLaunch | TKSDKEventOptionFirstLaunch;
    first.extra = {{"vendorId", "VENDOR-0001"}, {"sessioncounter", "1"}};
    const auto launch = buildClientRequest(first);
    client.post(launch.url, launch.body);
    const auto tampered = buildClientRequest(tamperedLaunch("uid", "someone-else"));
    client.post(tampered.url, tampered.body);
    LaunchBody event;
    event.options = TKSDKEventOptionInAppEvent;
    event.extra = {{"eventName", "level_up"}, {"event", "level_up"}, {"sessioncounter", "1"}};
    const auto levelUp = buildClientRequest(event);
    client.post(levelUp.url, levelUp.body);
    // Request 4 carries the key in its address and markup in its body, to show that the key is
    // hidden and the markup stays text.
    client.post("https://launches.localhost/not-a-service-path?dev_key=dev-key-of-the-app", kHostileBody, "text/plain");
  }

  // The virtual time budget lets the page's timers run for 4000 ms of page time before the result
  // is taken, so its polling gets answers. The timeout ends a browser that hangs, and dropping
  // standard error leaves just the DOM in the output. The address goes into the shell line
  // unquoted, so a caller must escape what the shell would interpret; a # inside a word is left
  // alone.
  std::string chromium(const std::string& mode, const std::string& address = "") const {
    return "timeout 90 " + std::string(kChromium) +
           " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
           " --disable-component-update --disable-sync --user-data-dir=" +
           profile_.path() + " --virtual-time-budget=4000 --window-size=1280,900 " + mode + " " +
           (address.empty() ? console_->address() : address) + " 2>/dev/null";
  }

  // A screenshot of the page under the build tree, for a person to look at.
  void screenshot(const std::string& name, const std::string& address = "") const {
    const std::string path = std::string(TRAKELLE_BINARY_DIR) + "/" + name;
    // An older picture is removed first, or the stat below would pass on it when the browser wrote
    // nothing.
    std::remove(path.c_str());
    outputOf("cd " + profile_.path() + " && " + chromium("--screenshot=" + path, address));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_GT(info.st_size, 1000) << path;
  }

  TempDir profile_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<SandboxConsole> console_;
};

TEST_F(SandboxConsoleTest, TheUpdateCarriesEveryRequestWithKeysHidden) {
  const auto parsed = parseJson(SandboxConsole::requestsJson(*sandbox_, 0, {"dev-key-of-the-app"}, "run-1"));
  ASSERT_TRUE(parsed);
  const Value& update = *parsed.value();
  EXPECT_EQ(*update.find("run"), Value("run-1"));
  EXPECT_EQ(*update.find("total"), Value(std::int64_t{4}));
  EXPECT_EQ(*update.find("checksFailed"), Value(std::int64_t{1}));
  const auto* requests = update.find("requests")->getIf<Value::Array>();
  ASSERT_TRUE(requests != nullptr && requests->size() == 4u);
  const Value& first = (*requests)[0];
  EXPECT_EQ(*first.find("kind"), Value("first launch"));
  EXPECT_EQ(*first.find("app"), Value("1234567890"));
  EXPECT_EQ(*first.find("install"), Value("1765990000123-4242424242424242424"));
  EXPECT_EQ(*first.find("session"), Value("1"));
  EXPECT_EQ(*first.find("steps"), Value(Value::Array{Value("first launch")}));
  EXPECT_EQ(*first.find("identifiers"),
            Value(Value::Array{Value(Value::Dictionary{{"name", "vendor id"}, {"value", "VENDOR-0001"}})}));
  EXPECT_EQ(*(*requests)[2].find("subject"), Value("level_up"));
  EXPECT_EQ(*(*requests)[2].find("steps"), Value(Value::Array{Value("an in-app event")}));
  EXPECT_EQ(*(*requests)[3].find("body"), Value(kHostileBody));
  const std::string text = SandboxConsole::requestsJson(*sandbox_, 0, {"dev-key-of-the-app"});
  EXPECT_FALSE(contains(text, "dev-key-of-the-app"));

  // The number is the last request already seen: with 2, requests 3 and 4 remain.
  const auto later = parseJson(SandboxConsole::requestsJson(*sandbox_, 2, {}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later.value()->find("requests")->getIf<Value::Array>()->size(), 2u);
  // A cleared run begins after the requests before it, and counts only its own.
  const auto cleared = parseJson(SandboxConsole::requestsJson(*sandbox_, 0, {}, "run-2", 3, sandbox_->summary()));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared.value()->find("requests")->getIf<Value::Array>()->size(), 1u);
  // The list and the counts have separate starting points. Starting after request 3 leaves one
  // request in the list, while the total is taken against the summary passed in: 4 received less
  // the 4 in the summary gives 0.
  EXPECT_EQ(*cleared.value()->find("total"), Value(std::int64_t{0}));
}

// Who is asked and what says it should not have been sent: the advertising id is judged
// against the tracking authorization the request reports; everything else is shown as sent.
TEST_F(SandboxConsoleTest, AnExportOfARunThatCannotExistIsRefused) {
  // curl throws the body away and prints the HTTP code alone; the single quotes keep the shell
  // from treating the ? as a pattern.
  const auto status = [this](const std::string& query) {
    return outputOf("curl -s -o /dev/null -w '%{http_code}' '" + console_->address() + "export" + query + "'");
  };
  // The values fail in different ways: a sign, no digits, nothing at all, a trailing letter, and
  // numbers that parse but name no run. 18446744073709551615 is the largest 64-bit unsigned value,
  // so adding one to it would wrap to 0.
  for (const char* bad : {"?run=-1", "?run=x", "?run=", "?run=18446744073709551615", "?run=0", "?run=1x"}) {
    EXPECT_EQ(status(bad), "400") << bad;
  }
  EXPECT_EQ(status(""), "200");
  EXPECT_EQ(status("?run=1"), "200");
}

TEST(SandboxConsoleEntryTest, TheLedgerMarksAnAdvertisingIdSentWithoutAuthorization) {
  // A mark needs both a real advertising id and a reported status short of authorized. An empty or
  // all-zero id does not count as one, and -1, the older system's value, is not taken as a
  // refusal.
  const struct {
    const char* name;
    Value::Dictionary body;
    std::size_t marks;
  } cases[] = {
      {"authorized", {{"advertiserId", "AAAA-1"}, {"att_status", 3}}, 0},
      {"denied", {{"advertiserId", "AAAA-1"}, {"att_status", 2}}, 1},
      {"not determined, empty id", {{"advertiserId", ""}, {"att_status", 0}}, 0},
      {"not determined, zero id", {{"advertiserId", "00000000-0000-0000-0000-000000000000"}, {"att_status", 0}}, 0},
      {"an older system", {{"advertiserId", "AAAA-1"}, {"att_status", -1}}, 0},
      {"vendor id while denied", {{"vendorId", "V-1"}, {"att_status", 2}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxRequest request;
    request.endpoint = SandboxEndpoint::Launch;
    request.decodedBody = Value(c.body);
    const Value entry = SandboxConsoleEntry::of(request, {});
    EXPECT_EQ(entry.find("marks")->size(), c.marks);
  }
}

TEST(SandboxConsoleEntryTest, TheLedgerNamesTheDeviceNameAndTheAdNetworksIds) {
  SandboxRequest request;
  request.endpoint = SandboxEndpoint::Launch;
  request.decodedBody = Value(Value::Dictionary{
      {"name", "Ana's phone"}, {"systemname", "iOS"}, {"fb_anon_id", "XZ-anon-1"}, {"asa_data", "asa-token-1"}});
  const Value entry = SandboxConsoleEntry::of(request, {});
  const auto json = toJson(*entry.find("identifiers"));
  ASSERT_TRUE(json);
  const std::string text = *json.text();
  EXPECT_TRUE(contains(text, "\"device name\"") && contains(text, "Ana's phone")) << text;
  EXPECT_TRUE(contains(text, "\"Facebook anonymous id\"") && contains(text, "XZ-anon-1")) << text;
  EXPECT_TRUE(contains(text, "\"search-ads token\"") && contains(text, "asa-token-1")) << text;
  // An event's "name" is not a device's.
  request.decodedBody = Value(Value::Dictionary{{"name", "level_up"}});
  // The endpoint is still Launch, so only the body can tell that this name is not a device's: the
  // fields that stood beside it before are gone.
  const auto other = toJson(*SandboxConsoleEntry::of(request, {}).find("identifiers"));
  EXPECT_FALSE(other && contains(*other.text(), "level_up")) << (other ? *other.text() : "");
}

TEST(SandboxConsoleEntryTest, SKANReportsAreNamedByWhatTheyReport) {
  // All rows use the same endpoint, so the wording comes from the body's subject field. Only the
  // success report counts as a proven step; the two with errors give an empty list.
  const struct {
    Value::Dictionary body;
    std::string subject;
    bool proves;
  } cases[] = {
      {{{"subject", "sdk-cv-skan4-success-log"}, {"ucv_fine_value", 12}, {"ucv_coarse_value", "medium"}},
       "SKAN success report: fine 12, coarse medium",
       true},
      {{{"subject", "sdk-cv-skan4-error-log"}, {"error_name", "invalidVersion"}},
       "SKAN monitoring report with an error: invalidVersion",
       false},
      {{{"subject", "sdk-cv-error-log"}, {"error_name", "unsupported"}}, "SKAN error report: unsupported", false},
  };
  for (const auto& c : cases) {
    SandboxRequest request;
    request.endpoint = SandboxEndpoint::SKANErrorReport;
    request.decodedBody = Value(c.body);
    EXPECT_EQ(SandboxConsoleEntry::subjectOf(request), c.subject);
    EXPECT_EQ(SandboxConsoleEntry::stepsOf(request).size(), c.proves ? 1u : 0u) << c.subject;
  }
  SandboxRequest click;
  click.endpoint = SandboxEndpoint::EmailClick;
  EXPECT_TRUE(contains(*SandboxConsoleEntry::of(click, {}).find("noChecks")->getIf<std::string>(),
                       "e-mail service's click link"));
}

TEST_F(SandboxConsoleTest, ABrowserShowsTheRequestsTheirChecksAndTheCounts) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (./run test installs it)";

  const std::string dom = outputOf(chromium("--dump-dom"));
  ASSERT_TRUE(contains(dom, "Trakelle sandbox")) << dom;
  EXPECT_TRUE(contains(dom, "id=\"requests\">4<")) << dom;
  EXPECT_TRUE(contains(dom, "id=\"failed\">1<")) << dom;
  // Newest first: the latest request is the list's first row, in view without scrolling.
  ASSERT_TRUE(contains(dom, ">#4<") && contains(dom, ">#1<")) << dom;
  EXPECT_LT(dom.find(">#4<"), dom.find(">#1<")) << dom;
  EXPECT_TRUE(contains(dom, ">first launch<")) << dom;
  EXPECT_TRUE(contains(dom, "class=\"subject\">level_up<")) << dom;
  EXPECT_TRUE(contains(dom, "click to open")) << dom;
  EXPECT_TRUE(contains(dom, "FAILED") || contains(dom, "class=\"failed\"")) << dom;
  EXPECT_TRUE(contains(dom, "cksm_v2: expected")) << dom;
  // The checklist marks the launch and the event as proven, by the requests that did.
  EXPECT_TRUE(contains(dom, "<td>first launch</td><td class=\"proven\">#1 first launch</td>")) << dom;
  EXPECT_TRUE(contains(dom, "<td>an in-app event</td><td class=\"proven\">#3 level_up</td>")) << dom;
  // The ledger names the vendor id the first launch sent.
  EXPECT_TRUE(contains(dom, "<td>#1 first launch</td><td>vendor id VENDOR-0001</td>")) << dom;
  // What a request carried is text in the page, never markup that runs.
  EXPECT_TRUE(contains(dom, "&lt;script&gt;document.title='pwned'&lt;/script&gt;")) << dom;
  EXPECT_FALSE(contains(dom, "<title>pwned")) << dom;
  // The DOM dump writes attribute values in quotes, while the body was sent with a bare src=x. The
  // quoted form would therefore appear only if the browser had made an image element of it.
  EXPECT_FALSE(contains(dom, "<img src=\"x\"")) << dom;
  EXPECT_FALSE(contains(dom, "dev-key-of-the-app")) << dom;

  const std::string charts = outputOf(chromium("--dump-dom", console_->address() + "#charts"));
  EXPECT_TRUE(contains(charts, "id=\"chart-kinds\"")) << charts;
  EXPECT_TRUE(contains(charts, "data-drawn=\"")) << charts;
  // An address whose hash is no tab (nor a selector) still shows the requests.
  const std::string odd = outputOf(chromium("--dump-dom", console_->address() + "#x\\'"));
  // The C++ literal ends in a backslash and a quote, which the shell reduces to a plain quote, so
  // the page sees the hash #x'.
  EXPECT_TRUE(contains(odd, ">#4<")) << odd;

  screenshot("sandbox-console.png");
  screenshot("sandbox-console-checklist.png", console_->address() + "#checklist");
  screenshot("sandbox-console-ledger.png", console_->address() + "#ledger");
  screenshot("sandbox-console-charts.png", console_->address() + "#charts");
}

// The page against a console that goes away and comes back as a new sandbox, whose
// requests are numbered afresh: it says the connection is lost, then shows the new run.
TEST_F(SandboxConsoleTest, ABrowserCatchesUpWithARestartedSandbox) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (./run test installs it)";

  // A second sandbox with one request of its own, numbered 1, plays the one that was restarted.
  Sandbox::Options options;
  options.apps = {{"1234567890", "dev-key-of-the-app"}};
  auto restarted = Sandbox::start(options);
  ASSERT_TRUE(restarted);
  {
    SandboxClient client(*restarted);
    LaunchBody event;
    event.options = TKSDKEventOptionInAppEvent;
    event.extra = {{"eventName", "after_the_restart"}};
    const auto request = buildClientRequest(event);
    client.post(request.url, request.body);
  }

  // Polls 1 and 2 reach the first sandbox, 3 to 5 find nothing, then the restarted one answers.
  // `after` in the later polls is what the page believes it has seen.
  for (const bool comesBack : {false, true}) {
    SCOPED_TRACE(comesBack ? "comes back" : "stays away");
    // The handler runs on another thread while the test waits for the browser, so the counter is
    // atomic. It is declared before the server, which is therefore destroyed first and cannot call
    // into a dead counter.
    std::atomic<int> polls{0};
    auto server = SandboxHttpServer::start(0, std::nullopt, {}, [&](SandboxHttpRequest&& request) {
      SandboxHttpResponse response;
      if (request.path == "/") {
        response.contentType = "text/html; charset=utf-8";
        response.body = SandboxConsole::page();
        return response;
      }
      if (request.path != "/requests") {
        response.status = 404;
        return response;
      }
      // Just /requests is counted, so loading the page or asking for another path does not shift
      // the script.
      const int poll = ++polls;
      const auto after = request.query.find("after");
      const std::uint64_t seen = after == request.query.end() ? 0 : std::stoull(after->second);
      // Traced for the return: after poll 2 the page has seen 4 requests, so poll 6 asks the new
      // sandbox for those after 4 and gets none, as it holds just one. The run name has changed
      // from "first" to "second", though, and the page has to take that as the sign to ask again
      // from the start.
      if (poll <= 2) {
        response.body = SandboxConsole::requestsJson(*sandbox_, seen, {}, "first");
      } else if (poll <= 5 || !comesBack) {
        response.dropConnection = true;
      } else {
        response.body = SandboxConsole::requestsJson(*restarted, seen, {}, "second");
      }
      response.contentType = "application/json";
      return response;
    });
    ASSERT_TRUE(server);
    const std::string dom =
        outputOf(chromium("--dump-dom", "http://127.0.0.1:" + std::to_string(server->port()) + "/"));
    if (comesBack) {
      EXPECT_TRUE(contains(dom, "class=\"subject\">after_the_restart<")) << dom;
      // The old run's rows have to go, since number 1 now means another request.
      EXPECT_FALSE(contains(dom, ">level_up<")) << dom;
      EXPECT_FALSE(contains(dom, "class=\"shown\">connection lost")) << dom;
      screenshot("sandbox-console-restarted.png", "http://127.0.0.1:" + std::to_string(server->port()) + "/");
    } else {
      // While the connection is lost, the page keeps the rows it already has.
      EXPECT_TRUE(contains(dom, "<span id=\"lost\" class=\"shown\">connection lost</span>")) << dom;
      EXPECT_TRUE(contains(dom, ">level_up<")) << dom;
    }
  }
}

}  // namespace
}  // namespace trakelle
