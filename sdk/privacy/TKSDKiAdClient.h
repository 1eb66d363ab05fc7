#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/Value.h"

namespace trakelle {

class DispatchQueue;
class DispatchTimer;
class TKSDKAppTrackingTransparencyDataSource;
class TKSDKAppTrackingTransparencyDelegate;

// What one identifier request found.
struct TKSDKIdentifierAnswer {
  bool enabled = false;    // the manager's tracking-enabled flag
  std::string identifier;  // UUID text; empty unless read
  // "IDFA disabled", "NotDetermined", "Denied/Restricted", "No class/unknown", "dlopen",
  // or nothing (the manager was found in the process and read).
  std::optional<std::string> outcome;
  std::int64_t status = 0;  // see TKSDKiAdClient's status values

  friend bool operator==(const TKSDKIdentifierAnswer&, const TKSDKIdentifierAnswer&) = default;
};

// The client's one door to the tracking-authorization status, the advertising identifier
// and the search-ads attribution token, each of which may be missing on a device or an OS
// version; and the optional wait for the user's tracking decision, which holds identifier
// requests until the user decided or the wait timed out.
//
// Status values: the platform's 0 (not determined), 1 (restricted), 2 (denied),
// 3 (authorized), and -1 (OS before 14), -2 (no tracking-transparency class), -3 (the
// class does not answer the status accessor).
//
// Timer, time-out and held requests run on queue(), which the facade sets to its serial
// queue, the queue it asks for identifiers on.
class TKSDKiAdClient : public std::enable_shared_from_this<TKSDKiAdClient> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Receives the answer and whether it was held back while waiting for the decision.
  using IdentifierHandler = std::function<void(const TKSDKIdentifierAnswer& answer, bool queued)>;

  static constexpr std::int64_t kStatusBeforeIOS14 = -1;
  static constexpr std::int64_t kStatusNoClass = -2;
  static constexpr std::int64_t kStatusNoAccessor = -3;

  // The search-ads token errors of the client's own.
  static constexpr std::int64_t kTokenDisabled = -1;
  static constexpr std::int64_t kTokenBeforeIOS14_3 = -2;
  static constexpr std::int64_t kTokenNoClass = -3;

  static std::shared_ptr<TKSDKiAdClient> make();
  explicit TKSDKiAdClient(Passkey);
  TKSDKiAdClient(const TKSDKiAdClient&) = delete;
  TKSDKiAdClient& operator=(const TKSDKiAdClient&) = delete;
  ~TKSDKiAdClient();

  // Until set, a private serial queue of the client's own.
  std::shared_ptr<DispatchQueue> queue() const;
  void setQueue(std::shared_ptr<DispatchQueue> queue);
  void setDelegate(std::weak_ptr<TKSDKAppTrackingTransparencyDelegate> delegate);
  void setDataSource(std::weak_ptr<TKSDKAppTrackingTransparencyDataSource> dataSource);

  bool disableAdvertisingIdentifier() const;
  void setDisableAdvertisingIdentifier(bool disable);
  bool disableAppleAdsAttribution() const;
  void setDisableAppleAdsAttribution(bool disable);

  // Starts waiting for the tracking decision: polls the status every 0.5 s on queue() and
  // releases held requests once decided, or `timeoutInterval` seconds from now at the
  // latest. Does nothing before iOS 14, or when the interval is not a number. Returns at
  // once.
  void addAdvertisingIdentifierObserverWithTimeoutInterval(double timeoutInterval);

  // Answers at once on the caller's thread, unless waiting for the decision with the
  // status still 0: then the handler is held and runs on queue() with queued = true.
  void requestIDWithCompletionHandler(IdentifierHandler handler);
  // The identifier request itself, never held.
  TKSDKIdentifierAnswer executeIDFARequest();

  // The status, reported to the delegate (with the data source's previous status) unless
  // it is -1.
  std::int64_t trackingAuthorizationStatus();

  // {"token": text}; or {"error": -1 disabled, -2 before iOS 14.3, -3 no class or method};
  // or {"error": platform code, "error_reason": its description} when the platform fails.
  Value::Dictionary appleAdsAttributionToken() const;

  // Loads the advertising-support framework bundle, once per process; later calls give "".
  std::string loadFramework();
  bool isAdSupportBundleLoaded() const;

  // True while waiting for the decision: a poll timer exists and was not cancelled.
  bool timerIsValid() const;

 private:
  std::int64_t readTrackingAuthorizationStatus() const;
  TKSDKIdentifierAnswer readIdentifier(std::int64_t status);
  void executeDelayedIDFARequest();
  void timeoutExpired(std::uint64_t wait);

  mutable std::mutex queueMutex_;
  std::shared_ptr<DispatchQueue> queue_;

  mutable std::mutex peersMutex_;
  std::weak_ptr<TKSDKAppTrackingTransparencyDelegate> delegate_;
  std::weak_ptr<TKSDKAppTrackingTransparencyDataSource> dataSource_;

  std::atomic<bool> disableAdvertisingIdentifier_{false};
  std::atomic<bool> disableAppleAdsAttribution_{false};
  std::atomic<bool> didAddAdvertisingIdentifierObserver_{false};
  std::atomic<bool> adSupportBundleLoaded_{false};
  std::atomic<bool> frameworkLoadAttempted_{false};

  // The timer and the held handlers change together: a handler is held only while the
  // timer is valid, so the release that follows the time-out always finds it.
  mutable std::mutex waitMutex_;
  std::shared_ptr<DispatchTimer> timer_;
  std::uint64_t timerWait_ = 0;  // which wait created timer_
  std::vector<IdentifierHandler> awaitedHandlers_;
  std::atomic<std::uint64_t> waits_{0};
};

}  // namespace trakelle
