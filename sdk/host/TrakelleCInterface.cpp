// The C interface: every entry checks what it is given, turns it into the C++ call, and
// turns whatever goes wrong into a status. Nothing thrown may cross into C.
#include "trakelle/trakelle.h"
#include "trakelle/TrakelleDeepLink.h"
#include "trakelle/TrakelleDelegates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "trakelle/TrakelleHost.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/TrakelleOptions.h"
#include "facade/TKSDKHostSettings.h"
#include "facade/TKSDKMainQueue.h"
#include "host/TKSDKCInterface.h"
#include "host/TKSDKShutdown.h"
#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKEventSize.h"
#include "facade/TKSDKFacadeAccess.h"
#include "platform/app/Application.h"
#include "platform/base/ForkGuard.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

using namespace cinterface;

namespace {

// The C delegates of every handle. The facade holds one delegate of each kind; the two
// here hand each of its calls on to every handle with a callback, so each handle keeps its
// own registration until it removes it or is released.
struct ConversionRegistration {
  // Gets the JSON text and a null error, or a null JSON and the error text. Both belong to the
  // delegate call that makes them, so a host that wants to keep one has to copy it before it
  // returns.
  trakelle_conversion_data_callback callback;
  void* userData;
  // A fresh gate for each registration: closing that of a replaced one stops its calls without
  // shutting out the registration that took its place.
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
};

struct AppOpenRegistration {
  trakelle_app_open_attribution_callback callback;
  void* userData;
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
};

struct DeepLinkRegistration {
  trakelle_deep_link_callback callback;
  void* userData;
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
};

struct Delegates {
  // One registration change, and its hand-over to the facade, at a time.
  std::mutex setters;
  // Guards the tables; held to copy them, never across a callback.
  std::mutex tables;
  // The handle's address serves as an identity only; nothing follows it through these tables. The
  // registration is shared, so a delegate call that has copied it can go on using it after the
  // entry is erased.
  std::unordered_map<const trakelle_client*, std::shared_ptr<ConversionRegistration>> conversion;
  std::unordered_map<const trakelle_client*, std::shared_ptr<DeepLinkRegistration>> deepLink;
  std::unordered_map<const trakelle_client*, std::shared_ptr<AppOpenRegistration>> appOpen;
  // The facade holds one delegate, and asks the service for conversion data only when it
  // has a conversion callback: one delegate per mix of the two kinds of registration.
  std::shared_ptr<TrakelleLibDelegate> conversionDelegate;
  std::shared_ptr<TrakelleLibDelegate> appOpenDelegate;
  std::shared_ptr<TrakelleLibDelegate> bothDelegate;
  std::shared_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate;
  // The client the deep-link delegate was handed to. The facade takes that delegate on its
  // serial queue, so asking it what it holds would answer what it held before the last
  // hand-over still on its way. Setters' lock.
  std::weak_ptr<TrakelleLib> deepLinkHandedTo;
};

// Copies the registrations out so that the callbacks run without the tables' lock. A callback may
// then change the tables, which would otherwise deadlock or invalidate the iteration. A
// registration removed after the copy is still called on here, and its closed gate is what keeps
// the callback from running.
template <class Registration>
std::vector<std::shared_ptr<Registration>> snapshot(
    std::mutex& mutex, const std::unordered_map<const trakelle_client*, std::shared_ptr<Registration>>& table) {
  std::lock_guard guard(mutex);
  std::vector<std::shared_ptr<Registration>> out;
  out.reserve(table.size());
  for (const auto& [handle, registration] : table) out.push_back(registration);
  return out;
}

// Declared ahead because the two sides need each other: the lambdas below read the tables when
// they are called, while delegates() builds those lambdas when it first runs.
Delegates& delegates();

// Sets only the functions asked for and leaves the others empty, as an empty conversion callback
// is how the facade learns that no conversion data is wanted. With (false, true) the result has
// the two app-open functions and nothing else.
std::shared_ptr<TrakelleLibDelegate> makeLibDelegate(bool conversion, bool appOpen) {
  auto delegate = std::make_shared<TrakelleLibDelegate>();
  delegate->name = "CConversionDataDelegate";
  if (appOpen) {
    delegate->onAppOpenAttribution = [](const Value& data) {
      const auto text = toJson(data);
      // Data that cannot be written as JSON becomes an empty object rather than null, because a
      // null first text tells the host that the call reports a failure.
      const std::string json = text ? *text.text() : std::string("{}");
      auto& d = delegates();
      for (const auto& r : snapshot(d.tables, d.appOpen)) {
        // The gate is entered before the scope is opened, so a closed registration costs nothing
        // more than the check. The scope marks this thread as inside a host callback, which makes
        // a shutdown called from there answer the wrong-thread status instead of waiting for
        // itself.
        r->gate->run([&] {
          TKSDKShutdown::CallbackScope inDelegate;
          r->callback(r->userData, json.c_str(), nullptr);
        });
      }
    };
    delegate->onAppOpenAttributionFailure = [](const TKSDKError& error) {
      // Made once, outside the loop, so that the pointer each callback gets stays valid through
      // its call and the description is not built again for every handle.
      const std::string message = error.description();
      auto& d = delegates();
      for (const auto& r : snapshot(d.tables, d.appOpen)) {
        r->gate->run([&] {
          TKSDKShutdown::CallbackScope inDelegate;
          r->callback(r->userData, nullptr, message.c_str());
        });
      }
    };
  }
  if (!conversion) return delegate;
  // The lambda captures nothing and fetches the tables at call time, so one delegate serves
  // whatever handles are registered at that moment, including ones added after it was handed to
  // the facade.
  delegate->onConversionDataSuccess = [](const Value& data) {
    const auto text = toJson(data);
    const std::string json = text ? *text.text() : std::string("{}");
    auto& d = delegates();
    for (const auto& r : snapshot(d.tables, d.conversion)) {
      r->gate->run([&] {
        TKSDKShutdown::CallbackScope inDelegate;
        r->callback(r->userData, json.c_str(), nullptr);
      });
    }
  };
  delegate->onConversionDataFail = [](const TKSDKError& error) {
    const std::string message = error.description();
    auto& d = delegates();
    for (const auto& r : snapshot(d.tables, d.conversion)) {
      r->gate->run([&] {
        TKSDKShutdown::CallbackScope inDelegate;
        r->callback(r->userData, nullptr, message.c_str());
      });
    }
  };
  return delegate;
}

std::shared_ptr<TrakelleDeepLinkDelegate> makeDeepLinkDelegate() {
  auto delegate = std::make_shared<TrakelleDeepLinkDelegate>();
  delegate->name = "CDeepLinkDelegate";
  // One result becomes a status and two optional texts, made once and shared by every registered
  // handle.
  delegate->didResolveDeepLink = [](const TrakelleDeepLinkResult& result) {
    // The C constants are the C++ statuses' values.
    static_assert(TRAKELLE_DEEP_LINK_NOT_FOUND == TrakelleDeepLinkResult::NotFound);
    static_assert(TRAKELLE_DEEP_LINK_FOUND == TrakelleDeepLinkResult::Found);
    static_assert(TRAKELLE_DEEP_LINK_FAILURE == TrakelleDeepLinkResult::Failure);
    const int status = static_cast<int>(result.status());
    // Stays empty when the result has no deep link, and empty is handed over as null. A link whose
    // event cannot be written still gives \"{}\", so the host can tell it from having no link at
    // all.
    std::string json;
    if (result.deepLink()) {
      const auto text = toJson(result.deepLink()->clickEvent());
      json = text ? *text.text() : std::string("{}");
    }
    // An error with an empty description also reaches the host as a null text, so the status, not
    // the message, is what tells a failure.
    const std::string message = result.error() ? result.error()->description() : std::string();
    auto& d = delegates();
    for (const auto& r : snapshot(d.tables, d.deepLink)) {
      r->gate->run([&] {
        TKSDKShutdown::CallbackScope inDelegate;
        r->callback(r->userData, status, json.empty() ? nullptr : json.c_str(),
                    message.empty() ? nullptr : message.c_str());
      });
    }
  };
  return delegate;
}

// Built on the first call, which the language makes safe between threads, and never deleted: a
// delegate call that comes while the process exits still finds its tables and locks. The makers
// only store lambdas that call this function later, so building does not re-enter it.
Delegates& delegates() {
  static auto* value = [] {
    auto* d = new Delegates();
    d->conversionDelegate = makeLibDelegate(true, false);
    d->appOpenDelegate = makeLibDelegate(false, true);
    d->bothDelegate = makeLibDelegate(true, true);
    d->deepLinkDelegate = makeDeepLinkDelegate();
    return d;
  }();
  return *value;
}

// Replaces (or, with no callback, removes) `handle`'s registration in `table`, and gives
// the facade the shared delegate while any handle has one. Answers the old registration,
// which the caller closes once the setters' lock is left: a callback under way may itself
// be waiting to change a registration.
template <class Registration, class Callback>
std::shared_ptr<Registration> exchange(std::unordered_map<const trakelle_client*, std::shared_ptr<Registration>>& table,
                                       const trakelle_client* handle, Callback callback, void* userData,
                                       bool& anyLeft) {
  // Needs the setters' lock held by the caller; the tables' lock taken here covers the map alone
  // and is gone before the facade is called.
  auto& d = delegates();
  std::lock_guard guard(d.tables);
  std::shared_ptr<Registration> old;
  if (const auto it = table.find(handle); it != table.end()) {
    // Moved out before the erase, so the registration and its gate survive for the caller to
    // close.
    old = std::move(it->second);
    table.erase(it);
  }
  // The gate is not named in the braces, so its default initializer makes a new one. The entry for
  // this handle was erased above, which matters because emplace would leave an existing entry as
  // it was.
  if (callback != nullptr) table.emplace(handle, std::make_shared<Registration>(Registration{callback, userData}));
  // Speaks for the whole table, not for this handle. With handles A and B registered, removing A's
  // callback leaves it true, and the shared delegate has to stay for B.
  anyLeft = !table.empty();
  return old;
}

// The facade's delegate for the registrations there are now. Setters' lock.
void handOverLibDelegate(TrakelleLib& lib) {
  // Reads both tables itself instead of taking a flag, because the choice depends on the two kinds
  // together while a setter changes just one of them.
  auto& d = delegates();
  bool conversion = false;
  bool appOpen = false;
  {
    std::lock_guard guard(d.tables);
    conversion = !d.conversion.empty();
    appOpen = !d.appOpen.empty();
  }
  // If one handle has a conversion callback and another an app-open one, both flags are true and
  // the combined delegate is chosen. When the conversion callback goes, the next hand-over picks
  // the app-open delegate, and the facade no longer sees a conversion callback.
  const auto wanted = conversion && appOpen ? d.bothDelegate
                      : conversion          ? d.conversionDelegate
                      : appOpen             ? d.appOpenDelegate
                                            : nullptr;
  const auto current = lib.delegate();
  // No delegate at all does not count as ours, since the three compared with are never null. The
  // test guards the clearing only: a registration made through C takes the place of whatever
  // delegate is set.
  const bool ours = current == d.conversionDelegate || current == d.appOpenDelegate || current == d.bothDelegate;
  // A delegate the C++ side set is not this interface's to clear.
  if (wanted && current != wanted) lib.setDelegate(wanted);
  if (!wanted && ours) lib.setDelegate({});
}

void handOverDeepLink(const std::shared_ptr<TrakelleLib>& lib, bool anyLeft) {
  auto& d = delegates();
  // A client that has gone locks to null, which cannot equal the live one passed in, so a new
  // client gets its hand-over even if it lies at the old one's address.
  const bool handed = d.deepLinkHandedTo.lock() == lib;
  // Each hand-over makes the facade look for a deferred link again: only real changes go.
  if (anyLeft && !handed) {
    lib->setDeepLinkDelegate(d.deepLinkDelegate);
    // Held weakly, so this note of the last hand-over does not keep the client alive.
    d.deepLinkHandedTo = lib;
  }
  if (!anyLeft && handed) {
    lib->setDeepLinkDelegate({});
    d.deepLinkHandedTo.reset();
  }
}

// The levenshtein distance, for the nearest known key to an unknown one.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough, as each cell needs only its left, upper and
  // upper-left neighbours. The row starts as the cost of building each prefix of b from nothing:
  // 0, 1, 2 and so on.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The upper-left neighbour is overwritten one step before it is needed, so it is carried in a
    // variable of its own.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Case is ignored, so \"devkey\" is at distance 0 from \"devKey\" and gets suggested,
      // although the key lookup itself is exact. The casts are needed because tolower is undefined
      // for the negative values a plain char may have.
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are to drop a character of a, to insert one of b, or to go on from the
      // diagonal, which is free for equal characters. Swapped letters cost two: \"hots\" is 2 away
      // from \"host\".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// What one key of the options object takes, and how it is applied: filling its field, or
// (for null, where the setting can be cleared) clearing it after the rest is applied.
struct OptionKey {
  // Compared exactly, case included, with the keys of the host's object, and offered in the log as
  // the nearest match for an unknown one.
  const char* name;
  const char* type;  // as the log line names it
  // Answers false for a value of the wrong kind and leaves the field unset; it touches the options
  // only, never the client.
  std::function<bool(const Value&, TrakelleOptions&)> read;
  std::function<void(TrakelleLib&)> clear;  // empty: null is refused
};

// A whole number, also when written as a real ("5.0", as some JSON writers put it).
std::optional<std::uint64_t> wholeNumber(const Value& v) {
  if (v.isInt64() || v.isUInt64()) return v.asUInt64();
  if (v.isDouble()) {
    const double d = *v.asDouble();
    // The range is checked before the cast because converting a double outside it is undefined.
    // The upper bound is 2 to the 64th, the first value that no longer fits, so it is excluded.
    // 5.0 gives 5, 5.5 differs from its floor and is refused, and NaN fails the first comparison.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Each helper takes a pointer to a member and returns the reader for that field, so a row of the
// table names its key, its kind and its field in one place. A new option needs a row here, and its
// type text must agree with what its reader accepts, as the log quotes that text to the host.
const std::vector<OptionKey>& optionKeys() {
  using Text = std::optional<std::string> TrakelleOptions::*;
  using Flag = std::optional<bool> TrakelleOptions::*;
  using Count = std::optional<std::uint64_t> TrakelleOptions::*;
  using Texts = std::optional<std::vector<std::string>> TrakelleOptions::*;
  // An empty text is accepted and stored as such; it is not the same as null, which clears the
  // setting where the row has a clear function.
  auto text = [](Text field) {
    return [field](const Value& v, TrakelleOptions& o) {
      if (!v.isString()) return false;
      o.*field = *v.asString();
      return true;
    };
  };
  // An empty text is a wrong form where the setter would ignore it.
  auto nonEmptyText = [](Text field) {
    return [field](const Value& v, TrakelleOptions& o) {
      if (!v.isString() || v.asString()->empty()) return false;
      o.*field = *v.asString();
      return true;
    };
  };
  auto flag = [](Flag field) {
    return [field](const Value& v, TrakelleOptions& o) {
      if (!v.isBool()) return false;
      o.*field = *v.asBool();
      return true;
    };
  };
  auto count = [](Count field) {
    return [field](const Value& v, TrakelleOptions& o) {
      const auto n = wholeNumber(v);
      if (!n) return false;
      o.*field = *n;
      return true;
    };
  };
  // The list is built aside and stored only when every item has passed: [\"a\", 5] is refused with
  // the field still unset. An empty array passes and stores an empty list.
  auto texts = [](Texts field) {
    return [field](const Value& v, TrakelleOptions& o) {
      const auto* array = v.getIf<Value::Array>();
      if (!array) return false;
      std::vector<std::string> out;
      for (const auto& item : *array) {
        if (!item.isString()) return false;
        out.push_back(*item.asString());
      }
      o.*field = std::move(out);
      return true;
    };
  };
  using O = TrakelleOptions;
  // Static, because readOptions hands out pointers to these rows and trakelle_configure uses them
  // after it has returned. A row without a clear function sends null on to its reader, which
  // refuses it as the wrong kind.
  static const std::vector<OptionKey> keys = {
      {"devKey", "text", text(&O::devKey), nullptr},
      {"appleAppID", "text", text(&O::appleAppID), nullptr},
      {"host", "non-empty text", nonEmptyText(&O::host), nullptr},
      {"hostPrefix", "text", text(&O::hostPrefix), nullptr},
      {"isDebug", "true or false", flag(&O::isDebug), nullptr},
      {"isStopped", "true or false", flag(&O::isStopped), nullptr},
      {"minTimeBetweenSessions", "a whole number", count(&O::minTimeBetweenSessions), nullptr},
      {"deepLinkTimeout", "a whole number", count(&O::deepLinkTimeout), nullptr},
      {"customerUserID", "text or null", text(&O::customerUserID),
       [](TrakelleLib& lib) { lib.setCustomerUserID(std::nullopt); }},
      {"additionalData", "an object",
       [](const Value& v, O& o) {
         // Taken as it stands, whatever its members hold; only the outer kind is checked here.
         if (!v.isDictionary()) return false;
         o.additionalData = v;
         return true;
       },
       nullptr},
      {"currencyCode", "text or null", text(&O::currencyCode),
       [](TrakelleLib& lib) { lib.setCurrencyCode(std::nullopt); }},
      {"currentDeviceLanguage", "text or null", text(&O::currentDeviceLanguage),
       [](TrakelleLib& lib) { lib.setCurrentDeviceLanguage(std::nullopt); }},
      {"phoneNumber", "text or null", text(&O::phoneNumber),
       [](TrakelleLib& lib) { lib.setPhoneNumber(std::nullopt); }},
      {"appInviteWaypathID", "text or null", text(&O::appInviteWaypathID),
       [](TrakelleLib& lib) { lib.setAppInviteWaypathID(std::nullopt); }},
      {"referrerURL", "text or null", text(&O::referrerURL),
       [](TrakelleLib& lib) { lib.setReferrerURL(std::nullopt); }},
      {"facebookDeferredAppLink", "text or null", text(&O::facebookDeferredAppLink),
       [](TrakelleLib& lib) { lib.setFacebookDeferredAppLink(std::nullopt); }},
      {"anonymizeUser", "true or false", flag(&O::anonymizeUser), nullptr},
      {"shouldCollectDeviceName", "true or false", flag(&O::shouldCollectDeviceName), nullptr},
      {"disableCollectASA", "true or false", flag(&O::disableCollectASA), nullptr},
      {"disableIDFVCollection", "true or false", flag(&O::disableIDFVCollection), nullptr},
      {"disableAdvertisingIdentifier", "true or false", flag(&O::disableAdvertisingIdentifier), nullptr},
      {"disableAppleAdsAttribution", "true or false", flag(&O::disableAppleAdsAttribution), nullptr},
      {"useReceiptValidationSandbox", "true or false", flag(&O::useReceiptValidationSandbox), nullptr},
      {"useUninstallSandbox", "true or false", flag(&O::useUninstallSandbox), nullptr},
      {"skipDDLResult", "true or false", flag(&O::skipDDLResult), nullptr},
      {"skipAdvancedJailbreakValidation", "true or false", flag(&O::skipAdvancedJailbreakValidation), nullptr},
      {"VPNCollectionEnabled", "true or false", flag(&O::VPNCollectionEnabled), nullptr},
      {"isAppClip", "true or false", flag(&O::isAppClip), nullptr},
      {"resolveDeepLinkURLs", "an array of texts", texts(&O::resolveDeepLinkURLs), nullptr},
      {"waypathCustomDomains", "an array of texts", texts(&O::waypathCustomDomains), nullptr},
  };
  return keys;
}

// What a refused value was, without the value: a developer key of the wrong type is
// still a secret, and a value may be of any size.
std::string_view kindOf(const Value& v) {
  if (v.isNull()) return "null";
  if (v.isBool()) return "true or false";
  // Told apart from other strings because \"host\" takes a string but not an empty one; \"not a
  // string\" would then puzzle the host.
  if (v.isString()) return v.getIf<std::string>()->empty() ? "an empty string" : "a string";
  if (v.isArray()) return "an array";
  if (v.isDictionary()) return "an object";
  if (v.isDouble()) {
    const double d = *v.getIf<double>();
    // Tested before the sign, so -2.5 is a fraction while -2.0 is a negative number. NaN differs
    // from everything, its own floor included, and so also comes out as a fraction.
    if (d != std::floor(d)) return "a fraction";
    return d < 0 ? "a negative number" : "a number";
  }
  if (v.isInt64() && *v.getIf<std::int64_t>() < 0) return "a negative number";
  if (v.isNumber()) return "a number";
  return "another kind of value";
}

// At most this many bytes of an unknown key are weighed and logged; known keys are far shorter.
constexpr std::size_t kShownKeyBytes = 64;

std::string boundedKey(const std::string& key) {
  if (key.size() <= kShownKeyBytes) return key;
  // The key is longer than the limit here, so reading the byte at the limit stays inside it. That
  // byte is the first one dropped: if it continues a character, the cut moves back to where the
  // character starts. For a two-byte character at bytes 63 and 64 the cut becomes 63, and the
  // whole character is left out.
  std::size_t cut = kShownKeyBytes;
  // Not inside a character: the line stays UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return key.substr(0, cut) + "...";
}

// Reads the options object into `o` and the clears it asks for; a key that is unknown or
// of the wrong type refuses the whole object, so a typo never half-configures the client.
// What was wrong is logged whether or not debug lines are on: a host that gets only the
// status has no other way to learn which key it was.
bool readOptions(const Value::Dictionary& object, TrakelleOptions& o, std::vector<const OptionKey*>& clears) {
  // On false, both outputs may already hold what came before the bad key, so the caller has to
  // discard them. Reading stops at the first bad key, and only that one is logged.
  const auto& keys = optionKeys();
  for (const auto& [key, v] : object) {
    const OptionKey* known = nullptr;
    for (const auto& candidate : keys) {
      // Goes on after a match without harm, since no name occurs twice in the table.
      if (key == candidate.name) known = &candidate;
    }
    if (known == nullptr) {
      // A key from the host may be of any length: only its start is weighed and shown.
      const std::string shown = boundedKey(key);
      const OptionKey* nearest = &keys.front();
      for (const auto& candidate : keys) {
        // Strictly less, so between equally near names the one earlier in the table stays. The
        // cost is bounded because the shown key is at most 64 bytes and three dots.
        if (editDistance(shown, candidate.name) < editDistance(shown, nearest->name)) nearest = &candidate;
      }
      tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
                "trakelle_configure: unknown key \"%@\" (did you mean \"%@\"?); nothing was applied", shown,
                std::string(nearest->name));
      return false;
    }
    // Collected instead of written into the options, where a cleared field and one the host never
    // mentioned would both be an empty optional.
    if (v.isNull() && known->clear) {
      clears.push_back(known);
      continue;
    }
    if (!known->read(v, o)) {
      // The key equals a known name here, so it needs no shortening. A value of 2.5 for
      // \"minTimeBetweenSessions\" is logged as taking a whole number, not a fraction.
      tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
                "trakelle_configure: key \"%@\" takes %@, not %@; nothing was applied", key, std::string(known->type),
                std::string(kindOf(v)));
      return false;
    }
  }
  return true;
}

}  // namespace

}  // namespace trakelle

using namespace trakelle;
using namespace trakelle::cinterface;

extern "C" {

// Takes an int so that a host can pass whatever number it got, known or not. The text is a
// literal: it must not be given to trakelle_string_free. As the entry does not go through
// guarded(), it can still name a status after a shutdown or in a forked child.
const char* trakelle_status_name(int status) {
  switch (status) {
    case TRAKELLE_OK: return "TRAKELLE_OK";
    case TRAKELLE_ERROR_NULL_ARGUMENT: return "TRAKELLE_ERROR_NULL_ARGUMENT";
    case TRAKELLE_ERROR_INVALID_UTF8: return "TRAKELLE_ERROR_INVALID_UTF8";
    case TRAKELLE_ERROR_INVALID_JSON: return "TRAKELLE_ERROR_INVALID_JSON";
    case TRAKELLE_ERROR_INVALID_ARGUMENT: return "TRAKELLE_ERROR_INVALID_ARGUMENT";
    case TRAKELLE_ERROR_NOT_CONFIGURED: return "TRAKELLE_ERROR_NOT_CONFIGURED";
    case TRAKELLE_ERROR_RELEASED: return "TRAKELLE_ERROR_RELEASED";
    case TRAKELLE_ERROR_WRONG_THREAD: return "TRAKELLE_ERROR_WRONG_THREAD";
    case TRAKELLE_ERROR_TIMEOUT: return "TRAKELLE_ERROR_TIMEOUT";
    case TRAKELLE_ERROR_UNSUPPORTED: return "TRAKELLE_ERROR_UNSUPPORTED";
    case TRAKELLE_ERROR_INTERNAL: return "TRAKELLE_ERROR_INTERNAL";
    case TRAKELLE_ERROR_FORKED_CHILD: return "TRAKELLE_ERROR_FORKED_CHILD";
    case TRAKELLE_ERROR_SHUT_DOWN: return "TRAKELLE_ERROR_SHUT_DOWN";
  }
  return "TRAKELLE_UNKNOWN_STATUS";
}

// Null is allowed, as free ignores it. Not guarded either, so that texts handed out earlier can
// still be released after a shutdown. Hosts free through this entry because their own C runtime
// may keep a different heap.
void trakelle_string_free(char* text) { std::free(text); }

trakelle_status trakelle_sdk_version(char** out_version) {
  return guarded([&] {
    if (out_version == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_version = copyOut(std::string(contract::kSDKVersion));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_host_settings(const char* extra_ca_file, const char* connect_to) {
  return guarded([&] {
    // Both texts are checked before either is used, so a bad second one does not leave the first
    // applied. A null leaves its setting unset in the object passed on.
    for (const char* text : {extra_ca_file, connect_to}) {
      if (const auto status = checkOptionalText(text); status != TRAKELLE_OK) return status;
    }
    TrakelleHostSettings settings;
    if (extra_ca_file) settings.extraCAFile = extra_ca_file;
    if (connect_to) settings.connectTo = connect_to;
    return TrakelleHost::setHostSettings(settings) ? TRAKELLE_OK : TRAKELLE_ERROR_INVALID_ARGUMENT;
  });
}

trakelle_status trakelle_set_main_queue_mode(int mode) {
  return guarded([&] {
    // Switched on rather than cast to the enum, so an unknown number ends as an invalid argument
    // and no undefined mode reaches the host layer.
    switch (mode) {
      case TRAKELLE_MAIN_QUEUE_HOST:
        return TrakelleHost::setMainQueueMode(TrakelleMainQueueMode::Host) ? TRAKELLE_OK : TRAKELLE_ERROR_WRONG_THREAD;
      case TRAKELLE_MAIN_QUEUE_CLIENT_THREAD:
        return TrakelleHost::setMainQueueMode(TrakelleMainQueueMode::ClientThread) ? TRAKELLE_OK
                                                                                   : TRAKELLE_ERROR_WRONG_THREAD;
    }
    return TRAKELLE_ERROR_INVALID_ARGUMENT;
  });
}

trakelle_status trakelle_set_log_sink(trakelle_log_sink sink, void* user_data) {
  return guarded([&] {
    if (sink == nullptr) {
      // A null function makes an empty sink. Wrapping it in the lambda below instead would give a
      // sink that calls through null.
      TrakelleHost::setLogSink(nullptr);
      return TRAKELLE_OK;
    }
    TrakelleHost::setLogSink([sink, user_data](TrakelleLogLevel level, std::string_view line) {
      // A string_view need not end in a zero byte, which the C side relies on, hence the copy. It
      // lasts for the one call, so the sink must copy a line it wants to keep.
      const std::string text(line);
      sink(user_data, static_cast<trakelle_log_level>(level), text.c_str());
    });
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_client_create(trakelle_client** out_client) {
  return guarded([&] {
    if (out_client == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    auto handle = std::make_shared<trakelle_client>();
    // The client comes from shared(), so a handle does not bring one of its own. What belongs to
    // the handle is its registrations and the gate of its completions.
    handle->lib = TrakelleLib::shared();
    auto& h = handles();
    std::lock_guard guard(h.mutex);
    // The table owns the handle and the host gets a bare pointer, good only as a key to look it
    // up. It is entered before the pointer is written out, so if the insert throws, the host's
    // variable is left as it was.
    h.live.emplace(handle.get(), handle);
    *out_client = handle.get();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_client_release(trakelle_client* client) {
  return guarded([&] {
    if (client == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::shared_ptr<trakelle_client> released;
    auto& h = handles();
    std::unique_lock guard(h.mutex);
    const auto it = h.live.find(client);
    // Also the answer for the slower of two releases racing on one handle: the first has erased
    // the entry under this lock, so the rest of the work is done once.
    if (it == h.live.end()) return TRAKELLE_ERROR_RELEASED;
    // Keeps the handle, and through it the client and the completions' gate, alive to the end of
    // this call although the table has let go of it.
    released = std::move(it->second);
    h.live.erase(it);
    // Left before the gates are closed below. Closing can wait for a callback on another thread,
    // and that callback may be calling into this interface, which needs this lock to look its
    // handle up.
    guard.unlock();
    // The handle's callbacks go with it: none runs once this returns.
    auto& d = delegates();
    std::shared_ptr<ConversionRegistration> conversion;
    std::shared_ptr<DeepLinkRegistration> deepLink;
    std::shared_ptr<AppOpenRegistration> appOpen;
    {
      std::lock_guard setters(d.setters);
      bool anyLeft = false;
      // A null callback makes exchange only remove. The flag is overwritten by each of the three
      // calls, and only the deep-link one is read, as the library delegate is chosen from the
      // tables themselves.
      conversion = exchange(d.conversion, client, trakelle_conversion_data_callback{}, nullptr, anyLeft);
      appOpen = exchange(d.appOpen, client, trakelle_app_open_attribution_callback{}, nullptr, anyLeft);
      // Called once both kinds are out of the tables, so the facade goes straight to its final
      // delegate instead of passing through one for a mix that is about to end.
      handOverLibDelegate(*released->lib);
      deepLink = exchange(d.deepLink, client, trakelle_deep_link_callback{}, nullptr, anyLeft);
      handOverDeepLink(released->lib, anyLeft);
    }
    // Outside the setters' lock, because each close waits for a running callback, and that
    // callback may itself be waiting in a setter for that lock.
    if (conversion) conversion->gate->close();
    if (appOpen) appOpen->gate->close();
    if (deepLink) deepLink->gate->close();
    // Completions asked for through this handle that have not run yet are dropped from here on,
    // without a call to tell the host.
    released->completions->close();
    releaseAdEventFilter(client);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_dev_key(trakelle_client* client, const char* dev_key) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Checked before the call because making a std::string from a null pointer is undefined. A
    // dead handle is reported first, since the lookup comes before this body.
    if (const auto status = checkText(dev_key); status != TRAKELLE_OK) return status;
    lib.setTrakelleDevKey(dev_key);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_app_id(trakelle_client* client, const char* app_id) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(app_id); status != TRAKELLE_OK) return status;
    lib.setAppleAppID(app_id);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_customer_user_id(trakelle_client* client, const char* customer_user_id) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkOptionalText(customer_user_id); status != TRAKELLE_OK) return status;
    // Null clears the ID, whereas an empty text is passed on as an empty ID.
    lib.setCustomerUserID(customer_user_id ? std::optional<std::string>(customer_user_id) : std::nullopt);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_additional_data(trakelle_client* client, const char* data_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Needed although the parser follows, because parseObject takes null as \"nothing\" and would
    // let it through.
    if (data_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::optional<Value> data;
    if (const auto status = parseObject(data_json, data); status != TRAKELLE_OK) return status;
    // The facade refuses it too, in the log; a C host hears it as the status.
    if (data && !TKSDKEventSize::additionalDataFits(TKSDKEventSize::additionalDataBytes(tksdk_stringify(*data)))) {
      lib.setAdditionalData(data);
      return TRAKELLE_ERROR_INVALID_ARGUMENT;
    }
    lib.setAdditionalData(data);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_debug(trakelle_client* client, bool debug) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.setIsDebug(debug);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_stopped(trakelle_client* client, bool stopped) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.setIsStopped(stopped);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_min_time_between_sessions(trakelle_client* client, uint64_t seconds) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.setMinTimeBetweenSessions(seconds);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_host(trakelle_client* client, const char* host, const char* host_prefix) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(host); status != TRAKELLE_OK) return status;
    if (const auto status = checkOptionalText(host_prefix); status != TRAKELLE_OK) return status;
    // Read only after checkText has refused null. It matches the \"host\" key of
    // trakelle_configure, which does not take an empty text either.
    if (*host == '\0') return TRAKELLE_ERROR_INVALID_ARGUMENT;
    lib.setHost(std::string(host), host_prefix ? std::optional<std::string>(host_prefix) : std::nullopt);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_configure(trakelle_client* client, const char* options_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (options_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::optional<Value> object;
    if (const auto status = parseObject(options_json, object); status != TRAKELLE_OK) return status;
    TrakelleOptions options;
    std::vector<const OptionKey*> clears;
    // The dereference relies on the null check above: parseObject leaves the object empty only for
    // null. Everything is read into local objects first, so a refusal here leaves the client
    // untouched.
    if (!readOptions(*object->getIf<Value::Dictionary>(), options, clears)) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    lib.setOptions(options);
    // For {\"currencyCode\": null, \"isDebug\": true} the options carry the debug flag alone, and
    // the currency is cleared here by a setter call of its own.
    for (const auto* key : clears) key->clear(lib);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_start(trakelle_client* client, trakelle_completion completion, void* user_data) {
  return withHandle(client, [&](trakelle_client& handle) {
    auto& lib = *handle.lib;
    // Refused before the completion is wrapped, so the host learns of this from the status and its
    // completion is not called.
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    // The completion shares the handle's gate, so the gate outlives the handle if an answer comes
    // after the release, and can still turn the call away.
    lib.startWithCompletionHandler(toCompletion(completion, user_data, handle.completions));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_log_event(trakelle_client* client, const char* name, const char* values_json,
                                   trakelle_completion completion, void* user_data) {
  return withHandle(client, [&](trakelle_client& handle) {
    auto& lib = *handle.lib;
    if (const auto status = checkText(name); status != TRAKELLE_OK) return status;
    std::optional<Value> values;
    // Null values are fine and mean an event without any. Faults in the arguments are reported
    // ahead of a missing configuration, so a host sees them even before it has set its keys.
    if (const auto status = parseObject(values_json, values); status != TRAKELLE_OK) return status;
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    // An event too large to keep is refused by the facade, in the log; a C host hears it as
    // the status, and its completion is not called.
    if (!TKSDKFacadeAccess::takesEvent(lib, name, values)) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    // The OK that follows says the event was handed over, not that it was delivered; the outcome
    // comes through the completion.
    TKSDKFacadeAccess::queueEvent(lib, name, values, toCompletion(completion, user_data, handle.completions));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_get_uid(trakelle_client* client, char** out_uid) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Checked before the text is made, as a copy with nowhere to go could not be freed. The host
    // frees what it gets with trakelle_string_free.
    if (out_uid == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_uid = copyOut(lib.getTrakelleUID());
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_flush(trakelle_client* client, double timeout_seconds) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (!(timeout_seconds >= 0)) return TRAKELLE_ERROR_INVALID_ARGUMENT;  // NaN too
    // A completion runs on the queue the flush waits for: it could only time out.
    if (completionDepth() > 0) return TRAKELLE_ERROR_WRONG_THREAD;
    // Other threads may go on using the interface meanwhile: this call holds a share of its
    // handle, not a lock on the table. False means the time ran out, not that anything was lost.
    return lib.flush(timeout_seconds) ? TRAKELLE_OK : TRAKELLE_ERROR_TIMEOUT;
  });
}

trakelle_status trakelle_set_conversion_data_delegate(trakelle_client* client,
                                                      trakelle_conversion_data_callback callback, void* user_data) {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    // Looked up directly, as the tables need the handle's address as their key besides the client.
    // A null callback is no error: it removes the registration.
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    auto& d = delegates();
    std::shared_ptr<ConversionRegistration> old;
    {
      // Held across both the table change and the hand-over. Released between them, two setters
      // could reach the facade in the opposite order and leave it with a delegate for an older
      // state of the tables.
      std::lock_guard guard(d.setters);
      bool anyLeft = false;
      old = exchange(d.conversion, handle.get(), callback, user_data, anyLeft);
      handOverLibDelegate(*handle->lib);
    }
    // Waits for a call of the old callback on another thread, after which the host may free its
    // old user data. Done inside the lock, it would deadlock with a callback that is itself
    // calling a setter.
    if (old) old->gate->close();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_app_open_attribution_delegate(trakelle_client* client,
                                                           trakelle_app_open_attribution_callback callback,
                                                           void* user_data) {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    auto& d = delegates();
    std::shared_ptr<AppOpenRegistration> old;
    {
      std::lock_guard guard(d.setters);
      bool anyLeft = false;
      old = exchange(d.appOpen, handle.get(), callback, user_data, anyLeft);
      // May swap the delegate even when another handle made the other registration: the first
      // app-open callback beside an existing conversion one moves the facade from the conversion
      // delegate to the combined one.
      handOverLibDelegate(*handle->lib);
    }
    if (old) old->gate->close();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_deep_link_delegate(trakelle_client* client, trakelle_deep_link_callback callback,
                                                void* user_data) {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    auto& d = delegates();
    std::shared_ptr<DeepLinkRegistration> old;
    {
      std::lock_guard guard(d.setters);
      bool anyLeft = false;
      old = exchange(d.deepLink, handle.get(), callback, user_data, anyLeft);
      // Exchanging one callback for another changes nothing for the facade: the table is not empty
      // and the delegate is already handed over. The first registration sets it and the removal of
      // the last one takes it away.
      handOverDeepLink(handle->lib, anyLeft);
    }
    if (old) old->gate->close();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_shutdown(double timeout_seconds) {
  return guarded([&] {
    if (!(timeout_seconds >= 0)) return TRAKELLE_ERROR_INVALID_ARGUMENT;  // NaN too
    // Later calls are mostly stopped by guarded(). The already-shut-down outcome is for a thread
    // that got past that check while the first shutdown was still flushing, and then waited for it
    // to end.
    switch (TKSDKShutdown::run(timeout_seconds)) {
      case TKSDKShutdown::Outcome::Complete: return TRAKELLE_OK;
      case TKSDKShutdown::Outcome::TimedOut: return TRAKELLE_ERROR_TIMEOUT;
      case TKSDKShutdown::Outcome::AlreadyShutDown: return TRAKELLE_ERROR_SHUT_DOWN;
      // A callback would wait for the very thread it runs on.
      case TKSDKShutdown::Outcome::WrongThread: return TRAKELLE_ERROR_WRONG_THREAD;
    }
    // No listed outcome gets here; it gives the function an answer should the enum grow without
    // this switch.
    return TRAKELLE_ERROR_INTERNAL;
  });
}

trakelle_status trakelle_pump_main_queue(size_t* out_ran) {
  return guarded([&] {
    std::size_t ran = 0;
    if (!TKSDKMainQueue::claimForCallingThread(ran)) return TRAKELLE_ERROR_WRONG_THREAD;
    // Added to, not assigned, because the claim takes the same counter by reference and may have
    // put a count in it.
    ran += Application::drainMain();
    // Written on success only, and null is allowed for a host that does not need the number.
    if (out_ran) *out_ran = ran;
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_run_main_queue(void) {
  return guarded([&] {
    std::size_t ran = 0;
    // The same claim as in the pump, so a thread that may not pump may not run the queue either.
    // The counter is there only because the claim needs one; this entry has no way to report it.
    if (!TKSDKMainQueue::claimForCallingThread(ran)) return TRAKELLE_ERROR_WRONG_THREAD;
    Application::run();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_stop_main_queue(void) {
  return guarded([&] {
    TrakelleHost::stopMainQueue();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_post_lifecycle(int transition) {
  return guarded([&] {
    // Needs no client handle, as a transition concerns the process and not one client. An unknown
    // number falls out of the switch and is refused without touching the application state.
    switch (transition) {
      case TRAKELLE_LIFECYCLE_DID_FINISH_LAUNCHING: TrakelleHost::applicationDidFinishLaunching(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_DID_BECOME_ACTIVE: TrakelleHost::applicationDidBecomeActive(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_WILL_RESIGN_ACTIVE: TrakelleHost::applicationWillResignActive(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_DID_ENTER_BACKGROUND: TrakelleHost::applicationDidEnterBackground(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_WILL_ENTER_FOREGROUND: TrakelleHost::applicationWillEnterForeground(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_WILL_TERMINATE: TrakelleHost::applicationWillTerminate(); return TRAKELLE_OK;
    }
    return TRAKELLE_ERROR_INVALID_ARGUMENT;
  });
}

// ---- delivery report -----------------------------------------------------------------

trakelle_status trakelle_get_delivery_report(trakelle_client* client, trakelle_delivery_report* out_report) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_report == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    // Taken in one call and copied from there, so the counts and the all-delivered flag describe
    // the same report. The flag goes out as 1 or 0.
    const auto report = lib.deliveryReport();
    *out_report =
        trakelle_delivery_report{report.notAnswered, report.inJournal, report.inCache, report.allDelivered() ? 1 : 0};
    return TRAKELLE_OK;
  });
}

}  // extern "C"
