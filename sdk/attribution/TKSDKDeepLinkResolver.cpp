/*
 * Turns links into parameters along two routes. A deferred lookup waits for a delegate and the
 * app's identity, then runs as one operation in the network buffer that posts a signed body and
 * passes the result to the delegate. A link that opened the app is cleaned, noted as the opening
 * link and resolved from the serial queue, while a companion operation in the buffer stays open
 * until its parameters are in. Arrival counters keep a slow, older link from overwriting a newer
 * one. Closures hold the resolver weakly, and operations are finished even when it has gone.
 */
#include "attribution/TKSDKDeepLinkResolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "attribution/TKSDKDelegateCalls.h"
#include "attribution/TKSDKLinkResolution.h"
#include "attribution/TKSDKLinkUtils.h"
#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKPerformance.h"
#include "facade/api/TKSDKAttributionClient.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "privacy/TKSDKiAdClient.h"
#include "request/TKSDKEvent.h"
#include "common/TKSDKEventOptions.h"
#include "request/TKSDKServiceContract.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKHTTPClientProtocol.h"
#include "transport/TKSDKOperation.h"
#include "trakelle/TrakelleDeepLink.h"

namespace trakelle {

namespace {

constexpr std::int64_t kOperationDone = 1;
// For this handler type, setDeepLinkAndResolve also records the paths that setLinkParameters
// returns.
constexpr std::int64_t kPushHandlerType = 2;

}  // namespace

// `state` is copied first and moved second. Members initialise in declaration order, so state_ has
// to be declared ahead of resolution_, or it would copy a pointer already moved from.
TKSDKDeepLinkResolver::TKSDKDeepLinkResolver(std::weak_ptr<TKSDKAttributionClient> state)
    : state_(state), resolution_(std::make_shared<TKSDKLinkResolution>(std::move(state))) {}

// The message is the timestamp directly followed by the key, with no separator, and the same key
// signs it.
std::string TKSDKDeepLinkResolver::deferredSignature(std::string_view timestamp, std::string_view devKey) {
  return TrakelleUtils::hmacSHA256(std::string(timestamp) + std::string(devKey), devKey);
}

std::string TKSDKDeepLinkResolver::requestTimestamp(double secondsSince1970) {
  // From the integer milliseconds, as "tk_timestamp" is: the fraction of the double alone
  // is one millisecond short for about half the instants on a whole millisecond.
  // An instant the pattern's four-digit years cannot hold is written as the nearest one it
  // can, not as 1970; one that is not a number has no nearest and takes the earliest.
  constexpr double kEarliest = -62'135'596'800'000.0;  // 0001-01-01T00:00:00.000
  constexpr double kLatest = 253'402'300'799'999.0;    // 9999-12-31T23:59:59.999
  const double milliseconds = std::trunc(secondsSince1970 * 1000.0);
  // Infinities and far-off instants are clamped before the cast, since converting an out-of-range
  // double to an integer is undefined. NaN needs its own test because std::clamp would let it
  // through.
  const double bounded = std::isnan(milliseconds) ? kEarliest : std::clamp(milliseconds, kEarliest, kLatest);
  const auto total = static_cast<std::int64_t>(bounded);
  // Integer division rounds toward zero, so instants before 1970 need one second less to keep the
  // milliseconds positive. For -0.25 s the total is -250: the quotient 0 becomes -1 and the
  // milliseconds 750, giving 1969-12-31T23:59:59.750. An exact -1000 has no remainder and stays at
  // -1 second.
  const std::int64_t wholeSeconds = total / 1000 - (total % 1000 < 0 ? 1 : 0);
  const auto millis = static_cast<int>(total - wholeSeconds * 1000);
  const auto time = static_cast<std::time_t>(wholeSeconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

// Returns true once the call has been handed to the main queue, not once the app has heard it.
// `result` must not be null, as it is dereferenced here; the closure shares ownership so that it
// lives until the callback runs.
bool TKSDKDeepLinkResolver::willResolveDeepLink(const std::weak_ptr<TKSDKAttributionClient>& weakState,
                                                const std::shared_ptr<const TrakelleDeepLinkResult>& result) {
  const auto state = weakState.lock();
  if (!state) return false;
  const auto delegate = TKSDKDelegateCalls::deepLinkDelegate(*state);
  if (!delegate || !delegate->didResolveDeepLink) return false;
  tklog("[DDL] Calling didResolveDeepLink with: %@\n",
        result->deepLink() ? result->deepLink()->toString() : std::string("(null)"));
  TKSDKDelegateCalls::onMainWithDeepLinkDelegate(weakState, [result](TrakelleDeepLinkDelegate& d) {
    if (d.didResolveDeepLink) d.didResolveDeepLink(*result);
  });
  return true;
}

// ---- deferred deep link ------------------------------------------------------------------

void TKSDKDeepLinkResolver::didSetDeepLinkDelegate() {
  const auto state = state_.lock();
  if (!state) return;
  // The request is signed with the developer key and goes to the app's own host: a
  // delegate set before the app's key and id are waits for them, or it would go unsigned
  // to no host at all.
  if (state->devKey().empty() || state->appleAppID().empty()) {
    waitingForAppIdentity_.store(true);
    return;
  }
  // The exchange lets only the first caller through, so setting a delegate again starts no second
  // lookup. The identity check returns before this point, so waiting does not use up the one
  // attempt.
  if (deferredAsked_.exchange(true)) return;
  resolveDeferred(state->deepLinkTimeout());
}

// Can be called after either the key or the id is set: if the other is still empty,
// didSetDeepLinkDelegate raises the flag again and the wait goes on. Without a waiting delegate
// this does nothing.
void TKSDKDeepLinkResolver::didSetAppIdentity() {
  if (waitingForAppIdentity_.exchange(false)) didSetDeepLinkDelegate();
}

void TKSDKDeepLinkResolver::resolveDeferred(std::uint64_t timeoutMillis) {
  const auto state = state_.lock();
  if (!state) return;
  if (!state->attributionServices().storage->shouldResolveDDL()) {
    tklog("[DDL] DDL already has been resolved\n");
    return;
  }
  const std::string operationId = "DDL-" + TKSDKLinkUtils::newUUID();
  const auto delegate = TKSDKDelegateCalls::deepLinkDelegate(*state);
  if (!delegate || !delegate->didResolveDeepLink) {
    tklog("[DDL] Delegate doesn't respond to `didResolveDeepLink:`\n");
    return;
  }
  tklog("[DDL] Start DDL\n");
  const TKSDKIdentifierAnswer identifier = state->attributionServices().iAdClient->executeIDFARequest();
  const auto config = state->attributionSettings();
  // Shared by the event record and the HTTP request, so both carry the same timestamp and
  // identifiers.
  auto body = std::make_shared<Value::Dictionary>(Value::Dictionary{
      {"timestamp", requestTimestamp(Platform::clock()->now())},
      {"is_first", true},
      {"os", TKSDKDevice::systemVersion()},
      {"type", TKSDKDevice::model()},
      {"att_status", identifier.status},
      {"request_count", 1},
      {"request_id", state->trakelleUID()},
      {"lang", config.currentDeviceLanguage.value_or("")},
  });
  if (!state->attributionServices().iAdClient->disableAdvertisingIdentifier()) {
    (*body)["idfa"] = Value::Dictionary{{"value", identifier.identifier}, {"type", "unhashed"}};
  }
  if (!config.disableIDFVCollection) {
    (*body)["idfv"] =
        Value::Dictionary{{"value", TKSDKDevice::identifierForVendor().value_or("")}, {"type", "unhashed"}};
  }
  // The key is left out when no filter is set; a filter that is set but empty is sent as an empty
  // array.
  if (config.sharingFilter)
    (*body)["sharing_filter"] = Value::Array(config.sharingFilter->begin(), config.sharingFilter->end());

  const double timeoutSeconds = static_cast<double>(timeoutMillis) / 1000.0;
  tklog("[DDL] Params: %@\nDDL Timeout: %.5fsec\n", Value(*body), timeoutSeconds);
  // Signs the timestamp read back from the body, since a second clock reading could differ from
  // the one sent.
  const std::string signature = deferredSignature(*(*body)["timestamp"].asString(), config.devKey);
  const std::int64_t attStatus = identifier.status;

  auto record = std::make_shared<TKSDKEvent>(
      TKSDKEvent::eventWithParameters(body, std::string(), std::string(), TKSDKEventOptionDeferredDeepLink));
  auto operation = TKSDKOperation::create(
      operationId, record,
      [weakSelf = weak_from_this(), body, signature, attStatus,
       timeoutSeconds](const std::shared_ptr<TKSDKOperation>& operation) {
        const auto self = weakSelf.lock();
        const auto state = self ? self->state_.lock() : nullptr;
        // With the resolver or client gone no request is made, but the operation must still be
        // finished, as no answer will come to do it.
        if (!state) {
          operation->finishWithStatusCode(kOperationDone);
          return;
        }
        // The time until the buffer runs the operation ends here, and the time on the network is
        // measured separately.
        state->attributionServices().performance->stop("ddl.from_fg");
        state->attributionServices().performance->start("ddl.net");
        const auto route = state->route();
        const std::string appId = state->appleAppID();
        state->attributionServices().httpClient->requestWithURL(
            [route, appId, signature, attStatus] {
              return URL::parse(
                  route->DDLURL(appId, contract::kServerAPIVersion, signature,
                                TKSDKDevice::isEventForTrackingDomain(TKSDKEventOptionDeferredDeepLink, attStatus)));
            },
            [timeoutSeconds](URLRequest request) {
              request.setTimeoutInterval(timeoutSeconds);
              return request;
            },
            "POST", *body, 0, true, true,
            [weakSelf, operation](std::optional<Value::Dictionary> answer, Value::Dictionary,
                                  std::optional<TKSDKError> error) {
              const auto self = weakSelf.lock();
              const auto state = self ? self->state_.lock() : nullptr;
              if (state) {
                // Success and failure share one path: a missing answer becomes a link built from
                // an empty dictionary, with any error beside it, and the delegate tells them apart
                // from the result.
                auto result = std::make_shared<const TrakelleDeepLinkResult>(
                    TrakelleDeepLink::withParameters(Value(answer.value_or(Value::Dictionary{}))),
                    error ? std::make_shared<const TKSDKError>(*error) : nullptr);
                auto& performance = *state->attributionServices().performance;
                performance.stop("ddl.net");
                performance.setInfo(Value(static_cast<std::int64_t>(result->status())), "ddl.status");
                performance.setInfo(Value(state->deepLinkTimeout()), "ddl.timeout_value");
                // Read when the answer arrives, so a skip requested during the request still
                // counts. The measurements above are kept either way.
                if (state->skipDDLResult()) {
                  tklog("[DDL] Skipping `DDL` result\n");
                } else {
                  willResolveDeepLink(self->state_, result);
                }
              }
              // Outside the state check, so the operation ends even if the client disappeared
              // during the request.
              operation->finishWithStatusCode(kOperationDone);
            });
      });
  state->attributionServices().networkBuffer->addElement(std::move(operation));
}

// ---- links that opened the app -------------------------------------------------------------

void TKSDKDeepLinkResolver::setDeepLinkAndResolve(std::optional<std::string> link, std::int64_t handlerType) {
  const auto state = state_.lock();
  if (!state) return;
  // No link clears the opening link and resolves nothing.
  if (!link) {
    state->setOpeningLink(std::nullopt);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  // The token is removed before parsing, so neither the stored link nor the resolved one contains
  // it. Text that does not parse clears the opening link, yet the resolution below still runs,
  // with no URL.
  auto url = TKSDKLinkUtils::linkFromText(TKSDKLinkUtils::removeFacebookAccessToken(*link));
  state->setOpeningLink(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt);
  const double scrubSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The link is resolved at once, beside whatever the buffer is sending: a deferred request
  // in flight may take up to its whole time-out, and the app must not wait that long for
  // the link the user just tapped. The buffer still gets an operation, ranked ahead of the
  // launches, that ends once the resolution has given its parameters, so the next launch
  // carries them as before. Each link is resolved with the URL it came with, once.
  state->attributionServices().serial->async(
      [weakSelf = weak_from_this(), url = std::move(url), handlerType, scrubSeconds]() mutable {
        const auto self = weakSelf.lock();
        const auto state = self ? self->state_.lock() : nullptr;
        if (!state) return;
        tklog("Deeplink regex execution time: %f", scrubSeconds);

        // Meeting point of the resolution and the companion operation, which may come in either
        // order. If the resolution is first, `resolved` lets the operation finish as soon as it
        // runs; if the operation is first, it parks itself in `operation` for the resolution to
        // finish.
        struct Pending {
          std::uint64_t arrival = 0;
          bool resolved = false;
          std::shared_ptr<TKSDKOperation> operation;
        };
        // Serial queue only: the resolution completes there and the operation runs there.
        auto pending = std::make_shared<Pending>();
        pending->arrival = ++self->linksArrived_;
        auto record = std::make_shared<TKSDKEvent>(TKSDKEvent::eventWithParameters(
            std::make_shared<Value::Dictionary>(), std::string(), std::string(), TKSDKEventOptionLinkResolution));
        auto operation = TKSDKOperation::create("Waypath-" + TKSDKLinkUtils::newUUID(), record,
                                                [pending](const std::shared_ptr<TKSDKOperation>& operation) {
                                                  if (pending->resolved) {
                                                    operation->finishWithStatusCode(kOperationDone);
                                                  } else {
                                                    pending->operation = operation;
                                                  }
                                                });

        self->resolution_->resolve(url, [weakSelf, pending, handlerType](Value::Dictionary parameters) {
          const auto self = weakSelf.lock();
          const auto state = self ? self->state_.lock() : nullptr;
          // Links resolve side by side, so an e-mail link's answer may come after a later
          // link's: the launch reports the link that arrived last, as it did when they ran in turn.
          if (state && self->linksStored_ < pending->arrival) {
            // If link 1 is slow and link 2 answers first, this becomes 2; link 1 then fails the
            // test, as 2 is not below 1, and its parameters are dropped.
            self->linksStored_ = pending->arrival;
            const auto key = parameters.find("tk_deeplink");
            // Taken before `parameters` is moved into setLinkParameters, after which it could no
            // longer be read.
            const std::optional<std::string> linkText = key != parameters.end() ? key->second.asString() : std::nullopt;
            const auto paths = state->setLinkParameters(std::move(parameters));
            if (handlerType == kPushHandlerType && linkText) {
              Value::Array recorded;
              for (const auto& path : paths) recorded.emplace_back(Value::Array(path.begin(), path.end()));
              state->attributionServices().performance->setInfo(Value(std::move(recorded)), *linkText);
            }
          }
          // Set even when the parameters were dropped or the client is gone, or the operation
          // would stay open.
          pending->resolved = true;
          // Emptying the field also breaks a cycle: the operation's closure holds `pending`, which
          // holds the operation.
          if (auto waiting = std::exchange(pending->operation, nullptr)) waiting->finishWithStatusCode(kOperationDone);
        });
        state->attributionServices().networkBuffer->addElement(std::move(operation));
      });
}

// Passes no completion, so this call stores no parameters here and leaves the arrival counters
// alone. A missing or unparsable link still reaches the resolution, as no URL.
void TKSDKDeepLinkResolver::performOnAppAttribution(std::optional<std::string> link) {
  tklog("Force trigger attribution with:\n%@", link);
  resolution_->resolve(link ? TKSDKLinkUtils::linkFromText(*link) : std::nullopt, nullptr);
}

}  // namespace trakelle
