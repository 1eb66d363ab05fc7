#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trakelle/Export.h"
#include "trakelle/TKSDKError.h"
#include "trakelle/TrakelleConsent.h"
#include "trakelle/TrakelleOptions.h"
#include "trakelle/Value.h"

namespace trakelle {

class TKSDKFacadeState;
class TKSDKRequestPipeline;
class TKSDKInFlight;
class TKSDKValidateAndLogResult;  // trakelle/TKSDKValidateAndLogResult.h
struct TrakellePurchaseDetails;   // trakelle/TrakellePurchaseDetails.h
struct TrakelleDeepLinkDelegate;
struct TrakelleLibDelegate;
struct TrakelleUserActivity;

// The one object through which the app uses the attribution client: a process-wide
// singleton. Every call returns at once; work that touches requests runs on the client's
// serial queue "com.trakelle.serial", and results come back through optional completions
// (called at most once, on that queue).
//
// The app sets the developer key and its store id, calls start() on every foreground entry
// and logEvent() for its in-app events. Until both the key and the id are set, every launch
// and event is refused with an error.
class TRAKELLE_API TrakelleLib {
 public:
  // (result, error). The result is {"statusCode": HTTP status} (plus "result" for requests
  // that ask for the service's answer); nothing when the request never left.
  using Completion = std::function<void(const std::optional<Value>& result, const std::optional<TKSDKError>& error)>;

  // The singleton, built on first use. Construction reads the Info.plist, opens the stores
  // and resolves the client's UID before it returns.
  static std::shared_ptr<TrakelleLib> shared();
  // Drops the singleton (the next shared() builds a new one) and re-arms the
  // once-per-process steps of start.
  static void resetSDK();

  TrakelleLib(const TrakelleLib&) = delete;
  TrakelleLib& operator=(const TrakelleLib&) = delete;
  ~TrakelleLib();

  // ---- Configuration --------------------------------------------------------------------
  // Setters never fail: invalid input is logged and ignored or accepted with a warning.

  void setTrakelleDevKey(const std::string& devKey);
  std::string trakelleDevKey() const;
  // Digits only; an "id" prefix is dropped. Setting it also sends the requests that an
  // earlier run left undelivered.
  void setAppleAppID(const std::string& appleAppID);
  std::string appleAppID() const;

  void setCustomerUserID(std::optional<std::string> customerUserID);
  std::optional<std::string> customerUserID() const;
  // A dictionary; nothing keeps the previous data.
  void setAdditionalData(const std::optional<Value>& customData);
  std::optional<Value> customData() const;
  // Strings are kept (as SHA-256 hex when cryptType is not 0); anything else is skipped
  // with a warning.
  void setUserEmails(const std::vector<Value>& emails, std::int64_t cryptType);
  void setUserEmails(std::optional<std::string> userEmailsJSON);
  std::optional<std::string> userEmails() const;
  void setCurrentDeviceLanguage(std::optional<std::string> language);
  std::optional<std::string> currentDeviceLanguage() const;
  void setPhoneNumber(const std::optional<std::string>& phoneNumber);
  std::optional<std::string> phoneNumber() const;  // SHA-256 hex
  void setReferrerURL(const std::optional<std::string>& referrerURL);

  void setIsDebug(bool isDebug);
  bool isDebug() const;
  void setShouldCollectDeviceName(bool shouldCollectDeviceName);
  bool shouldCollectDeviceName() const;
  void setUseReceiptValidationSandbox(bool useSandbox);
  bool useReceiptValidationSandbox() const;
  void setUseUninstallSandbox(bool useSandbox);
  bool useUninstallSandbox() const;
  // The master switch: while stopped, nothing is sent.
  void setIsStopped(bool isStopped);
  bool isStopped() const;

  // A wrapper framework declares itself (plugin number, its version, extras).
  void setPluginInfoWith(std::int64_t plugin, std::optional<std::string> pluginVersion,
                         const std::optional<Value>& additionalParams);
  // A custom service host (and host prefix) in place of the default domain.
  void setHost(const std::optional<std::string>& host, const std::optional<std::string>& hostPrefix);
  std::optional<std::string> host() const;
  std::optional<std::string> hostPrefix() const;

  void setDisableAdvertisingIdentifier(bool disable);
  bool disableAdvertisingIdentifier() const;
  void setDisableAppleAdsAttribution(bool disable);
  bool disableAppleAdsAttribution() const;
  // Holds launches and events until the user has answered the tracking prompt, or until
  // `timeoutSeconds` have passed.
  void waitForATTUserAuthorizationWithTimeoutInterval(double timeoutSeconds);

  void setRemoteDebuggerV2Enabled(bool enabled);
  void setProxyManagerDisabled(bool disabled);
  bool isProxyManagerDisabled() const;  // always true
  void enableFacebookDeferredApplinksWithClass(std::optional<std::string> className);

  // Plain properties.
  void setMinTimeBetweenSessions(std::uint64_t seconds);
  std::uint64_t minTimeBetweenSessions() const;
  void setCurrencyCode(std::optional<std::string> currencyCode);
  std::optional<std::string> currencyCode() const;
  void setAppInviteWaypathID(std::optional<std::string> waypathID);
  std::optional<std::string> appInviteWaypathID() const;
  void setAnonymizeUser(bool anonymizeUser);
  bool anonymizeUser() const;
  void setDisableCollectASA(bool disable);
  bool disableCollectASA() const;
  void setDisableIDFVCollection(bool disable);
  bool disableIDFVCollection() const;
  // Switches SKAdNetwork conversion values off (nothing registered, computed or fetched) or
  // back on.
  void setDisableSKAdNetwork(bool disable);
  bool disableSKAdNetwork() const;
  void setResolveDeepLinkURLs(std::vector<std::string> hosts);
  std::vector<std::string> resolveDeepLinkURLs() const;
  void setWaypathCustomDomains(std::vector<std::string> domains);
  std::vector<std::string> waypathCustomDomains() const;
  void setFacebookDeferredAppLink(std::optional<std::string> link);
  std::optional<std::string> facebookDeferredAppLink() const;
  void setDeepLinkTimeout(std::uint64_t milliseconds);
  std::uint64_t deepLinkTimeout() const;
  void setSkipDDLResult(bool skip);
  bool skipDDLResult() const;
  void setSkipAdvancedJailbreakValidation(bool skip);
  bool skipAdvancedJailbreakValidation() const;
  void setVPNCollectionEnabled(bool enabled);
  bool VPNCollectionEnabled() const;
  void setIsAppClip(bool isAppClip);
  bool isAppClip() const;
  // Hosts seen in followed redirects; empty when none.
  std::vector<std::string> cachedHTTPRedirections() const;
  void setCachedHTTPRedirections(std::vector<std::string> hosts);
  // The last advertising identifier obtained.
  std::optional<std::string> advertisingIdentifier() const;

  // "version: 6.14.3 (build 177)".
  std::string getSDKVersion() const;
  // Debugging aid: reports a dummy internal exception.
  void sendException();
  void remoteDebuggingCallWithData(const std::string& data);
  void remoteDebuggingCallV2WithData(const std::string& data);

  // ---- Read-only state, for wrappers and diagnostics --------------------------------------

  // SKAdNetwork as the client last left it.
  struct SKANState {
    // The conversion value last registered with the platform: fine 0 to 63, and coarse
    // "low", "medium" or "high" (nothing before the first update).
    std::int64_t fineValue = 0;
    std::optional<std::string> coarseValue;
    // The measurement window of the rule set in use has ended (true without a rule set).
    bool windowEnded = true;
    bool disabled = false;
  };
  SKANState skanState() const;

  // The remote configuration in use.
  struct RemoteConfigState {
    // A configuration is in use (it passed its signature check), and its document parsed.
    bool held = false;
    bool valid = false;
    std::optional<std::string> version;
    // Seconds since 1970 after which the next launch fetches a new one; nothing before the
    // first fetch.
    std::optional<double> expiresAt;
    // The diagnostic features it switches on: "remoteDebugger", "exceptionManager".
    std::vector<std::string> features;
  };
  RemoteConfigState remoteConfigState() const;

  // ---- Sessions and identity ------------------------------------------------------------

  // Reports a launch; call on every foreground entry.
  void start();
  void startWithCompletionHandler(Completion completion);

  std::string getTrakelleUID() const;
  std::string getOriginalTrakelleId() const;
  // Seconds since 1970 at which the app was installed.
  double installDate() const;

  // ---- Events ---------------------------------------------------------------------------

  // `values` is a dictionary, the null placeholder or nothing. The request is built 0.4
  // seconds later, on the client's queue. An event whose name and values would make a
  // request of more than 1 MiB is refused at once (an error line, and the completion's
  // error EventTooLarge in kEventDomain): the client could not keep it for a later run.
  void logEvent(const std::string& name, const std::optional<Value>& values);
  void logEventWithEventName(const std::string& name, const std::optional<Value>& values, Completion completion);
  void logLocation(double longitude, double latitude);

  // ---- Whole configuration and shutdown -------------------------------------------------

  // Applies every field of `options` that holds a value, through the setters above.
  void setOptions(const TrakelleOptions& options);
  // Waits, at most `timeoutSeconds`, until the launches and events asked for so far have
  // their answers (or failed for good), the queued requests are sent and the log lines are
  // written. Answers whether everything finished in time. Called on the main thread, it
  // runs the main queue while it waits. Call it before the process exits. A time-out that
  // is not a number answers false at once.
  bool flush(double timeoutSeconds);

  // What the client still has to deliver. `notAnswered`: launches and events this run was
  // asked for and has not yet seen answered (or failed for good); held in memory. Where the
  // copies that outlive the process are: `inJournal`, events recorded at the call and
  // neither durable in the offline cache nor answered (lost only to a power loss before the
  // system wrote them); `inCache`, request files in the offline cache, of this run or an
  // earlier one. The counts overlap: an event of this run counts in `notAnswered`, and in
  // neither of the others (a full journal, no cache file) or in both (a cache file not yet
  // synced, its record still open). All zero once
  // everything has been delivered; flush() answering true says so for what this run asked.
  struct DeliveryReport {
    std::size_t notAnswered = 0;
    std::size_t inJournal = 0;
    std::size_t inCache = 0;
    bool allDelivered() const { return notAnswered == 0 && inJournal == 0 && inCache == 0; }
  };
  DeliveryReport deliveryReport() const;

  // ---- Purchases ------------------------------------------------------------------------

  // A purchase sent as an event with the app's store receipt, and checked against the
  // receipt beside it. On the main queue: success with the service's answer when it names
  // the transaction; failure otherwise (the error, and the answer when one came). Refused
  // (failure, nothing sent) while stopped, without a product or transaction id, or without
  // a store receipt.
  using PurchaseSuccess = std::function<void(const Value& answer)>;
  using PurchaseFailure =
      std::function<void(const std::optional<TKSDKError>& error, const std::optional<Value>& answer)>;
  void validateAndLogInAppPurchase(const std::optional<std::string>& productIdentifier,
                                   const std::optional<std::string>& price, const std::optional<std::string>& currency,
                                   const std::optional<std::string>& transactionId,
                                   const std::optional<Value>& additionalParameters, PurchaseSuccess success,
                                   PurchaseFailure failure);
  // A purchase the service validates and logs in one request; the completion runs on the
  // client's serial queue.
  void validateAndLogInAppPurchase(const TrakellePurchaseDetails& details, const std::optional<Value>& extraEventValues,
                                   std::function<void(const TKSDKValidateAndLogResult& result)> completionHandler);

  // ---- Consent, data sharing, uninstall measurement -------------------------------------

  // Reads the IAB TCF values the app's consent management platform keeps in the standard
  // user defaults into every launch and event.
  void enableTCFDataCollection(bool shouldCollectConsentData);
  // Consent given by hand; kept across launches. Nothing removes it.
  void setConsentData(const std::optional<TrakelleConsent>& consent);
  // Partners that must not receive this user's data: identifiers of 1 to 45 letters,
  // digits and underscores (others are dropped), or "all". Nothing or an empty list
  // clears the filter.
  void setSharingFilter(const std::optional<std::vector<std::string>>& partners);
  void setSharingFilterForPartners(const std::vector<std::string>& partners);
  void setSharingFilterForAllPartners();
  std::optional<std::vector<std::string>> sharingFilter() const;
  // A dictionary of at most 1000 characters of JSON for one partner, sent with launches;
  // nothing removes the partner's data.
  void setPartnerDataWithPartnerId(const std::optional<std::string>& partnerId,
                                   const std::optional<Value>& partnerInfo);
  // The push token as the platform hands it over; registered for uninstall measurement
  // when it changes.
  void registerUninstall(const std::vector<std::uint8_t>& deviceToken);

  // ---- Attribution results and deep links ------------------------------------------------
  // Delegates are held weakly (TrakelleDelegates.h); their callbacks come on the main queue.

  // Receives the conversion data after launches, and opening links no deep-link delegate took.
  void setDelegate(std::weak_ptr<TrakelleLibDelegate> delegate);
  std::shared_ptr<TrakelleLibDelegate> delegate() const;
  // The first one set in a process also asks, on a new install, for the deferred deep link.
  void setDeepLinkDelegate(std::weak_ptr<TrakelleDeepLinkDelegate> delegate);
  std::shared_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate() const;

  // The ways the app is opened from outside; all return at once. `annotation` is ignored.
  void handleOpenURL(const std::string& url, std::optional<std::string> sourceApplication,
                     const std::optional<Value>& annotation);
  void handleOpenURL(const std::string& url, std::optional<std::string> sourceApplication);
  // `options`: a dictionary that may name the source application.
  void handleOpenUrl(const std::string& url, const std::optional<Value>& options);
  // Always true; the restoration handler is never called.
  bool continueUserActivity(const TrakelleUserActivity& activity, std::function<void()> restorationHandler);
  void handlePushNotification(const Value& payload);
  // A key path searched first in push payloads (each path once).
  void addPushNotificationDeepLinkPath(std::vector<std::string> path);
  // Links whose text contains `containsString` get these query parameters appended.
  void appendParametersToDeepLinkingURLWithString(std::string containsString,
                                                  std::map<std::string, std::string> parameters);
  // Resolves a link for the app's delegates at once, without telling the next launch.
  void performOnAppAttributionWithURL(const std::string& url);

 private:
  friend struct TKSDKFacadeAccess;
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  explicit TrakelleLib(Passkey);

 private:
  void registerForLifecycleNotifications();
  // The two halves of logEventWithEventName: whether an event is taken (one that is too large
  // to keep is refused aloud), and queueing one that was.
  bool takesEvent(const std::string& name, const std::optional<Value>& values) const;
  void queueEvent(const std::string& name, const std::optional<Value>& values, Completion completion);

  std::shared_ptr<TKSDKFacadeState> state_;
  std::shared_ptr<TKSDKRequestPipeline> pipeline_;
  std::vector<std::uint64_t> observers_;
  std::shared_ptr<TKSDKInFlight> inFlight_;
};

}  // namespace trakelle
