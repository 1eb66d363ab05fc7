#include "attribution/TKSDKLinkResolution.h"

#include <cmath>

#include "attribution/TKSDKDeepLinkResolver.h"
#include "attribution/TKSDKDelegateCalls.h"
#include "attribution/TKSDKLinkUtils.h"
#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "facade/api/TKSDKAttributionClient.h"
#include "platform/base/Platform.h"
#include "platform/time/Clock.h"
#include "request/TKSDKServiceContract.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "transport/TKSDKHTTPClientProtocol.h"
#include "trakelle/TrakelleDeepLink.h"

namespace trakelle {

namespace Info = TKSDKHTTPResponseInfo;

namespace {

Value::Array listOf(const std::vector<std::string>& texts) { return Value::Array(texts.begin(), texts.end()); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The query-allowed encoding of a redirect target, keeping the escapes it already has: a
// "%41" the e-mail service wrote is an "A", not the three characters "%41".
std::string encodedKeepingEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += URL::addingPercentEncoding(text.substr(done, i - done), URLAllowedCharacters::query);
      out.append(text.substr(i, 3));
      i += 2;
      done = i + 1;
    }
  }
  out += URL::addingPercentEncoding(text.substr(done), URLAllowedCharacters::query);
  return out;
}

// The hops a marked request was redirected through, as the HTTP client noted them.
std::vector<URL> followedHops(const Value::Dictionary& info) {
  std::vector<URL> hops;
  const auto found = info.find(Info::kRedirections);
  if (found == info.end()) return hops;
  if (const auto* urls = found->second.getIf<Value::Array>()) {
    for (const Value& url : *urls) {
      if (const auto text = url.asString()) {
        if (auto parsed = URL::parse(*text)) hops.push_back(std::move(*parsed));
      }
    }
  }
  return hops;
}

}  // namespace

// One link on its way: what it came as and the parameters gathered for the launch.
struct TKSDKLinkResolution::Resolving {
  URL incoming;
  std::optional<std::string> espOriginal;
  Value::Dictionary parameters;
  Completion completion;

  void complete() {
    // The completion is emptied before it runs, so a second call, even one made from inside it,
    // does nothing.
    if (completion) std::exchange(completion, nullptr)(parameters);
  }
};

TKSDKLinkResolution::TKSDKLinkResolution(std::weak_ptr<TKSDKAttributionClient> state) : state_(std::move(state)) {}

// The key joins the developer key, the request's uuid and the version, so "K", "U" and "v2" give
// "KUv2". The signed text lists the fields in a fixed order, with the ids as they stand in the
// link, not percent-encoded as in the request path. The uuid must be the one sent with the
// request, or the signature cannot be recomputed from it.
std::string TKSDKLinkResolution::shortLinkSignature(std::string_view devKey, std::string_view uuid,
                                                    std::string_view templateId, std::string_view linkId) {
  const std::string_view version = contract::kShortLinkVersion;
  const std::string key = std::string(devKey) + std::string(uuid) + std::string(version);
  return TrakelleUtils::hmacSHA256(
      TrakelleUtils::signatureJoin({"GET", version, uuid, templateId, linkId, contract::kSDKVersion}), key);
}

void TKSDKLinkResolution::resolve(std::optional<URL> link, Completion completion) {
  const auto state = state_.lock();
  if (!state) return;
  if (!link) {
    if (completion) completion({});
    offerFailure(TKSDKError::errorWithDomain(TKSDKError::kDeepLinkDomain, TKSDKError::Code::InvalidDeepLink,
                                             std::nullopt, std::string(TKSDKError::Message::InvalidDeepLink), nullptr));
    return;
  }

  auto resolving = std::make_shared<Resolving>(Resolving{*link, std::nullopt, {}, std::move(completion)});
  const auto config = state->attributionSettings();
  URL appended = *link;
  if (config.containsString && !config.containsString->empty() && !config.queryParameters.empty()) {
    auto withParameters = appendParameters(*link, *config.containsString, config.queryParameters);
    appended = std::move(withParameters.link);
    if (withParameters.addedQuery)
      resolving->parameters["appended_query_params"] = std::move(*withParameters.addedQuery);
    tklog("[MATCHER] `tk_deeplink` changed:\n%@", appended.absoluteString());
  }
  tklog("UniversalLink/Deeplink found:\n%@", link->absoluteString());
  resolving->parameters["tk_deeplink"] = appended.absoluteString();

  if (!config.resolveDeepLinkURLs.empty()) {
    tklog("Validate ESP URLs: %@", listOf(config.resolveDeepLinkURLs));
    if (TKSDKLinkUtils::matchingDomain(link->host(), config.resolveDeepLinkURLs)) {
      tklog("Deeplink matches ESP domain: %@", link->absoluteString());
      resolveESP(resolving);
      return;
    }
  }
  continueWith(resolving, *link);
  resolving->complete();
}

void TKSDKLinkResolution::resolveESP(const std::shared_ptr<Resolving>& resolving) {
  const auto state = state_.lock();
  if (!state) return;
  const URL& incoming = resolving->incoming;
  tklog("ESP deeplink resolving is started: %@", incoming.absoluteString());
  std::optional<std::map<std::string, std::string>> hostFields;
  if (const auto delegate = TKSDKDelegateCalls::libDelegate(*state);
      delegate && delegate->allHTTPHeaderFieldsForResolveDeepLinkURL) {
    hostFields = delegate->allHTTPHeaderFieldsForResolveDeepLinkURL(incoming.absoluteString());
  }
  const double started = Platform::clock()->uptime();
  const auto espDomains = state->attributionSettings().resolveDeepLinkURLs;
  state->attributionServices().httpClient->requestWithURL(
      [incoming] { return std::optional<URL>(incoming); },
      [hostFields](URLRequest request) {
        request.setTimeoutInterval(kESPTimeoutSeconds);
        request.setValue(contract::kSDKVersion, "tk-esp");
        if (hostFields) {
          // The app's fields take the place of every field set before, except the marker:
          // without it the client would follow redirects to any host, taking the app's
          // fields (credentials, perhaps) there and losing the target it is meant to report.
          const auto existing = request.allHTTPHeaderFields().all();
          for (const auto& field : existing) request.setValue(std::nullopt, field.first);
          for (const auto& [name, value] : *hostFields) request.setValue(value, name);
          request.setValue(contract::kSDKVersion, "tk-esp");
        } else {
          request.setValue(kESPUserAgent, "User-Agent");
        }
        return request;
      },
      "GET", std::nullopt, 0, false, false,
      [weakSelf = weak_from_this(), resolving, started, espDomains](
          std::optional<Value::Dictionary>, Value::Dictionary info, std::optional<TKSDKError> error) {
        const auto self = weakSelf.lock();
        const auto state = self ? self->state_.lock() : nullptr;
        if (!state) return;
        tklog("ESP deeplink resolving has finished");
        auto [target, resolved] = redirectTarget(resolving->incoming, info, espDomains);
        if (!target || *target != resolved.absoluteString()) {
          tklog("Invalid redirect URL:                         Original: %@                         Resolved: %@",
                target, resolved.absoluteString());
        }
        Value::Dictionary report;
        report["latency"] =
            std::to_string(static_cast<std::int64_t>(std::trunc((Platform::clock()->uptime() - started) * 1000)));
        if (error) {
          const auto& cause = error->underlyingError() ? *error->underlyingError() : *error;
          if (auto description = cause.localizedDescription()) report["error"] = std::move(*description);
        }
        report["res"] = resolved.absoluteString();
        const auto status = info.find(Info::kStatusCode);
        report["status"] =
            status != info.end() && !error ? std::to_string(status->second.asInt64().value_or(-1)) : std::string("-1");
        // This resolution's own hops, not whatever other links were followed meanwhile.
        Value::Array redirects;
        for (const URL& hop : followedHops(info)) {
          if (hop.host()) redirects.emplace_back(*hop.host());
        }
        if (!redirects.empty()) report["redirects"] = std::move(redirects);
        resolving->parameters["tk_deeplink_r"] = std::move(report);
        state->setCachedHTTPRedirections({});
        resolving->espOriginal = resolving->incoming.absoluteString();
        self->continueWith(resolving, resolved);
        resolving->complete();
      });
}

void TKSDKLinkResolution::continueWith(const std::shared_ptr<Resolving>& resolving, const URL& url) {
  const auto state = state_.lock();
  if (!state) return;
  const auto domains = state->attributionSettings().waypathCustomDomains;
  auto [link, shortLink, branded] = describe(url, resolving->espOriginal, domains);
  if (branded) resolving->parameters["isBrandedDomain"] = true;

  if (shortLink) {
    requestShortLink(std::move(link), std::move(shortLink->path), std::move(shortLink->templateId),
                     std::move(shortLink->linkId));
  } else {
    offerLink(link);
  }
}

TKSDKLinkResolution::Appended TKSDKLinkResolution::appendParameters(
    const URL& link, std::string_view containsString, const std::map<std::string, std::string>& parameters) {
  Appended result{TKSDKLinkUtils::urlValidatedWithString(link, containsString, parameters), std::nullopt};
  // The added part is found by taking the link's own query out of the new one: with "x=1" before
  // and "x=1&pid=z" after, "&pid=z" remains, its leading "&" included. A link that came back
  // unchanged gives an empty text if it has a query, and nothing if it has none.
  if (result.link.query()) {
    std::string added = *result.link.query();
    // The test for an empty query is needed: an empty text is found at every position and erasing
    // it removes nothing, so the loop would not end.
    if (const auto& own = link.query(); own && !own->empty()) {
      for (auto at = added.find(*own); at != std::string::npos; at = added.find(*own, at)) added.erase(at, own->size());
    }
    result.addedQuery = std::move(added);
  }
  return result;
}

TKSDKLinkResolution::Redirect TKSDKLinkResolution::redirectTarget(const URL& incoming, const Value::Dictionary& info,
                                                                  const std::vector<std::string>& espDomains) {
  const auto hops = followedHops(info);
  const URL& lastHop = hops.empty() ? incoming : hops.back();
  Redirect redirect{std::nullopt, lastHop};
  if (const auto it = info.find(Info::kLocation); it != info.end() && it->second.isString()) {
    redirect.location = *it->second.getIf<std::string>();
  }
  if (!redirect.location) {
    redirect.resolved = incoming;
    return redirect;
  }
  const std::string encoded = encodedKeepingEscapes(*redirect.location);
  auto parsed = URL::parse(encoded);
  if (!parsed) parsed = lastHop.resolve(encoded);
  if (!parsed) {
    redirect.resolved = incoming;
    return redirect;
  }
  // A hop the HTTP client refused because it left https for an e-mail service's host: what
  // that host would answer in the clear is nobody's to choose, so the link stops at the last
  // hop that was encrypted.
  const bool downgrade = lastHop.scheme() == "https" && parsed->scheme() != "https" && parsed->host() &&
                         TKSDKLinkUtils::matchingDomain(parsed->host(), espDomains);
  if (!downgrade) redirect.resolved = std::move(*parsed);
  return redirect;
}

TKSDKLinkResolution::Description TKSDKLinkResolution::describe(const URL& url,
                                                               const std::optional<std::string>& espOriginal,
                                                               const std::vector<std::string>& customDomains) {
  Description description;
  Value::Dictionary& link = description.link;
  link["link"] = url.absoluteString();
  if (espOriginal) link["original_link"] = *espOriginal;

  if (!customDomains.empty()) {
    tklog("Validate custom domain URLs: %@", listOf(customDomains));
    description.branded = TKSDKLinkUtils::matchingDomain(url.host(), customDomains).has_value();
  }
  for (auto& [name, value] : TKSDKLinkUtils::queryParametersFromURL(url)) link.insert_or_assign(name, std::move(value));
  description.shortLink = TKSDKLinkUtils::getWaypathPath(url.absoluteString(), description.branded);
  if (auto path = TKSDKLinkUtils::pathOfURL(url)) link["path"] = std::move(*path);
  link["scheme"] = url.scheme();
  if (url.host()) link["host"] = *url.host();
  return description;
}

void TKSDKLinkResolution::mergeShortLinkAnswer(Value::Dictionary& link, Value::Dictionary answer) {
  // Keys that the answer does not have keep the values describe gave them.
  for (auto& [key, value] : answer) link.insert_or_assign(key, std::move(value));
}

void TKSDKLinkResolution::requestShortLink(Value::Dictionary link, std::string path, std::string templateId,
                                           std::string linkId) {
  const auto state = state_.lock();
  if (!state) return;
  const std::string endpoint = state->route()->waypathBaseURL(path);
  const std::string devKey = state->devKey();
  state->attributionServices().httpClient->requestWithURL(
      [endpoint] { return URL::parse(endpoint); },
      [devKey, templateId, linkId](URLRequest request) {
        const std::string uuid = TKSDKLinkUtils::newUUID();
        request.setValue("application/json", "Content-Type");
        request.setValue(shortLinkSignature(devKey, uuid, templateId, linkId), "Tk-Signature");
        request.setValue(uuid, "Tk-UUID");
        request.setValue(contract::kSDKVersion, "Tk-Meta-Sdk-Ver");
        request.setValue(TKSDKDevice::model(), "Tk-Meta-Model");
        request.setValue(TrakelleUtils::develomentPlatformName(), "Tk-Meta-Platform");
        request.setValue(TKSDKDevice::systemVersion(), "Tk-Meta-System-Version");
        return request;
      },
      "GET", std::nullopt, 0, true, true,
      [weakSelf = weak_from_this(), link = std::move(link), endpoint](
          std::optional<Value::Dictionary> answer, Value::Dictionary info, std::optional<TKSDKError> error) mutable {
        const auto self = weakSelf.lock();
        if (!self) return;
        tklog(
            "                       \n[Shortlink] Waypath:%@                       \n[Shortlink] Response "
            "Info:%@                       \n[Shortlink] Error: %@",
            answer ? Value(*answer) : Value(), info, error);
        const auto status = info.find(Info::kStatusCode);
        const std::int64_t code = status != info.end() ? status->second.asInt64().value_or(0) : 0;
        // Only a successful answer holds the link's parameters; an error page's JSON does not.
        if (answer && !error && code >= 200 && code <= 299) {
          mergeShortLinkAnswer(link, std::move(*answer));
          self->offerLink(link);
          return;
        }
        Value::Dictionary userInfo;
        if (error && error->userInfo() && error->userInfo()->isDictionary()) {
          userInfo = *error->userInfo()->getIf<Value::Dictionary>();
        }
        if (!error && code != 0) userInfo["statusCode"] = code;
        userInfo["TKSDKErrorFailingURLStringKey"] = endpoint;
        self->offerFailure(TKSDKError::errorWithDomain(TKSDKError::kDeepLinkDomain, TKSDKError::Code::InvalidDeepLink,
                                                       Value(std::move(userInfo)), std::nullopt, nullptr));
      });
}

// The deep-link delegate is asked first, and the older attribution callback is used when there is
// no such delegate or willResolveDeepLink returns false. One link therefore goes down one of the
// two routes, not both.
void TKSDKLinkResolution::offerLink(const Value::Dictionary& link) {
  const auto state = state_.lock();
  if (!state) return;
  if (TKSDKDelegateCalls::deepLinkDelegate(*state)) {
    auto result = std::make_shared<const TrakelleDeepLinkResult>(TrakelleDeepLink::withWaypath(Value(link)), nullptr);
    if (TKSDKDeepLinkResolver::willResolveDeepLink(state_, result)) return;
  }
  const auto delegate = TKSDKDelegateCalls::libDelegate(*state);
  if (!delegate || !delegate->onAppOpenAttribution) {
    tklog("[GCD-E04] Delegate does not respond to %@ with object:\n%@", "onAppOpenAttribution:", Value(link));
    return;
  }
  tklog("[GCD-A02] -[%@ onAppOpenAttribution:]:\n%@", delegate->name, Value(link));
  // The closure owns a copy of the link, since the caller's dictionary may be gone when it runs.
  // The callback is tested again because the delegate passed in need not be in the state checked
  // above.
  TKSDKDelegateCalls::onMainWithLibDelegate(state_, [link = Value(link)](TrakelleLibDelegate& d) {
    if (d.onAppOpenAttribution) d.onAppOpenAttribution(link);
  });
}

// Same order of receivers as offerLink, with a result that holds an error and no link.
void TKSDKLinkResolution::offerFailure(const TKSDKError& error) {
  const auto state = state_.lock();
  if (!state) return;
  if (TKSDKDelegateCalls::deepLinkDelegate(*state)) {
    auto result = std::make_shared<const TrakelleDeepLinkResult>(nullptr, std::make_shared<const TKSDKError>(error));
    if (TKSDKDeepLinkResolver::willResolveDeepLink(state_, result)) return;
  }
  const auto delegate = TKSDKDelegateCalls::libDelegate(*state);
  if (!delegate || !delegate->onAppOpenAttributionFailure) {
    tklog("[GCD-E04] Delegate does not respond to %@ with object:\n%@", "onAppOpenAttributionFailure:", error);
    return;
  }
  tklog("[GCD-A02] -[%@ onAppOpenAttributionFailure:]:\n%@", delegate->name, error);
  TKSDKDelegateCalls::onMainWithLibDelegate(state_, [error](TrakelleLibDelegate& d) {
    if (d.onAppOpenAttributionFailure) d.onAppOpenAttributionFailure(error);
  });
}

}  // namespace trakelle
