// A small game that reports its launch and two in-app events, pumping the client's main
// queue from its own frame loop. The developer key and the app id come from the
// environment (TRAKELLE_EXAMPLE_DEV_KEY, TRAKELLE_EXAMPLE_APP_ID); where the requests go
// is the library's own setting (TRAKELLE_CONNECT_TO, TRAKELLE_CA_FILE).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <trakelle/TrakelleDeepLink.h>
#include <trakelle/TrakelleDelegates.h>
#include <trakelle/TrakelleHost.h>
#include <trakelle/TrakelleLib.h>

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  using namespace trakelle;
  // The client's lines go to the game's own log.
  TrakelleHost::setLogSink([](TrakelleLogLevel level, std::string_view line) {
    std::fprintf(stderr, "[game] trakelle%s: %.*s\n", level >= TrakelleLogLevel::Error ? " error" : "",
                 static_cast<int>(line.size()), line.data());
  });

  TrakelleOptions options;
  options.devKey = environment("TRAKELLE_EXAMPLE_DEV_KEY");
  options.appleAppID = environment("TRAKELLE_EXAMPLE_APP_ID");
  options.isDebug = true;
  auto lib = TrakelleLib::shared();
  // The deep link of a new install, when the service matched one: read from the link
  // itself, which a game linked to the shared library reaches as one linked statically does.
  auto deepLinks = std::make_shared<TrakelleDeepLinkDelegate>();
  deepLinks->name = "GameDeepLinks";
  deepLinks->didResolveDeepLink = [](const TrakelleDeepLinkResult& result) {
    if (const auto& link = result.deepLink()) {
      std::fprintf(stderr, "[game] deep link %s (%zu parameters)\n", link->toString().c_str(),
                   link->clickEvent().size());
    }
  };
  lib->setDeepLinkDelegate(deepLinks);  // held weakly: `deepLinks` lives as long as main
  lib->setOptions(options);

  constexpr int kRequests = 3;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  auto completion = [&](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
    const Value* status = result ? result->find("statusCode") : nullptr;
    if (!error && status && status->asInt64() == 200) {
      answered.fetch_add(1);
    } else {
      std::fprintf(stderr, "[game] request failed: %s\n", error ? error->description().c_str() : "no answer");
      failed.fetch_add(1);
    }
  };

  TrakelleHost::applicationDidFinishLaunching();
  TrakelleHost::applicationDidBecomeActive();
  lib->startWithCompletionHandler(completion);
  lib->logEventWithEventName("level_complete", Value(Value::Dictionary{{"level", 1}, {"stars", 3}}), completion);
  lib->logEventWithEventName("shop_purchase",
                             Value(Value::Dictionary{{"item", "golden sword"}, {"price", 1.99}, {"currency", "EUR"}}),
                             completion);

  // The game's frame loop: the client's main-queue work runs between frames.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered + failed < kRequests && std::chrono::steady_clock::now() < giveUp) {
    TrakelleHost::pumpMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }

  const bool flushed = lib->flush(10);
  TrakelleHost::applicationWillTerminate();
  std::printf("cpp-game: %d of %d requests answered, %s\n", answered.load(), kRequests,
              flushed ? "nothing left in flight" : "work left in flight");
  return answered == kRequests && failed == 0 && flushed ? 0 : 1;
}
