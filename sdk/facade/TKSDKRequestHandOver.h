#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

class TKSDKEvent;

// The callers of requests a reset let go while their files stay in the offline cache. The
// next facade's replay sends those files again, so the caller hears when that copy is
// answered, not when the old facade goes: otherwise a game told "Request failed" logs its
// event again and the service gets it twice. Process-wide, since the facade that lets a
// request go and the one that replays it never share anything else.
class TKSDKRequestHandOver {
 public:
  using Completion = std::function<void(const std::optional<Value>& result, const std::optional<TKSDKError>& error)>;

  // Any thread: `completion` waits for the replay of the file the record was cached in. A
  // record without a file is not handed over: false, and the caller keeps `completion`.
  static bool handOver(const TKSDKEvent& record, Completion& completion);

  // Any thread: the completion handed over with the file this replayed record came from,
  // or an empty one. The same request, not just the same file name: a name can be given
  // again once its file is gone.
  static Completion take(const TKSDKEvent& replayed);

  // Any thread: whoever waits for a file that is gone (evicted, or sent by another
  // process) will never hear from a replay; told now, once, that the request failed.
  static void failThoseWithoutAFile();
};

}  // namespace trakelle
