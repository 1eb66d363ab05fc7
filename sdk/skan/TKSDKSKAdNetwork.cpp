/*
 * Decides conversion values from the service's rules and passes them to the platform adapter. A
 * configuration must be applied first: it is parsed, joined with the stored value and a window
 * end, and kept in rule_, which the later calls read and change. An event then yields a candidate
 * by the rule's mode. Candidates computed on the device go through handOver(), which lets only a
 * higher value pass, while server values take their own path with its own checks. Status codes go
 * to the delegate, and result codes return to the caller.
 */
#include "skan/TKSDKSKAdNetwork.h"

#include <cmath>
#include <limits>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/device/SKAdNetwork.h"
#include "platform/time/Clock.h"
#include "request/TrakelleUtils.h"
#include "skan/TKSDKSKANUtils.h"
#include "skan/TKSDKSKAdNetworkFactory.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

constexpr std::int64_t kDefaultWindowHours = 24;
constexpr double kSecondsPerHour = 3600;
// The platform's own code for a value it will not take; a refused server value reports as one.
constexpr std::int64_t kInvalidConversionValueCode = 6;

// A JSON number, true and false included (the platform reads all three as numbers).
bool isNumeric(const Value& value) { return value.isNumber() || value.isBool(); }

std::optional<double> finiteNumber(const Value& value) {
  if (!isNumeric(value)) return std::nullopt;
  const auto number = value.asDouble();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The value's integer part, saturating at the 32-bit range the rule keeps (an overflow to
// either infinity included), so a huge step still ends at the cap and a huge loss below 0.
std::int64_t clampToValueRange(double value) {
  // The limits are tested before the cast, since casting a double outside the integer's range is
  // undefined. Truncation goes towards zero, so 40.9 gives 40 and -3.7 gives -3. NaN passes both
  // tests, so callers must filter it out first.
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  if (value >= kMax) return static_cast<std::int64_t>(kMax);
  if (value <= kMin) return static_cast<std::int64_t>(kMin);
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

// A rule set read from the service's "sk_rules", or why it cannot be used.
struct TKSDKSKAdNetwork::Parsed {
  SKAdRule rule;
  Value::Dictionary stored;
  std::optional<std::string> problem;

  // Stops at the first unusable entry and sets problem, which the caller must check before using
  // the rule. The mode is set by the last matching key in the order below, so rules with both
  // "s2s": 1 and "ev" end in the events mode. Only accepted entries reach stored, the form that is
  // persisted.
  static Parsed read(const Value::Dictionary& rules) {
    Parsed parsed;
    SKAdRule& rule = parsed.rule;
    Value::Dictionary& stored = parsed.stored;
    const auto refuse = [&parsed](std::string_view key, const Value& value) {
      parsed.problem = formatString("\"%@\" cannot be %@", key, value.description());
      return parsed;
    };
    const auto find = [&rules](std::string_view key) -> const Value* {
      const auto it = rules.find(key);
      return it == rules.end() ? nullptr : &it->second;
    };

    std::int64_t wi = kDefaultWindowHours;
    if (const Value* value = find("wi")) {
      const auto hours = finiteNumber(*value);
      // The upper limit is that of the 16-bit field: 32767 hours pass and 32768 are refused. A
      // fraction is dropped, so 1.9 becomes 1.
      if (!hours || *hours < 0 || *hours > std::numeric_limits<std::int16_t>::max()) return refuse("wi", *value);
      wi = static_cast<std::int64_t>(*hours);
    }
    rule.wi = static_cast<std::int16_t>(wi);
    stored["wi"] = wi;

    if (const Value* value = find("s2s")) {
      if (!isNumeric(*value)) return refuse("s2s", *value);
      // A number other than 1 leaves the mode alone without refusing the rules.
      if (value->asDouble() == 1.0) {
        stored["s2s"] = true;
        rule.s2s = true;
        rule.mode = SKAdRule::kModeS2S;
      }
    }
    if (const Value* value = find("en")) {
      if (!value->isString()) return refuse("en", *value);
      rule.en = *value->getIf<std::string>();
      stored["en"] = rule.en;
      rule.mode = SKAdRule::kModeEngagement;
    }
    const Value* ex = find("ex");
    const Value* di = find("di");
    if (ex && !finiteNumber(*ex)) return refuse("ex", *ex);
    if (di && !finiteNumber(*di)) return refuse("di", *di);
    // Revenue is multiplied by ex and divided by di, so both must be there and differ from 0. An
    // incomplete or zero pair is ignored, not refused.
    if (ex && di && *finiteNumber(*ex) != 0 && *finiteNumber(*di) != 0) {
      rule.ex = *finiteNumber(*ex);
      rule.di = *finiteNumber(*di);
      stored["ex"] = *ex;
      stored["di"] = *di;
      rule.mode = SKAdRule::kModeRevenue;
    }
    if (const Value* value = find("ev")) {
      const auto* names = value->getIf<Value::Array>();
      if (names == nullptr) return refuse("ev", *value);
      rule.ev.reserve(names->size());
      for (const Value& name : *names) {
        if (!name.isString()) return refuse("ev", name);
        rule.ev.push_back(*name.getIf<std::string>());
      }
      rule.indexEvents();
      stored["ev"] = *value;
      rule.mode = SKAdRule::kModeEvents;
    }
    if (const Value* value = find("ms")) {
      const auto flag = finiteNumber(*value);
      if (!flag) return refuse("ms", *value);
      // Other non-zero numbers become 1 too, which the later test for ms == 1 relies on.
      rule.ms = *flag != 0 ? 1 : 0;
      stored["ms"] = static_cast<std::int64_t>(rule.ms);
    }
    if (const Value* value = find("frequency")) {
      const auto seconds = finiteNumber(*value);
      if (!seconds || *seconds < 0) return refuse("frequency", *value);
      // Zero counts as not given: the rule keeps its default and nothing is stored.
      if (*seconds != 0) {
        rule.freq = *seconds;
        stored["frequency"] = *value;
      }
    }
    return parsed;
  }
};

TKSDKSKAdNetwork::TKSDKSKAdNetwork(std::shared_ptr<DispatchQueue> queue, std::weak_ptr<TKSDKStorageProtocol> storage,
                                   std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate,
                                   std::shared_ptr<SKAdNetworkImplementation> adapter)
    : queue_(std::move(queue)),
      adapter_(std::move(adapter)),
      storage_(std::move(storage)),
      delegate_(std::move(delegate)) {
  // This waits for the constructor body because storage_ and delegate_ are declared after
  // adapter_, so an initialiser for adapter_ would read them before they exist. The parameters
  // have been moved from by now, hence the members.
  if (!adapter_) adapter_ = TKSDKSKAdNetworkFactory::SKAdNetworkImplemetationWithStorage(storage_, queue_, delegate_);
}

std::int64_t TKSDKSKAdNetwork::report(std::int64_t status) const {
  if (auto delegate = delegate_.lock()) delegate->didUpdateSKAN(status);
  return status;
}

std::int64_t TKSDKSKAdNetwork::registerAppForAdNetworkAttribution() {
  // Registering again must not take back a value events have already raised: the platform
  // gets the value it already has.
  std::int64_t value = 0;
  if (auto storage = storage_.lock()) value = storage->skConversionValue();
  // An out-of-range stored value falls back to 0 instead of being clamped to the nearest limit.
  if (value < 0 || value > TKSDKSKAdNetworkS2SMessage::kMaxFineValue) value = 0;
  return adapter_->registerSKAdWithConversionValue(value);
}

std::int64_t TKSDKSKAdNetwork::didReceiveConfiguration(const std::optional<Value>& configuration) {
  // Once a rule set has chosen a mode, it stays for the life of this engine. A set that chose none
  // leaves the way open for a later configuration.
  if (rule_.mode != SKAdRule::kModeNone) return report(TKSDKSKAdNetworkStatus::AlreadyLoaded);
  const auto* top = configuration ? configuration->getIf<Value::Dictionary>() : nullptr;
  if (top == nullptr) return report(TKSDKSKAdNetworkStatus::BadDictionary);
  const auto rulesEntry = top->find("sk_rules");
  if (rulesEntry == top->end()) return report(TKSDKSKAdNetworkStatus::NoRules);
  const auto* rules = rulesEntry->second.getIf<Value::Dictionary>();
  if (rules == nullptr) {
    tklog("[SKAd] SKRules are not a dictionary: %@\n", rulesEntry->second);
    return report(TKSDKSKAdNetworkStatus::NoRules);
  }
  Parsed parsed = Parsed::read(*rules);
  // Refused rules leave here before rule_ is touched.
  if (parsed.problem) {
    tklog("[SKAd] SKRules refused: %@\n", *parsed.problem);
    return report(TKSDKSKAdNetworkStatus::NoRules);
  }

  SKAdRule& rule = parsed.rule;
  auto storage = storage_.lock();
  std::int64_t stored = storage ? storage->skConversionValue() : 0;
  if (stored < 0 || stored > TKSDKSKAdNetworkS2SMessage::kMaxFineValue) stored = 0;
  // With ms set, a fresh start begins at 32 instead of 0, while a stored value such as 5 is
  // resumed as it is. From 32, an event at index 2 gives 32 | 4 = 36.
  rule.sk_conversion_val = static_cast<std::int32_t>(stored == 0 && rule.ms == 1 ? 32 : stored);

  Value::Dictionary persisted{{"sk_rules", Value(std::move(parsed.stored))}};
  const auto expiry = top->find("sk_exp");
  const auto expiryNumber = expiry != top->end() ? finiteNumber(expiry->second) : std::nullopt;
  if (expiryNumber) {
    rule.sk_exp = *expiryNumber;
  } else {
    // The window runs from the moment the rules are applied: 24 hours put its end 86400 seconds
    // from now. The end is persisted with the rules, so loading them again doesn't restart the
    // window.
    rule.sk_exp = Platform::clock()->now() + rule.wi * kSecondsPerHour;
    persisted["sk_exp"] = rule.sk_exp;
  }
  rule.shouldSleepUntil = 0;
  // The new rule is in place before report() runs, so a delegate that calls back into the engine
  // finds it.
  rule_ = std::move(rule);

  // Rules that bring their own "sk_exp" are taken as the cached copy and not written again.
  if (expiry != top->end()) return report(TKSDKSKAdNetworkStatus::CachedApplied);
  if (storage) storage->setSKRules(std::move(persisted));
  tklog("[SKAd] SKAN config applied: %@\n", *configuration);
  return report(TKSDKSKAdNetworkStatus::NewApplied);
}

std::int64_t TKSDKSKAdNetwork::willUpdateConversionValueWithName(const std::string& name,
                                                                 const std::optional<Value>& values) {
  // The shorter form has no server request behind it, so it passes 0 as the timestamp and makes a
  // new UUID.
  return willUpdateConversionValueWithName(name, 0, TKSDKSKANUtils::newUUIDString(), values);
}

std::int64_t TKSDKSKAdNetwork::willUpdateConversionValueWithName(const std::string& name, std::int64_t requestTimestamp,
                                                                 const std::string& requestUUID,
                                                                 const std::optional<Value>& values) {
  if (rule_.mode == SKAdRule::kModeNone) {
    tklog("[SKAd] No SKAdRule found\n");
    return TKSDKSKAdNetworkResult::NoRule;
  }
  // A re-engagement's own window keeps the values coming after the install's has ended.
  const bool installWindowOpen = !isSKWindowExpired();
  if (!installWindowOpen && !adapter_->hasOpenReengagementWindow()) {
    tklog("[SKAd] Times out. sk_exp = %f\n", rule_.sk_exp);
    return TKSDKSKAdNetworkResult::WindowEnded;
  }
  // The adapter learns the state of the install window before it gets a value, as the call may
  // have come this far on a re-engagement's window alone.
  adapter_->setInstallWindowOpen(installWindowOpen);
  std::int64_t value = rule_.sk_conversion_val;
  switch (rule_.mode) {
    case SKAdRule::kModeEngagement:
      if (name == rule_.en) ++value;
      break;
    case SKAdRule::kModeRevenue: {
      if (rule_.di == 0 || rule_.ex == 0 || TKSDKSKANUtils::isEmpty(values)) break;
      const Value* revenue = values->find("tk_revenue");
      const auto amount = revenue ? revenue->asDouble() : std::nullopt;
      // Revenue that is not a finite amount says nothing about the user; it must not move
      // the value (NaN and infinities would otherwise wrap it).
      if (!amount || *amount == 0 || !std::isfinite(*amount)) break;
      // Rounding up lets a small purchase count as a full step. With ex 2, di 5 and a current
      // value of 4, revenue of 7 gives 14 / 5 = 2.8, rounded to 3, so 7 in all. A negative result
      // of the division lowers the candidate, which handOver() then drops.
      const double raised = std::ceil(*amount * rule_.ex / rule_.di) + static_cast<double>(value);
      if (!std::isnan(raised)) value = clampToValueRange(raised);
      break;
    }
    case SKAdRule::kModeEvents: {
      const std::int64_t index = rule_.indexOfEvent(name);
      // An unknown name has a negative index and changes nothing. Without ms only the first five
      // events count, so their bits add up to 31 at most.
      if (index >= 0 && (rule_.ms != 0 || index <= 4)) {
        // Index 3 sets bit 8, so a value of 5 becomes 13, and a repeat of the event leaves it
        // there. From index 31 on, the 32-bit maximum stands in, as the shift would leave the
        // rule's range and be undefined from 64.
        const std::int64_t bit = index >= 31 ? std::numeric_limits<std::int32_t>::max() : (std::int64_t{1} << index);
        value |= bit;
      }
      break;
    }
    case SKAdRule::kModeS2S:
      // Server values bypass handOver(), which would drop a later window's lower value.
      return S2SUpdateConversionValueWithMessage(values, static_cast<double>(requestTimestamp), requestUUID);
    default: break;
  }
  return handOver(value, static_cast<double>(requestTimestamp));
}

std::int64_t TKSDKSKAdNetwork::handOver(std::int64_t computed, double requestTimestamp) {
  // Only a value that is handed over must be one the platform takes (0 to the cap); one
  // below 0 is simply not above the current value.
  const std::int64_t capped = rule_.IncrementFunc(computed);
  const std::int64_t current = rule_.sk_conversion_val;
  // An equal value is not sent again. With a current value of 12, a candidate of 9 returns -12, so
  // the caller can read the value that stands. A raised value is kept in the rule whatever the
  // adapter returns.
  if (current < capped) {
    rule_.sk_conversion_val = static_cast<std::int32_t>(capped);
    return adapter_->updateConversionValueWith(capped, requestTimestamp);
  }
  return capped == 0 ? TKSDKSKAdNetworkResult::ZeroValue : -current;
}

std::int64_t TKSDKSKAdNetwork::S2SUpdateConversionValueWithMessage(const std::optional<Value>& values,
                                                                   double requestTimestamp,
                                                                   const std::string& requestUUID) {
  const TKSDKSKAdNetworkS2SMessage message(values);
  if (message.message() == "not found") return TKSDKSKAdNetworkResult::ServerNotFound;
  // The refusal goes to the delegate as an error in the platform's own form and returns before the
  // rule changes, so the lock time and the current value stay as they were.
  if (message.problem()) {
    tklog("[SKAd] S2S conversion value refused: %@\n", *message.problem());
    if (auto delegate = delegate_.lock()) {
      delegate->didFailToUpdateConversionValue(
          message.requestedValue(), requestTimestamp,
          TKSDKError::errorWithDomain(SKAdNetwork::kErrorDomain, kInvalidConversionValueCode, std::nullopt,
                                      *message.problem(), nullptr));
    }
    return TKSDKSKAdNetworkResult::RefusedServerValue;
  }
  // The message gives milliseconds and the clock seconds, so 1700000000000 becomes 1700000000.
  // This is set before the early returns below, so a lock holds even if the value itself goes
  // nowhere.
  rule_.shouldSleepUntil = message.lockWindow() ? message.nextWindowTime() / 1000.0 : 0;
  const std::int64_t value = rule_.IncrementFunc(message.conversionValue());

  // In config mode 0 a value must rise, as with events. In the other modes it may also fall, and
  // the guard against sending twice is the comparison with the previous message.
  if (message.configMode() == 0) {
    if (value == 0) return TKSDKSKAdNetworkResult::ZeroValue;
    if (value <= rule_.sk_conversion_val) return -static_cast<std::int64_t>(rule_.sk_conversion_val);
  } else {
    // Reported before the repeat check, so a repeated message still announces the lock.
    if (message.shouldStopS2STimer()) report(TKSDKSKAdNetworkStatus::WindowLocked);
    const std::string representation = message.stringifiedRepresentation();
    auto storage = storage_.lock();
    const auto previous = storage ? storage->previousS2SMessage() : std::nullopt;
    if (previous && !previous->empty() && *previous == representation) return TKSDKSKAdNetworkResult::RepeatedMessage;
    const auto coarse = message.getCoarseValueRepresentation();
    // From the second postback on, a coarse value is required. The check comes before the message
    // is stored, so one turned away here doesn't count as the previous message.
    if (message.postbackSequenceIndex() >= 1 && (!coarse || coarse->empty())) {
      return TKSDKSKAdNetworkResult::LaterWindowWithoutCoarse;
    }
    if (storage) storage->setPreviousS2SMessage(representation);
  }
  rule_.sk_conversion_val = static_cast<std::int32_t>(value);
  // The platform gets the value the rule allows, so what is stored is what it holds.
  return adapter_->updatePostbackConversionValueWithMessage(
      message.withConversionValue(static_cast<std::int32_t>(value)), requestTimestamp, requestUUID);
}

// The comparison is strict, so the window is still open at the very second of sk_exp.
bool TKSDKSKAdNetwork::isSKWindowExpired() const { return rule_.sk_exp < Platform::clock()->now(); }

bool TKSDKSKAdNetwork::isMeasuring() const { return !isSKWindowExpired() || adapter_->hasOpenReengagementWindow(); }

bool TKSDKSKAdNetwork::isS2SModeEnabled() const { return rule_.mode == SKAdRule::kModeS2S; }

// Server requests pause until the lock time has passed. A time of 0, set when no window is locked,
// lets them go ahead.
bool TKSDKSKAdNetwork::shouldUpdateS2SConversionValue() const {
  return Platform::clock()->now() > rule_.shouldSleepUntil;
}

double TKSDKSKAdNetwork::inAppFrequencyDelay() const { return rule_.freq; }

std::string TKSDKSKAdNetwork::mode() const { return std::string(SKAdRule::modeName(rule_.mode)); }

}  // namespace trakelle
