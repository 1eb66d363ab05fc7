#include "attribution/TKSDKFacebookBridge.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/time/Clock.h"
#include "trakelle/TrakelleClassRegistry.h"

namespace trakelle {

namespace {

// The SDK's file holds one small JSON object; anything bigger is not its file.
constexpr std::uintmax_t kMaxAnonymousIDFileSize = 64 * 1024;

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

std::string TKSDKFacebookBridge::persistenceFilePath(std::string_view fileName) {
  return FileSystem::join(Platform::container()->libraryDirectory(), std::string(fileName));
}

std::optional<std::string> TKSDKFacebookBridge::retrievePersistedAnonymousID() {
  if (!Platform::runtime().hasClass(kAppEventsUtilityClass)) return std::nullopt;
  const std::string path = persistenceFilePath(kAnonymousIDFileName);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) > kMaxAnonymousIDFileSize || error) {
    return std::nullopt;
  }
  const auto text = FileSystem::readFile(path);
  if (!text) return std::nullopt;
  const auto parsed = parseJson(*text, true);
  if (!parsed) return std::nullopt;
  const Value* id = parsed.value()->find("anon_id");
  if (id == nullptr || !id->isString()) return std::nullopt;
  return *id->getIf<std::string>();
}

void TKSDKFacebookBridge::fetchFacebookDeferredAppLink(std::function<void(std::optional<Value::Dictionary>)> done) {
  auto& runtime = Platform::runtime();
  if (!runtime.hasClass(kAppLinkUtilityClass)) {
    // This answer comes synchronously, before the function returns, so the caller must be ready
    // for it when it calls.
    done(Value::Dictionary{{"error", "`FBSDKAppLinkUtility` class not found"}});
    return;
  }
  const auto method = runtime.classMethod(kAppLinkUtilityClass, kFetchDeferredAppLinkSelector);
  // The pointer form of any_cast gives null for another stored type instead of throwing; an empty
  // function is caught by the next test.
  const auto* fetch = method ? std::any_cast<TrakelleClassRegistry::FetchDeferredAppLink>(&*method) : nullptr;
  if (fetch == nullptr || !*fetch) {
    done(Value::Dictionary{{"error", "Unknown error"}});
    return;
  }

  // The SDK's answer and the time-out race; whichever comes first answers, the other is
  // dropped, so the launch waiting on it goes on exactly once.
  struct Wait {
    std::atomic<bool> answered{false};
    std::function<void(std::optional<Value::Dictionary>)> done;
    std::uint64_t timer = 0;
    std::mutex timerMutex;
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  const auto clock = Platform::clock();
  const double asked = clock->uptime();
  {
    std::lock_guard lock(wait->timerMutex);
    wait->timer = clock->schedule(asked + kFetchTimeoutSeconds, [wait] {
      // exchange returns the earlier value, so just the first caller sees false and goes on.
      if (wait->answered.exchange(true)) return;
      tklog("Facebook deferred app link: no answer within %@ seconds", secondsText(kFetchTimeoutSeconds));
      // Here "ttr" is the limit itself, "5", not a measured time.
      wait->done(Value::Dictionary{{"error", "Timed out waiting for the deferred app link"},
                                   {"ttr", secondsText(kFetchTimeoutSeconds)}});
    });
  }
  const auto handler = [wait, clock, asked](std::optional<std::string> link, std::optional<std::string> errorText) {
    if (wait->answered.exchange(true)) return;
    {
      std::lock_guard lock(wait->timerMutex);
      clock->cancel(wait->timer);
    }
    // Measured on the same uptime clock as the timer: asked at 12.0 and answered at 12.75 gives
    // "0.75".
    Value::Dictionary answer{{"ttr", secondsText(clock->uptime() - asked)}};
    // An error text wins over a link; with neither, "link" is an empty string, so the answer has
    // one of the two keys.
    if (errorText) {
      answer["error"] = *errorText;
    } else {
      answer["link"] = link.value_or("");
    }
    wait->done(std::move(answer));
  };
  (*fetch)(handler);
}

}  // namespace trakelle
