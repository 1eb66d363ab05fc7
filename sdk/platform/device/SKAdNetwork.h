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

// The store's ad-network attribution class (StoreKit's SKAdNetwork), simulated. Which of its
// class methods exist follows the device's system version (Platform::device()) at the
// moment of each call, as on a phone:
//
//   "registerAppForAdNetworkAttribution"                                      11.3
//   "updateConversionValue:"                                                  14.0
//   "updatePostbackConversionValue:completionHandler:"                        15.4
//   "updatePostbackConversionValue:coarseValue:lockWindow:completionHandler:" 16.1.1
//
// Every call is recorded with its arguments. Completions run asynchronously on the
// service's own queue, never on the caller's. A host or a test can make completions fail,
// take a selector away (an SDK stub without it), or take the class away altogether; then
// neither the class registry nor the StoreKit image knows it.
//
// The class registers itself in Platform::runtime() under "SKAdNetwork" when it is made on
// a system that has it.
class SKAdNetwork : public std::enable_shared_from_this<SKAdNetwork> {
 public:
  static constexpr std::string_view kClassName = "SKAdNetwork";
  static constexpr std::string_view kFramework = "StoreKit";

  static constexpr std::string_view kRegisterSelector = "registerAppForAdNetworkAttribution";
  static constexpr std::string_view kUpdateSelector = "updateConversionValue:";
  static constexpr std::string_view kPostbackSelector = "updatePostbackConversionValue:completionHandler:";
  static constexpr std::string_view kPostbackCoarseSelector =
      "updatePostbackConversionValue:coarseValue:lockWindow:completionHandler:";

  // The coarse conversion values, as the platform's constants hold them.
  static constexpr std::string_view kCoarseConversionValueLow = "low";
  static constexpr std::string_view kCoarseConversionValueMedium = "medium";
  static constexpr std::string_view kCoarseConversionValueHigh = "high";
  // The constants by their symbol names ("SKAdNetworkCoarseConversionValueHigh", ...), found
  // only on systems that have the coarse-value call; nothing otherwise.
  static std::optional<std::string> coarseConversionValueSymbol(std::string_view symbolName);

  // The platform's error domain and the codes the service reports.
  static constexpr std::string_view kErrorDomain = "SKANErrorDomain";
  struct Error {
    std::int64_t code = 0;
    std::string localizedDescription;
  };
  using Completion = std::function<void(std::optional<Error>)>;

  struct Call {
    std::string selector;
    std::optional<std::int64_t> fineValue;
    std::optional<std::string> coarseValue;
    std::optional<bool> lockWindow;
    bool operator==(const Call&) const = default;
  };

  SKAdNetwork();
  SKAdNetwork(const SKAdNetwork&) = delete;
  SKAdNetwork& operator=(const SKAdNetwork&) = delete;

  // Whether the class answers the selector on the running system.
  bool respondsToSelector(std::string_view selector) const;

  // The class methods. A call to a selector the class does not answer is recorded as made
  // (as a message to a missing method would crash a phone, the client must ask first) and
  // otherwise ignored; its completion never runs.
  void registerAppForAdNetworkAttribution();
  void updateConversionValue(std::int64_t value);
  void updatePostbackConversionValue(std::int64_t fineValue, Completion completion);
  void updatePostbackConversionValue(std::int64_t fineValue, std::string coarseValue, bool lockWindow,
                                     Completion completion);

  // Host and test side.
  std::vector<Call> calls() const;
  void clearCalls();
  // Every later completion receives this error (nothing: success again).
  void setCompletionError(std::optional<Error> error);
  void removeSelector(std::string_view selector);
  void restoreSelector(std::string_view selector);
  // Takes the class out of the registry and out of the StoreKit image.
  void removeClass();
  // Blocks until every completion posted so far has run.
  void waitForCompletions() const;

 private:
  void record(Call call);
  void complete(Completion completion);

  const std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<Error> completionError_;
  std::set<std::string, std::less<>> removedSelectors_;
};

}  // namespace trakelle
