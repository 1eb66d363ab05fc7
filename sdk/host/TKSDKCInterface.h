#pragma once

// What every file of the C interface shares: the handle, the gate its callbacks pass, and
// the checks that turn C's arguments into C++ ones or into a status. Nothing thrown may
// cross into C, so every entry runs its body through guarded().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "trakelle/trakelle.h"
#include "trakelle/TrakelleLib.h"
#include "host/TKSDKShutdown.h"
#include "platform/base/ForkGuard.h"
#include "platform/data/Value.h"

namespace trakelle {

// Where a host's callback registration meets its removal. A call holds the gate for its
// length; closing it waits for such a call on another thread, so once a setter or a
// release returns, the host may free what it handed in with the old registration. The
// lock is recursive: a callback may remove its own registration.
class CallGate {
 public:
  template <class F>
  void run(F&& call) {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    call();
  }
  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }

 private:
  std::recursive_mutex mutex_;
  bool closed_ = false;
};

}  // namespace trakelle

struct trakelle_client {
  std::shared_ptr<trakelle::TrakelleLib> lib;
  // Every completion asked for through this handle; closed by the release.
  std::shared_ptr<trakelle::CallGate> completions = std::make_shared<trakelle::CallGate>();
};

namespace trakelle::cinterface {

// Live handles. A call looks its handle up here and keeps it alive for its own length, so
// a release on another thread can neither free it under the call nor be mistaken for a
// live one afterwards.
struct Handles {
  std::mutex mutex;
  std::unordered_map<const trakelle_client*, std::shared_ptr<trakelle_client>> live;
};
Handles& handles();

// The live handle behind `client`, kept alive for the caller's length: a release on
// another thread can neither free it under the call nor be mistaken for a live one.
trakelle_status lookUp(const trakelle_client* client, std::shared_ptr<trakelle_client>& out);

// A child forked from a process that used the client answers this to everything: the
// locks it inherited may be held by threads it does not have.
template <class F>
trakelle_status guarded(F&& body) noexcept {
  if (ForkGuard::isForkedChild()) return TRAKELLE_ERROR_FORKED_CHILD;
  if (TKSDKShutdown::isShutDown()) return TRAKELLE_ERROR_SHUT_DOWN;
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
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    return body(*handle->lib);
  });
}

// The same, with the handle itself (for what it owns: its completions' gate).
template <class F>
trakelle_status withHandle(const trakelle_client* client, F&& body) noexcept {
  return guarded([&] {
    std::shared_ptr<trakelle_client> handle;
    if (const auto status = lookUp(client, handle); status != TRAKELLE_OK) return status;
    return body(*handle);
  });
}

trakelle_status checkText(const char* text);
// NULL is fine; anything else must be UTF-8.
trakelle_status checkOptionalText(const char* text);
// NULL as nothing, anything else as checked text.
trakelle_status readOptionalText(const char* text, std::optional<std::string>& out);
// A JSON object, or nothing for NULL.
trakelle_status parseObject(const char* json, std::optional<Value>& out);
// Any JSON value; NULL is refused.
trakelle_status parseAny(const char* json, Value& out);
// A JSON array of strings; one holding anything else is not of the kind asked for.
trakelle_status parseStringArray(const char* json, std::vector<std::string>& out);
// Caller-owned text, freed with trakelle_string_free.
char* copyOut(const std::string& text);
bool isConfigured(const TrakelleLib& lib);

// Fills a trakelle_result from a C++ answer and error, and calls the host's completion
// through `gate`. The texts live for the call. The call is counted on whichever queue it
// runs: a flush inside it answers at once, as it could only time out on the serial queue
// and would run other completions nested inside this one on the main queue.
// `httpStatus`, when not 0, is the answer's status where the result does not carry it.
void callCompletion(trakelle_completion completion, void* userData, CallGate& gate, const std::optional<Value>& result,
                    const std::optional<TKSDKError>& error, int httpStatus = 0);

TrakelleLib::Completion toCompletion(trakelle_completion completion, void* userData, std::shared_ptr<CallGate> gate);

// Removes the ad-event filter `client` set, if it is still the module's; none of its calls
// runs once this returns.
void releaseAdEventFilter(const trakelle_client* client);

// How deep the calling thread is in completions of this interface.
int completionDepth() noexcept;

}  // namespace trakelle::cinterface
