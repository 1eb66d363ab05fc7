#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

class DispatchQueue;

// The platform's second ad-attribution framework (AdAttributionKit), simulated beside
// SKAdNetwork. The calls its `Postback` type offers follow the device's system version
// (Platform::device()) at the moment of each call, as on a phone:
//
//   "updateConversionValue(_:coarseConversionValue:lockPostback:)"   17.4
//   "updateConversionValue(_:)" (a postback update with a tag)       18.4
//
// (The postback update type itself dates from 18.0, but its conversion tag, the only reason
// the client uses it, from 18.4; so the call is offered from 18.4.)
//
// The real calls are asynchronous and throw; here each takes a completion that receives the
// error or nothing, run on the framework's own queue, never on the caller's. Every call is
// recorded with its arguments. A host or a test can make completions fail (all of them, or
// only the tagged ones), hold them back (a framework that does not answer) or run them
// twice, take a call away, or take the framework away altogether.
class AdAttributionKit {
 public:
  static constexpr std::string_view kFramework = "AdAttributionKit";
  static constexpr std::string_view kPostbackClass = "Postback";

  static constexpr std::string_view kUpdateCall = "updateConversionValue(_:coarseConversionValue:lockPostback:)";
  static constexpr std::string_view kUpdateWithTagCall = "updateConversionValue(_:)";

  // The query item under which the platform puts the conversion tag in the link it opens
  // the app with after a re-engagement.
  static constexpr std::string_view kReengagementOpenKey = "AdAttributionKitReengagementOpen";

  static constexpr std::string_view kErrorDomain = "AdAttributionKit.AdAttributionKitError";
  // The framework's error cases the client may see from a conversion-value update.
  enum ErrorCode : std::int64_t {
    kUnknown = 0,
    kInvalidConversionValue = 1,
    kInvalidCoarseConversionValue = 2,
    kPostbackNotFound = 3,
    kInvalidConversionTag = 4,
    kConversionTagNotSupported = 5,
  };
  struct Error {
    std::int64_t code = 0;
    std::string localizedDescription;
  };
  using Completion = std::function<void(std::optional<Error>)>;

  // The framework's postback update: the values and, for a re-engagement, its tag.
  struct PostbackUpdate {
    std::int64_t fineConversionValue = 0;
    bool lockPostback = false;
    std::optional<std::string> coarseConversionValue;
    std::optional<std::string> conversionTag;
  };

  struct Call {
    std::string method;
    std::int64_t fineValue = 0;
    std::optional<std::string> coarseValue;
    bool lockPostback = false;
    std::optional<std::string> conversionTag;
    bool operator==(const Call&) const = default;
  };

  AdAttributionKit();
  AdAttributionKit(const AdAttributionKit&) = delete;
  AdAttributionKit& operator=(const AdAttributionKit&) = delete;

  // Whether the call exists on the running system in this process.
  bool supports(std::string_view method) const;

  // The calls. One the framework does not offer is recorded as made and otherwise ignored:
  // its completion never runs (the client must ask first).
  void updateConversionValue(std::int64_t fineValue, std::string coarseValue, bool lockPostback, Completion completion);
  void updateConversionValue(PostbackUpdate update, Completion completion);

  // Host and test side.
  std::vector<Call> calls() const;
  void clearCalls();
  // Every later completion receives this error (nothing: success again).
  void setCompletionError(std::optional<Error> error);
  // Only later tagged updates receive this error.
  void setTaggedCompletionError(std::optional<Error> error);
  // Later completions are kept and run only when released (nothing: they run as made).
  void holdCompletions(bool hold);
  // Runs the completions held so far, on the framework's queue.
  void releaseHeldCompletions();
  // Later completions run twice, as a framework that answers twice would.
  void setCompletionsRunTwice(bool twice);
  void removeCall(std::string_view method);
  void restoreCall(std::string_view method);
  // Takes the framework off the phone: no call is offered any more.
  void removeFramework();
  // Blocks until every completion posted so far has run.
  void waitForCompletions() const;

 private:
  void record(Call call);
  void complete(Completion completion, bool tagged);

  const std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<Error> completionError_;
  std::optional<Error> taggedCompletionError_;
  std::set<std::string, std::less<>> removedCalls_;
  bool hold_ = false;
  bool runTwice_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace trakelle
