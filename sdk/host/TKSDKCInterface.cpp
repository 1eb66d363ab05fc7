/*
 * Carries calls and results across the C boundary. On the way in, a client pointer is exchanged
 * for a shared owner through the handle table, and text or JSON is checked and converted, with a
 * status code for bad input. On the way out, a C completion is wrapped as a C++ one that flattens
 * result and error into a plain struct and calls the host through a gate. Threads share the handle
 * table under its mutex, while the completion depth is kept per thread.
 */
#include "host/TKSDKCInterface.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/data/Json.h"

namespace trakelle::cinterface {

namespace {

// How deep this thread is in the host's completions; a flush inside one is refused.
thread_local int completionDepthHere = 0;

// Hands out borrowed pointers: messageOut points into message, so the caller must keep that string
// alive and unchanged for as long as the C struct is read.
void describe(const TKSDKError& error, std::string& message, const char*& domain, std::int64_t& code,
              const char*& messageOut) {
  domain = error.domain().c_str();
  code = error.code();
  message = error.localizedDescription().value_or(error.description());
  messageOut = message.c_str();
}

}  // namespace

Handles& handles() {
  // Allocated once and never deleted, so the table stays usable for threads still running while
  // the process exits.
  static auto* value = new Handles();
  return *value;
}

trakelle_status lookUp(const trakelle_client* client, std::shared_ptr<trakelle_client>& out) {
  if (client == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
  auto& h = handles();
  std::lock_guard guard(h.mutex);
  // The pointer serves only as a key and is not dereferenced, so a released handle gets a status
  // instead of a read of freed memory. The copied owner keeps the client alive after the mutex is
  // dropped.
  const auto it = h.live.find(client);
  if (it == h.live.end()) return TRAKELLE_ERROR_RELEASED;
  out = it->second;
  return TRAKELLE_OK;
}

trakelle_status checkText(const char* text) {
  if (text == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
  return isValidUtf8(text) ? TRAKELLE_OK : TRAKELLE_ERROR_INVALID_UTF8;
}

trakelle_status checkOptionalText(const char* text) { return text == nullptr ? TRAKELLE_OK : checkText(text); }

trakelle_status readOptionalText(const char* text, std::optional<std::string>& out) {
  if (text == nullptr) return TRAKELLE_OK;
  if (const auto status = checkText(text); status != TRAKELLE_OK) return status;
  out = std::string(text);
  return TRAKELLE_OK;
}

trakelle_status parseAny(const char* json, Value& out) {
  if (const auto status = checkText(json); status != TRAKELLE_OK) return status;
  auto parsed = parseJson(json);
  if (!parsed) return TRAKELLE_ERROR_INVALID_JSON;
  out = std::move(*parsed.value());
  return TRAKELLE_OK;
}

trakelle_status parseObject(const char* json, std::optional<Value>& out) {
  if (json == nullptr) return TRAKELLE_OK;
  Value parsed;
  if (const auto status = parseAny(json, parsed); status != TRAKELLE_OK) return status;
  if (!parsed.isDictionary()) return TRAKELLE_ERROR_INVALID_JSON;
  out = std::move(parsed);
  return TRAKELLE_OK;
}

trakelle_status parseStringArray(const char* json, std::vector<std::string>& out) {
  Value parsed;
  if (const auto status = parseAny(json, parsed); status != TRAKELLE_OK) return status;
  const auto* array = parsed.getIf<Value::Array>();
  if (array == nullptr) return TRAKELLE_ERROR_INVALID_JSON;
  // Collected apart from out, so a failure changes nothing for the caller: ["a", 1] stops at the
  // second item and "a" is dropped.
  std::vector<std::string> strings;
  strings.reserve(array->size());
  for (const auto& item : *array) {
    const auto* text = item.getIf<std::string>();
    if (text == nullptr) return TRAKELLE_ERROR_INVALID_JSON;
    strings.push_back(*text);
  }
  out = std::move(strings);
  return TRAKELLE_OK;
}

char* copyOut(const std::string& text) {
  // The C side must release this with free, not delete. The extra byte holds the terminator: "abc"
  // copies four bytes.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool isConfigured(const TrakelleLib& lib) { return !lib.trakelleDevKey().empty() && !lib.appleAppID().empty(); }

int completionDepth() noexcept { return completionDepthHere; }

void callCompletion(trakelle_completion completion, void* userData, CallGate& gate, const std::optional<Value>& result,
                    const std::optional<TKSDKError>& error, int httpStatus) {
  trakelle_result out{};
  out.http_status = httpStatus;
  std::string resultJson;
  if (result) {
    // A statusCode in the result overrides the caller's httpStatus; one that does not convert to
    // an integer gives 0.
    if (const auto* status = result->find("statusCode"))
      out.http_status = static_cast<int>(status->asInt64().value_or(0));
    const auto text = toJson(*result);
    resultJson = text ? *text.text() : result->description();
    out.result_json = resultJson.c_str();
  }
  std::string message;
  std::string underlyingMessage;
  if (error) {
    describe(*error, message, out.error_domain, out.error_code, out.error_message);
    // The root cause (the transport's "-1202 certificate invalid"), not the client's
    // own wrapping of it: the chain is followed to its end.
    const TKSDKError* root = nullptr;
    // With A wrapping B wrapping C, root moves from B to C and C is reported. When A wraps
    // nothing, root stays null and the underlying fields keep their zeros.
    for (const TKSDKError* e = error->underlyingError().get(); e != nullptr; e = e->underlyingError().get()) root = e;
    if (root != nullptr) {
      describe(*root, underlyingMessage, out.underlying_error_domain, out.underlying_error_code,
               out.underlying_error_message);
    }
  }
  // The struct points into this function's local strings, so the host must copy what it wants to
  // keep before its completion returns.
  gate.run([&] {
    TKSDKShutdown::CallbackScope inCompletion;
    ++completionDepthHere;
    completion(userData, &out);
    --completionDepthHere;
  });
}

TrakelleLib::Completion toCompletion(trakelle_completion completion, void* userData, std::shared_ptr<CallGate> gate) {
  if (completion == nullptr) return nullptr;
  return [completion, userData, gate = std::move(gate)](const std::optional<Value>& result,
                                                        const std::optional<TKSDKError>& error) {
    callCompletion(completion, userData, *gate, result, error);
  };
}

}  // namespace trakelle::cinterface
