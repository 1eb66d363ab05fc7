/*
 * Checks ad-revenue events and passes them to the current sink. Events come in two ways: the app's
 * own figures through logAdRevenueWithMonetizationNetwork(), which builds a generic event, and
 * wrapper events through trackEvent(), which the impression filter and the delegate can hold back.
 * Both refuse what JSON can't carry before reaching the sink. start() creates the one shared
 * module, and until then shared() returns null; a mutex in the module guards its delegate and its
 * wrappers.
 */
#include "trakelle/TrakelleAdRevenue.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "platform/data/Json.h"
#include "platform/data/Value.h"
#include "revenue/TKSDKAdRevenueSink.h"
#include "trakelle/TKADREvent.h"
#include "trakelle/TKADRWrapper.h"
#include "trakelle/TrakelleAdRevenueDelegate.h"

namespace trakelle {

namespace {

// Mediation numbers start at 1, so the name for number n stands at position n - 1; a new name
// belongs at the end, with the array size raised.
constexpr std::array<const char*, 13> kMediationNames = {"googleadmob",
                                                         "ironsource",
                                                         "applovinmax",
                                                         "fyber",
                                                         "appodeal",
                                                         "Admost",
                                                         "Topon",
                                                         "Tradplus",
                                                         "Yandex",
                                                         "chartboost",
                                                         "Unity",
                                                         "customMediation",
                                                         "directMonetizationNetwork"};
// Keys that move from the app's additional parameters to the top level of the payload; the others
// stay grouped under "custom_parameters".
constexpr std::array<const char*, 4> kMovedParameters = {"country", "ad_unit", "placement", "ecpm_payload"};

struct SharedModule {
  std::mutex mutex;
  std::shared_ptr<TrakelleAdRevenue> instance;
};

SharedModule& sharedModule() {
  static auto* module = new SharedModule();  // used until exit, from any thread
  return *module;
}

// The pointer belongs to the given text and is valid only as long as that text lives.
const char* textOr(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

}  // namespace

// Calling it again keeps the existing module, along with its delegate and wrappers.
void TrakelleAdRevenue::start() {
  auto& module = sharedModule();
  std::lock_guard lock(module.mutex);
  if (!module.instance) module.instance = std::shared_ptr<TrakelleAdRevenue>(new TrakelleAdRevenue());
}

std::shared_ptr<TrakelleAdRevenue> TrakelleAdRevenue::shared() {
  auto& module = sharedModule();
  std::lock_guard lock(module.mutex);
  return module.instance;
}

// Hands out a shared copy, so trackEvent() can ask the delegate without holding the lock and the
// delegate may call back into the module.
std::shared_ptr<TrakelleAdRevenueDelegate> TrakelleAdRevenue::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void TrakelleAdRevenue::setDelegate(std::shared_ptr<TrakelleAdRevenueDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<TKADRWrapper> TrakelleAdRevenue::wrapperForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = wrappers_.find(key);
  return it == wrappers_.end() ? nullptr : it->second;
}

// A null wrapper removes the key, so the map never holds a null entry.
void TrakelleAdRevenue::setWrapper(const std::string& key, std::shared_ptr<TKADRWrapper> wrapper) {
  std::lock_guard lock(mutex_);
  if (wrapper) {
    wrappers_[key] = std::move(wrapper);
  } else {
    wrappers_.erase(key);
  }
}

void TrakelleAdRevenue::debugPrint(const std::string& text) const {
  if (!isDebug()) return;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// 1 gives the first name and 13 the last; 0 and 14 give "Unknown".
std::string TrakelleAdRevenue::mediationNetworkAsString(std::uint64_t mediationNetwork) {
  if (mediationNetwork == 0 || mediationNetwork > kMediationNames.size()) return "Unknown";
  return kMediationNames[mediationNetwork - 1];
}

// With {"country": "US", "ad_type": "banner", "level": 3} the payload gains "country": "US" and
// "custom_parameters": {"level": 3}. If either side is not a dictionary, the payload stays as it
// was.
void TrakelleAdRevenue::addAdRevenueAdditionalParams(const std::optional<Value>& additionalParameters, Value& payload) {
  auto* target = payload.getIf<Value::Dictionary>();
  const auto* given = additionalParameters ? additionalParameters->getIf<Value::Dictionary>() : nullptr;
  if (target == nullptr || given == nullptr) return;
  Value::Dictionary rest = *given;
  for (const char* key : kMovedParameters) {
    if (const auto it = rest.find(key); it != rest.end()) {
      (*target)[key] = std::move(it->second);
      rest.erase(it);
    }
  }
  // Dropped here because the caller puts it on the event itself as "event_type".
  rest.erase("ad_type");
  // With nothing left over, the key is left out rather than sent empty.
  if (!rest.empty()) (*target)["custom_parameters"] = std::move(rest);
}

void TrakelleAdRevenue::logAdRevenueWithMonetizationNetwork(const std::optional<std::string>& monetizationNetwork,
                                                            std::uint64_t mediationNetwork,
                                                            std::optional<double> eventRevenue,
                                                            const std::optional<std::string>& revenueCurrency,
                                                            const std::optional<Value>& additionalParameters) {
  // A revenue that is not a number says nothing, and JSON could not carry it anyway.
  const bool hasRevenue = eventRevenue && std::isfinite(*eventRevenue);
  // Network number 0 counts as a missing argument, and so does a revenue that is infinite or not a
  // number. Zero and negative revenues pass.
  const bool allPresent = mediationNetwork != 0 && hasRevenue && monetizationNetwork && revenueCurrency;
  // allPresent is tested first, so the optionals are dereferenced only when they hold a value.
  if (!allPresent || monetizationNetwork->empty() || revenueCurrency->empty()) {
    debugPrint(allPresent ? "----\nCan't log AdRevenue. One of the required arguments is an empty string\n----"
                          : "----\nCan't log AdRevenue. One of the required arguments is `nil`\n----");
    return;
  }

  Value payload(Value::Dictionary{
      {"monetization_network", *monetizationNetwork},
      {"mediation_network", mediationNetworkAsString(mediationNetwork)},
      {"event_revenue_currency", *revenueCurrency},
      {"event_revenue", *eventRevenue},
  });
  addAdRevenueAdditionalParams(additionalParameters, payload);
  Value::Dictionary event{{"name", "adrevenue_generic"}};
  // Read from the app's own parameters, which still have it: the step above removed it only from a
  // copy.
  if (const Value* type = additionalParameters ? additionalParameters->find("ad_type") : nullptr) {
    event["event_type"] = *type;
  }
  event["payload"] = std::move(payload);
  // Text that is not UTF-8, or a date among the parameters, would leave as an unreadable
  // request.
  if (!isValidJSONObject(Value(event))) {
    debugPrint("----\nCan't log AdRevenue. One of the arguments can't be sent as JSON\n----");
    return;
  }
  logGenericEvent(Value(std::move(event)));
}

// Has no fallback: when the facade doesn't take ad-revenue events, the event is dropped with a
// debug line, whereas trackEvent() sends an in-app event instead.
void TrakelleAdRevenue::logGenericEvent(const Value& event) {
  const auto sink = TKSDKAdRevenueSink::current();
  if (!sink->answersAdRevenue()) {
    debugPrint("----\nCouldn't find Trakelle SDK or wrong SDK version\n----");
    return;
  }
  sink->sendAdRevenueWithParameters(event);
}

void TrakelleAdRevenue::trackEvent(const TKADREvent& event) {
  // In impression-only mode other actions are dropped silently, before the delegate is asked.
  if (isOnlyRecordImpressionData() && event.actionName() != kImpressionActionName) return;
  if (const auto veto = delegate(); veto && !veto->shouldSendEvent(event)) {
    char line[1024];
    // snprintf() cuts a longer line at 1023 characters and still ends it properly, so long names
    // can't overrun the buffer.
    std::snprintf(line, sizeof line, "----\nEvent: [%s] [%s] [%s] has been aborted\n----\n", textOr(event.name()),
                  textOr(event.eventType()), textOr(event.actionName()));
    debugPrint(line);
    return;
  }
  // Converted once, so what is checked for JSON is the same value that is sent.
  const Value dictionary = event.toDictionary();
  if (!isValidJSONObject(dictionary)) {
    debugPrint("----\nEvent can't be sent: its parameters hold values JSON can't carry\n----\n");
    return;
  }
  debugPrint("----\nAdNetworkName: [" + std::string(textOr(event.name())) + "] AdNetworkType: [" +
             textOr(event.eventType()) + "] AdNetworkActionName: [" + textOr(event.actionName()) + "] [" +
             event.toString() + "] has been sent!\n----\n");
  const auto sink = TKSDKAdRevenueSink::current();
  if (sink->answersAdRevenue()) {
    sink->sendAdRevenueWithParameters(dictionary);
  } else {
    // The fallback for a facade without ad-revenue requests: the same dictionary goes out as an
    // in-app event under the event's name, or under an empty one if it has none.
    sink->logEvent(event.name().value_or(""), dictionary);
  }
}

}  // namespace trakelle
