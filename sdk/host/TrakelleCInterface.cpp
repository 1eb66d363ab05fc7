// The C interface: every entry checks what it is given, turns it into the C++ call, and
// turns whatever goes wrong into a status. Nothing thrown may cross into C.
#include "trakelle/trakelle.h"
#include "trakelle/TrakelleDeepLink.h"
#include "trakelle/TrakelleDelegates.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "trakelle/TrakelleHost.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/TrakelleOptions.h"
#include "host/TKSDKHostSettings.h"
#include "host/TKSDKMainQueue.h"
#include "platform/app/Application.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"

// What the opaque pointer held by a C caller refers to: the library plus the delegates built
// around that caller's callbacks. The owning reference sits in the registry below, and a running
// call borrows another, so the struct goes away when the last of these is dropped.
struct trakelle_client {
  std::shared_ptr<trakelle::TrakelleLib> lib;
  // The facade holds delegates weakly: the handle owns the ones its C callbacks live in.
  std::shared_ptr<trakelle::TrakelleLibDelegate> libDelegate;
  // Resetting or replacing either delegate drops the handle's hold on the old one, and with it the
  // stored C callback and user data pointer.
  std::shared_ptr<trakelle::TrakelleDeepLinkDelegate> deepLinkDelegate;
};

namespace trakelle {

namespace {

// Live handles. A call looks its handle up here and keeps it alive for its own length, so
// a release on another thread can neither free it under the call nor be mistaken for a
// live one afterwards.
struct Handles {
  // Held just for the map operation, not while a call into the library runs, so a long flush on
  // one handle does not hold up calls on another.
  std::mutex mutex;
  // Keyed by the address handed to C. The key is compared and never followed, so looking up a
  // pointer whose handle is gone reads no freed memory.
  std::unordered_map<const trakelle_client*, std::shared_ptr<trakelle_client>> live;
};

// Created on first use, which C++ makes thread-safe for a local static, and never deleted, so the
// registry still works for a thread that calls in while static objects are being destroyed at
// exit.
Handles& handles() {
  static auto* value = new Handles();
  return *value;
}

// Turns a raw pointer from C into an owning reference. A pointer the registry does not hold gives
// TRAKELLE_ERROR_RELEASED, and `out` is written on success alone.
trakelle_status lookUp(const trakelle_client* client, std::shared_ptr<trakelle_client>& out) {
  if (client == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
  auto& h = handles();
  std::lock_guard guard(h.mutex);
  const auto it = h.live.find(client);
  if (it == h.live.end()) return TRAKELLE_ERROR_RELEASED;
  // The shared_ptr is copied while the lock is held; copying after unlocking would let a release
  // erase the entry in between.
  out = it->second;
  return TRAKELLE_OK;
}

// Runs `body` and reports anything it throws, a failed allocation included, as
// TRAKELLE_ERROR_INTERNAL. Nothing done before the throw is undone, so the bodies below check
// their arguments before they change state.
template <class F>
trakelle_status guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return TRAKELLE_ERROR_INTERNAL;
  }
}

// Looks the handle up, then runs `body` with the client.
template <class F>
trakelle_status withClient(const trakelle_client* client, F&& body) noexcept {
  return guarded([&] {
    // Owns the handle until `body` returns. A release on another thread takes it out of the
    // registry at once, yet its members stay valid for this call.
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    return body(*handle->lib);
  });
}

// Required text. NULL and malformed UTF-8 get different statuses, while an empty string passes; an
// entry that cannot use an empty one has to check for it, as trakelle_set_host does.
trakelle_status checkText(const char* text) {
  if (text == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
  return isValidUtf8(text) ? TRAKELLE_OK : TRAKELLE_ERROR_INVALID_UTF8;
}

// NULL is fine; anything else must be UTF-8.
trakelle_status checkOptionalText(const char* text) { return text == nullptr ? TRAKELLE_OK : checkText(text); }

// A JSON object, or nothing for NULL.
trakelle_status parseObject(const char* json, std::optional<Value>& out) {
  // `out` stays empty here and callers must be ready for that: trakelle_log_event passes it on as
  // an event without values, while the entries that need an object refuse NULL before they call.
  if (json == nullptr) return TRAKELLE_OK;
  if (const auto status = checkText(json); status != TRAKELLE_OK) return status;
  auto parsed = parseJson(json);
  // Valid JSON of another shape is refused as well: `[1]` parses, yet gives
  // TRAKELLE_ERROR_INVALID_JSON. The parse result is tested first because a failed parse has no
  // value to look at.
  if (!parsed || !parsed.value()->isDictionary()) return TRAKELLE_ERROR_INVALID_JSON;
  out = std::move(*parsed.value());
  return TRAKELLE_OK;
}

// Makes a copy that the C caller owns and gives back through trakelle_string_free. A failed
// allocation is thrown and becomes TRAKELLE_ERROR_INTERNAL in guarded().
char* copyOut(const std::string& text) {
  // The extra byte is for the terminator, which memcpy takes along from c_str(): a text of 5 bytes
  // needs 6.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Both values must be non-empty. The setters accept empty text, so setting either one to "" makes
// the client unconfigured again.
bool isConfigured(const TrakelleLib& lib) { return !lib.trakelleDevKey().empty() && !lib.appleAppID().empty(); }

// Wraps a C callback for the library; a NULL callback becomes an empty Completion. The user
// pointer is carried along untouched, so the caller must keep what it refers to valid until the
// callback has run.
TrakelleLib::Completion toCompletion(trakelle_completion completion, void* userData) {
  if (completion == nullptr) return nullptr;
  return [completion, userData](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
    // Starts zeroed, so whatever is absent reaches C as NULL or 0. `resultJson` and `message` are
    // declared outside the ifs because `out` points into them until the callback returns; a
    // callback that needs the text later must copy it.
    trakelle_result out{};
    std::string resultJson;
    if (result) {
      // A result of {"statusCode": 200} gives http_status 200. A missing key leaves 0, and so does
      // a value that asInt64 cannot give as an integer.
      if (const auto* status = result->find("statusCode")) out.http_status = static_cast<int>(status->asInt64().value_or(0));
      const auto text = toJson(*result);
      // When toJson refuses the value, the plain description takes its place, so result_json is
      // set whenever there is a result but need not parse as JSON.
      resultJson = text ? *text.text() : result->description();
      out.result_json = resultJson.c_str();
    }
    std::string message;
    if (error) {
      out.error_domain = error->domain().c_str();
      out.error_code = error->code();
      message = error->localizedDescription().value_or(error->description());
      out.error_message = message.c_str();
    }
    completion(userData, &out);
  };
}

// Keys of the options object and the field each fills; a wrong type refuses the whole
// object, so a typo never half-configures the client.
bool readOptions(const Value::Dictionary& object, TrakelleOptions& o) {
  // Each of these readers writes its field after the type has matched and answers false otherwise.
  // A JSON null matches none of them, so it refuses the object instead of clearing an option.
  auto text = [](const Value& v, std::optional<std::string>& field) {
    if (!v.isString()) return false;
    field = *v.asString();
    return true;
  };
  auto flag = [](const Value& v, std::optional<bool>& field) {
    if (!v.isBool()) return false;
    field = *v.asBool();
    return true;
  };
  auto count = [](const Value& v, std::optional<std::uint64_t>& field) {
    // The value must already be held as an integer: 5 is accepted, 5.5 is not. The second check
    // refuses an integer that has no unsigned form.
    if (!(v.isInt64() || v.isUInt64())) return false;
    const auto n = v.asUInt64();
    if (!n) return false;
    field = *n;
    return true;
  };
  auto texts = [](const Value& v, std::optional<std::vector<std::string>>& field) {
    const auto* array = v.getIf<Value::Array>();
    if (!array) return false;
    // Collected in a local first, so a wrong item at the end of the array leaves the field as it
    // was.
    std::vector<std::string> out;
    for (const auto& item : *array) {
      if (!item.isString()) return false;
      out.push_back(*item.asString());
    }
    field = std::move(out);
    return true;
  };
  for (const auto& [key, v] : object) {
    // Stays false when no branch matches the key, so a misspelt or unknown key is refused just
    // like a wrong type.
    bool ok = false;
    if (key == "devKey") ok = text(v, o.devKey);
    else if (key == "appleAppID") ok = text(v, o.appleAppID);
    else if (key == "host") ok = text(v, o.host);
    else if (key == "hostPrefix") ok = text(v, o.hostPrefix);
    else if (key == "isDebug") ok = flag(v, o.isDebug);
    else if (key == "isStopped") ok = flag(v, o.isStopped);
    else if (key == "minTimeBetweenSessions") ok = count(v, o.minTimeBetweenSessions);
    else if (key == "deepLinkTimeout") ok = count(v, o.deepLinkTimeout);
    else if (key == "customerUserID") ok = text(v, o.customerUserID);
    else if (key == "additionalData") {
      // Only the outer type is checked; the dictionary is taken as it is, whatever its values
      // hold.
      ok = v.isDictionary();
      if (ok) o.additionalData = v;
    }
    else if (key == "currencyCode") ok = text(v, o.currencyCode);
    else if (key == "currentDeviceLanguage") ok = text(v, o.currentDeviceLanguage);
    else if (key == "phoneNumber") ok = text(v, o.phoneNumber);
    else if (key == "appInviteWaypathID") ok = text(v, o.appInviteWaypathID);
    else if (key == "referrerURL") ok = text(v, o.referrerURL);
    else if (key == "facebookDeferredAppLink") ok = text(v, o.facebookDeferredAppLink);
    else if (key == "anonymizeUser") ok = flag(v, o.anonymizeUser);
    else if (key == "shouldCollectDeviceName") ok = flag(v, o.shouldCollectDeviceName);
    else if (key == "disableCollectASA") ok = flag(v, o.disableCollectASA);
    else if (key == "disableIDFVCollection") ok = flag(v, o.disableIDFVCollection);
    else if (key == "disableAdvertisingIdentifier") ok = flag(v, o.disableAdvertisingIdentifier);
    else if (key == "disableAppleAdsAttribution") ok = flag(v, o.disableAppleAdsAttribution);
    else if (key == "useReceiptValidationSandbox") ok = flag(v, o.useReceiptValidationSandbox);
    else if (key == "useUninstallSandbox") ok = flag(v, o.useUninstallSandbox);
    else if (key == "skipDDLResult") ok = flag(v, o.skipDDLResult);
    else if (key == "skipAdvancedJailbreakValidation") ok = flag(v, o.skipAdvancedJailbreakValidation);
    else if (key == "VPNCollectionEnabled") ok = flag(v, o.VPNCollectionEnabled);
    else if (key == "isAppClip") ok = flag(v, o.isAppClip);
    else if (key == "resolveDeepLinkURLs") ok = texts(v, o.resolveDeepLinkURLs);
    else if (key == "waypathCustomDomains") ok = texts(v, o.waypathCustomDomains);
    // Fields read before the bad one stay filled in `o`, so the caller has to discard it, as
    // trakelle_configure does.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

}  // namespace trakelle

using namespace trakelle;

extern "C" {

// Takes an int rather than the enum so that any number is a legal argument; one without a name
// gets the fallback text. The results are string literals and must not go to trakelle_string_free.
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
  }
  return "TRAKELLE_UNKNOWN_STATUS";
}

// Pairs with the malloc in copyOut, so the memory returns to the allocator it came from even when
// the host uses another C runtime. NULL is allowed, as it is for std::free.
void trakelle_string_free(char* text) { std::free(text); }

trakelle_status trakelle_sdk_version(char** out_version) {
  return guarded([&] {
    if (out_version == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_version = copyOut(std::string(contract::kSDKVersion));
    return TRAKELLE_OK;
  });
}

// Both texts are checked before any setting is built, so a bad second argument does not leave the
// first one applied.
trakelle_status trakelle_set_host_settings(const char* extra_ca_file, const char* connect_to) {
  return guarded([&] {
    for (const char* text : {extra_ca_file, connect_to}) {
      if (const auto status = checkOptionalText(text); status != TRAKELLE_OK) return status;
    }
    // A NULL argument leaves its field at the struct's default. The settings go over as one
    // object, and a refusal by setHostSettings comes back as TRAKELLE_ERROR_INVALID_ARGUMENT.
    TrakelleHostSettings settings;
    if (extra_ca_file) settings.extraCAFile = extra_ca_file;
    if (connect_to) settings.connectTo = connect_to;
    return TrakelleHost::setHostSettings(settings) ? TRAKELLE_OK : TRAKELLE_ERROR_INVALID_ARGUMENT;
  });
}

trakelle_status trakelle_set_main_queue_mode(int mode) {
  return guarded([&] {
    // The mode arrives as an int, so each known number is mapped by hand and any other is refused
    // before it can become an enum value that does not exist.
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

// Installs the sink for the process rather than for one client, so no handle is needed. NULL
// removes the sink, and `user_data` must stay valid for as long as the sink is installed.
trakelle_status trakelle_set_log_sink(trakelle_log_sink sink, void* user_data) {
  return guarded([&] {
    if (sink == nullptr) {
      TrakelleHost::setLogSink(nullptr);
      return TRAKELLE_OK;
    }
    TrakelleHost::setLogSink([sink, user_data](TrakelleLogLevel level, std::string_view line) {
      // A string_view need not end in a NUL, so the line is copied to get one. The sink sees this
      // copy for the length of the call only. The cast of the level relies on the C and C++ enums
      // using the same numbers.
      const std::string text(line);
      sink(user_data, static_cast<trakelle_log_level>(level), text.c_str());
    });
    return TRAKELLE_OK;
  });
}

// Registers a new handle and hands out its bare address. The local shared_ptr ends with the call,
// so the registry entry is what keeps the handle alive until trakelle_client_release.
trakelle_status trakelle_client_create(trakelle_client** out_client) {
  return guarded([&] {
    if (out_client == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    auto handle = std::make_shared<trakelle_client>();
    // Fetched before the registry is locked, so whatever shared() has to do does not run under
    // that mutex.
    handle->lib = TrakelleLib::shared();
    auto& h = handles();
    std::lock_guard guard(h.mutex);
    // Registered before the pointer is given out: if the insertion throws, the caller's variable
    // is unchanged and no unregistered handle escapes.
    h.live.emplace(handle.get(), handle);
    *out_client = handle.get();
    return TRAKELLE_OK;
  });
}

// Ends the handle for new calls. A second release of the same pointer finds no entry and gets
// TRAKELLE_ERROR_RELEASED, while a call already running finishes on its own reference.
trakelle_status trakelle_client_release(trakelle_client* client) {
  return guarded([&] {
    if (client == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    // Declared before the guard, so it is destroyed after the mutex is unlocked. The handle, its
    // delegates and its library reference are therefore let go outside the lock.
    std::shared_ptr<trakelle_client> released;
    auto& h = handles();
    std::lock_guard guard(h.mutex);
    const auto it = h.live.find(client);
    if (it == h.live.end()) return TRAKELLE_ERROR_RELEASED;
    released = std::move(it->second);
    h.live.erase(it);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_dev_key(trakelle_client* client, const char* dev_key) {
  return withClient(client, [&](TrakelleLib& lib) {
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
    // NULL clears the ID by passing an empty optional, whereas "" is passed on as a present but
    // empty ID.
    lib.setCustomerUserID(customer_user_id ? std::optional<std::string>(customer_user_id) : std::nullopt);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_additional_data(trakelle_client* client, const char* data_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    // parseObject accepts NULL as "nothing", so it has to be refused here. An empty object `{}` is
    // how a caller sends no data.
    if (data_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::optional<Value> data;
    if (const auto status = parseObject(data_json, data); status != TRAKELLE_OK) return status;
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
    // Safe to read the first byte because checkText has already refused NULL. The prefix gets no
    // such test: NULL means no prefix, and an empty one is passed on.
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
    // Filled completely before the library sees it. When readOptions refuses a key, this local is
    // dropped and the client keeps the options it had.
    TrakelleOptions options;
    if (!readOptions(*object->getIf<Value::Dictionary>(), options)) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    lib.setOptions(options);
    return TRAKELLE_OK;
  });
}

// Without a dev key and app ID the returned status is the sole answer: the completion has not been
// handed over yet and is not called.
trakelle_status trakelle_start(trakelle_client* client, trakelle_completion completion, void* user_data) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    lib.startWithCompletionHandler(toCompletion(completion, user_data));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_log_event(trakelle_client* client, const char* name, const char* values_json,
                                   trakelle_completion completion, void* user_data) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(name); status != TRAKELLE_OK) return status;
    std::optional<Value> values;
    if (const auto status = parseObject(values_json, values); status != TRAKELLE_OK) return status;
    // Comes after the argument checks, so malformed values on an unconfigured client give
    // TRAKELLE_ERROR_INVALID_JSON, not TRAKELLE_ERROR_NOT_CONFIGURED.
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    lib.logEventWithEventName(name, values, toCompletion(completion, user_data));
    return TRAKELLE_OK;
  });
}

// On success the caller owns the string and frees it with trakelle_string_free; on failure
// `out_uid` is not written.
trakelle_status trakelle_get_uid(trakelle_client* client, char** out_uid) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_uid == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_uid = copyOut(lib.getTrakelleUID());
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_flush(trakelle_client* client, double timeout_seconds) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (!(timeout_seconds >= 0)) return TRAKELLE_ERROR_INVALID_ARGUMENT;  // NaN too
    // Runs with the handle held but the registry unlocked, so other threads can create, use or
    // release handles during the wait. A timeout of 0 is valid.
    return lib.flush(timeout_seconds) ? TRAKELLE_OK : TRAKELLE_ERROR_TIMEOUT;
  });
}

// The facade has no conversion-data or deep-link delegate to hand these to yet; they are
// refused rather than kept and never called.
trakelle_status trakelle_set_conversion_data_delegate(trakelle_client* client,
                                                      trakelle_conversion_data_callback callback, void* user_data) {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    // NULL detaches: the handle's own reference goes first, then the library is given an empty
    // delegate.
    if (callback == nullptr) {
      handle->libDelegate.reset();
      handle->lib->setDelegate({});
      return TRAKELLE_OK;
    }
    auto delegate = std::make_shared<TrakelleLibDelegate>();
    delegate->name = "CConversionDataDelegate";
    // The callback gets either data or an error, with the other pointer NULL. Here the data is
    // JSON text, with `{}` standing in when toJson refuses the value, and it is valid during the
    // call only.
    delegate->onConversionDataSuccess = [callback, user_data](const Value& data) {
      const auto text = toJson(data);
      const std::string json = text ? *text.text() : std::string("{}");
      callback(user_data, json.c_str(), nullptr);
    };
    delegate->onConversionDataFail = [callback, user_data](const TKSDKError& error) {
      const std::string message = error.description();
      callback(user_data, nullptr, message.c_str());
    };
    // The handle must keep its reference, as the local one ends with this call and the library's
    // weak one would then lead nowhere. Assigning also lets go of the delegate set before.
    handle->libDelegate = delegate;
    handle->lib->setDelegate(delegate);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_deep_link_delegate(trakelle_client* client, trakelle_deep_link_callback callback,
                                                void* user_data) {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    // Detaches in the same way as for conversion data, without touching that other delegate.
    if (callback == nullptr) {
      handle->deepLinkDelegate.reset();
      handle->lib->setDeepLinkDelegate({});
      return TRAKELLE_OK;
    }
    auto delegate = std::make_shared<TrakelleDeepLinkDelegate>();
    delegate->name = "CDeepLinkDelegate";
    delegate->didResolveDeepLink = [callback, user_data](const TrakelleDeepLinkResult& result) {
      // The C statuses: 0 found, 1 not found, 2 failure.
      const int status = result.status() == TrakelleDeepLinkResult::Found      ? 0
                         : result.status() == TrakelleDeepLinkResult::NotFound ? 1
                                                                              : 2;
      std::string json;
      if (result.deepLink()) {
        const auto text = toJson(result.deepLink()->clickEvent());
        json = text ? *text.text() : std::string("{}");
      }
      const std::string message = result.error() ? result.error()->description() : std::string();
      // Absent parts go over as NULL, not as empty text: a not-found result with neither deep link
      // nor error calls back with status 1, NULL, NULL. Both strings end with this call.
      callback(user_data, status, json.empty() ? nullptr : json.c_str(), message.empty() ? nullptr : message.c_str());
    };
    handle->deepLinkDelegate = delegate;
    handle->lib->setDeepLinkDelegate(delegate);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_pump_main_queue(size_t* out_ran) {
  return guarded([&] {
    // Claiming may already run waiting work and count it here. With 3 items run by the claim and 2
    // by the drain, the caller is told 5; on a refused thread `out_ran` is not written.
    std::size_t ran = 0;
    if (!TKSDKMainQueue::claimForCallingThread(ran)) return TRAKELLE_ERROR_WRONG_THREAD;
    ran += Application::drainMain();
    if (out_ran) *out_ran = ran;
    return TRAKELLE_OK;
  });
}

// Claims the main thread just as pumping does, then stays in Application::run(). Work run by the
// claim is counted in `ran` but not reported, since this entry has no place for it.
trakelle_status trakelle_run_main_queue(void) {
  return guarded([&] {
    std::size_t ran = 0;
    if (!TKSDKMainQueue::claimForCallingThread(ran)) return TRAKELLE_ERROR_WRONG_THREAD;
    Application::run();
    return TRAKELLE_OK;
  });
}

// Has no thread check of its own, unlike the two entries that pump.
trakelle_status trakelle_stop_main_queue(void) {
  return guarded([&] {
    TrakelleHost::stopMainQueue();
    return TRAKELLE_OK;
  });
}

// Forwards one transition to the application shared by the process, so it takes no client. The
// caller supplies the order of transitions; nothing here checks it.
trakelle_status trakelle_post_lifecycle(int transition) {
  return guarded([&] {
    switch (transition) {
      case TRAKELLE_LIFECYCLE_DID_FINISH_LAUNCHING: TrakelleHost::applicationDidFinishLaunching(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_DID_BECOME_ACTIVE: TrakelleHost::applicationDidBecomeActive(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_WILL_RESIGN_ACTIVE: TrakelleHost::applicationWillResignActive(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_DID_ENTER_BACKGROUND: TrakelleHost::applicationDidEnterBackground(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_WILL_ENTER_FOREGROUND: TrakelleHost::applicationWillEnterForeground(); return TRAKELLE_OK;
      case TRAKELLE_LIFECYCLE_WILL_TERMINATE: TrakelleHost::applicationWillTerminate(); return TRAKELLE_OK;
    }
    // Reached for a number that names no transition, and nothing has been posted in that case.
    return TRAKELLE_ERROR_INVALID_ARGUMENT;
  });
}

}  // extern "C"
