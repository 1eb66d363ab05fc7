// The rest of the client's operations: links, purchases, ad revenue, SKAdNetwork,
// consent and sharing, and what the client knows of the user and the install. Each is one
// C call; as everywhere in this class, failures are statuses.
using System;
using System.Collections.Generic;
using System.Threading.Tasks;

namespace TrakelleSDK
{
    public sealed partial class Trakelle
    {
        /// <summary>A link that opened the game, resolved, when no deep-link handler took
        /// it; on the main thread.</summary>
        public event EventHandler<TrakelleAppOpenAttributionEventArgs> AppOpenAttributionReceived
        {
            add
            {
                lock (gate)
                {
                    bool first = appOpenAttributionReceived == null;
                    appOpenAttributionReceived += value;
                    if (first && appOpenAttributionReceived != null)
                        Call(h => TrakelleNative.trakelle_set_app_open_attribution_delegate(h, AppOpenAttributionTrampoline, new IntPtr(id)));
                }
            }
            remove
            {
                lock (gate)
                {
                    if (appOpenAttributionReceived == null) return;
                    appOpenAttributionReceived -= value;
                    if (appOpenAttributionReceived == null)
                        Call(h => TrakelleNative.trakelle_set_app_open_attribution_delegate(h, null, IntPtr.Zero));
                }
            }
        }

        [AOT.MonoPInvokeCallback(typeof(TrakelleNative.AppOpenAttributionCallback))]
        static void OnAppOpenAttribution(IntPtr userData, IntPtr json, IntPtr error)
        {
            try
            {
                Trakelle owner;
                if (!Clients.TryGetValue(userData.ToInt64(), out owner)) return;
                var args = new TrakelleAppOpenAttributionEventArgs(TrakelleNative.Decode(json), TrakelleNative.Decode(error));
                MainQueue.Enqueue(() =>
                {
                    owner.Deliver(owner.appOpenAttributionReceived, args);
                });
            }
            catch (Exception)
            {
                // Nothing may unwind into the library's thread.
            }
        }

        // Encodes every text, then makes the call; the first text that cannot be encoded
        // answers for all.
        TrakelleStatus CallWithTexts(Func<TrakelleClientHandle, byte[][], int> call, params string[] texts)
        {
            byte[][] bytes;
            TrakelleStatus encoded = EncodeAll(texts, out bytes);
            if (encoded != TrakelleStatus.Ok) return encoded;
            return Call(h => call(h, bytes));
        }

        static TrakelleStatus EncodeAll(string[] texts, out byte[][] bytes)
        {
            bytes = new byte[texts.Length][];
            for (int i = 0; i < texts.Length; ++i)
            {
                TrakelleStatus status = TrakelleNative.Encode(texts[i], out bytes[i]);
                if (status != TrakelleStatus.Ok) return status;
            }
            return TrakelleStatus.Ok;
        }

        Task<TrakelleResult> RequestWithTexts(Func<TrakelleClientHandle, byte[][], TrakelleNative.Completion, IntPtr, int> start,
                                              params string[] texts)
        {
            byte[][] bytes;
            TrakelleStatus encoded = EncodeAll(texts, out bytes);
            if (encoded != TrakelleStatus.Ok) return Task.FromResult(TrakelleResult.Refused(encoded));
            return Request(h => (completion, userData) => start(h, bytes, completion, userData));
        }

        static string JsonOf(object value)
        {
            string json;
            return TrakelleJson.TryWrite(value, out json) ? json : null;
        }

        // ---- Events and the wrapper ----

        /// <summary>The player's location as an event: longitude -180 to 180, latitude -90 to 90.</summary>
        public TrakelleStatus LogLocation(double longitude, double latitude)
        {
            return Call(h => TrakelleNative.trakelle_log_location(h, longitude, latitude));
        }

        /// <summary>Which wrapper speaks for the game (0 to 15; <see cref="Create"/> already
        /// declares this package, 1); the version may be null, the extras a JSON object or null.</summary>
        public TrakelleStatus SetPluginInfo(int plugin, string pluginVersion, string extraJson)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_set_plugin_info(h, plugin, b[0], b[1]), pluginVersion, extraJson);
        }

        // ---- Conversion data and links ----

        /// <summary>Asks the service for the installation's conversion data again; it
        /// arrives through <see cref="ConversionDataReceived"/> of every handle listening.</summary>
        public TrakelleStatus RequestConversionData()
        {
            return Call(TrakelleNative.trakelle_get_conversion_data);
        }

        /// <summary>The game was opened with <paramref name="url"/>.</summary>
        public TrakelleStatus HandleOpenUrl(string url, string sourceApplication = null)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_handle_open_url(h, b[0], b[1]), url, sourceApplication);
        }

        /// <summary>The same, with the open-URL options as a JSON object (or null).</summary>
        public TrakelleStatus HandleOpenUrlWithOptions(string url, string optionsJson)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_handle_open_url_with_options(h, b[0], b[1]), url, optionsJson);
        }

        /// <summary>The game was continued from a hand-off ("NSUserActivityTypeBrowsingWeb"
        /// for a universal link); the page and the referrer may be null.</summary>
        public TrakelleStatus ContinueUserActivity(string activityType, string webpageUrl, string referrerUrl = null)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_continue_user_activity(h, b[0], b[1], b[2]),
                                 activityType, webpageUrl, referrerUrl);
        }

        /// <summary>A push payload, a JSON object.</summary>
        public TrakelleStatus HandlePushNotification(string payloadJson)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_handle_push_notification(h, b[0]), payloadJson);
        }

        /// <summary>A key path searched first in push payloads ("data", "link").</summary>
        public TrakelleStatus AddPushNotificationDeepLinkPath(params string[] path)
        {
            if (path == null) return TrakelleStatus.NullArgument;
            string json = JsonOf(path);
            if (json == null) return TrakelleStatus.InvalidArgument;
            return CallWithTexts((h, b) => TrakelleNative.trakelle_add_push_notification_deep_link_path(h, b[0]), json);
        }

        /// <summary>Links whose text contains <paramref name="containsText"/> get these
        /// query parameters appended.</summary>
        public TrakelleStatus AppendParametersToDeepLinkingUrl(string containsText, IDictionary<string, string> parameters)
        {
            if (parameters == null) return TrakelleStatus.NullArgument;
            var values = new Dictionary<string, object>();
            foreach (var entry in parameters) values[entry.Key] = entry.Value;
            string json = JsonOf(values);
            if (json == null) return TrakelleStatus.InvalidArgument;
            return CallWithTexts((h, b) => TrakelleNative.trakelle_append_parameters_to_deep_linking_url(h, b[0], b[1]),
                                 containsText, json);
        }

        /// <summary>Resolves <paramref name="url"/> for the game's handlers at once, without
        /// telling the next launch.</summary>
        public TrakelleStatus PerformOnAppAttribution(string url)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_perform_on_app_attribution(h, b[0]), url);
        }

        // ---- Purchases and ad revenue ----

        /// <summary>A purchase sent as an event with the app's store receipt; the result's
        /// JSON is the service's answer when it names the transaction.</summary>
        public Task<TrakelleResult> ValidateAndLogInAppPurchaseAsync(string productId, string price, string currency,
                                                                     string transactionId, string additionalJson = null)
        {
            return RequestWithTexts((h, b, completion, userData) =>
                TrakelleNative.trakelle_validate_and_log_in_app_purchase(h, b[0], b[1], b[2], b[3], b[4], completion, userData),
                productId, price, currency, transactionId, additionalJson);
        }

        /// <summary>A purchase the service validates and logs in one request;
        /// <paramref name="price"/> as the store shows it ("4.99"), <paramref name="currency"/>
        /// ISO 4217. The result's JSON carries {"status": <see cref="TrakellePurchaseStatus"/>, ...}.</summary>
        public Task<TrakelleResult> ValidateAndLogPurchaseAsync(string productId, string transactionId, string currency,
                                                                string price, string extraJson = null)
        {
            if (productId == null || transactionId == null || currency == null || price == null)
                return Task.FromResult(TrakelleResult.Refused(TrakelleStatus.NullArgument));
            string details = JsonOf(new Dictionary<string, object>
            {
                { "productId", productId }, { "transactionId", transactionId }, { "currency", currency }, { "price", price }
            });
            return RequestWithTexts((h, b, completion, userData) =>
                TrakelleNative.trakelle_validate_and_log_purchase(h, b[0], b[1], completion, userData), details, extraJson);
        }

        /// <summary>The revenue of one ad; <paramref name="additionalJson"/> a JSON object
        /// ("country", "ad_unit", "placement", "ecpm_payload", others as custom
        /// parameters) or null.</summary>
        public TrakelleStatus LogAdRevenue(string monetizationNetwork, TrakelleMediationNetwork mediationNetwork,
                                           double revenue, string currency, string additionalJson = null)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_log_ad_revenue(h, b[0], (int)mediationNetwork, revenue, b[1], b[2]),
                                 monetizationNetwork, currency, additionalJson);
        }

        /// <summary>What an ad network's callback reported ("DidTrackImpression" for an
        /// impression); <paramref name="eventType"/> and the parameters may be null.</summary>
        public TrakelleStatus TrackAdNetworkEvent(string network, string actionName, string eventType, string parametersJson)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_track_ad_network_event(h, b[0], b[1], b[2], b[3]),
                                 network, actionName, eventType, parametersJson);
        }

        public TrakelleStatus SetAdRevenueOnlyImpressions(bool only)
        {
            return Call(h => TrakelleNative.trakelle_set_ad_revenue_only_impressions(h, only));
        }

        public TrakelleStatus SetAdRevenueDebug(bool debug)
        {
            return Call(h => TrakelleNative.trakelle_set_ad_revenue_debug(h, debug));
        }

        // ---- SKAdNetwork and tracking ----

        public TrakelleStatus SetDisableSKAdNetwork(bool disable)
        {
            return Call(h => TrakelleNative.trakelle_set_disable_skadnetwork(h, disable));
        }

        /// <summary>Null when the handle cannot answer.</summary>
        public bool? IsSKAdNetworkDisabled
        {
            get
            {
                bool disabled = false;
                return Call(h => TrakelleNative.trakelle_get_disable_skadnetwork(h, out disabled)) == TrakelleStatus.Ok
                           ? disabled : (bool?)null;
            }
        }

        /// <summary>Holds launches and events until the user has answered the tracking
        /// prompt, or <paramref name="timeoutSeconds"/> (finite, not negative) have passed.</summary>
        public TrakelleStatus WaitForTrackingAuthorization(double timeoutSeconds)
        {
            return Call(h => TrakelleNative.trakelle_wait_for_att_user_authorization(h, timeoutSeconds));
        }

        // ---- Consent, sharing, uninstall ----

        public TrakelleStatus EnableTcfDataCollection(bool collect)
        {
            return Call(h => TrakelleNative.trakelle_enable_tcf_data_collection(h, collect));
        }

        /// <summary>Consent given by hand, kept across launches.</summary>
        public TrakelleStatus SetConsentData(bool isUserSubjectToGdpr, bool hasConsentForDataUsage,
                                             bool hasConsentForAdsPersonalization)
        {
            return Call(h => TrakelleNative.trakelle_set_consent_data(h, isUserSubjectToGdpr, hasConsentForDataUsage,
                                                                     hasConsentForAdsPersonalization));
        }

        /// <summary>Partners that must not receive this user's data; none clears it.</summary>
        public TrakelleStatus SetSharingFilterForPartners(params string[] partners)
        {
            if (partners == null) return TrakelleStatus.NullArgument;
            string json = JsonOf(partners);
            if (json == null) return TrakelleStatus.InvalidArgument;
            return CallWithTexts((h, b) => TrakelleNative.trakelle_set_sharing_filter_for_partners(h, b[0]), json);
        }

        public TrakelleStatus SetSharingFilterForAllPartners()
        {
            return Call(TrakelleNative.trakelle_set_sharing_filter_for_all_partners);
        }

        /// <summary>A JSON object of at most 1000 characters for one partner.</summary>
        public TrakelleStatus SetPartnerData(string partnerId, string dataJson)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_set_partner_data(h, b[0], b[1]), partnerId, dataJson);
        }

        /// <summary>The push token as the platform hands it over (1 to 1024 bytes).</summary>
        public TrakelleStatus RegisterUninstall(byte[] token)
        {
            return Call(h => TrakelleNative.trakelle_register_uninstall(h, token, new UIntPtr(token == null ? 0u : (uint)token.Length)));
        }

        // ---- The user and the install ----

        /// <summary>Null when the handle cannot answer.</summary>
        public bool? IsStopped
        {
            get
            {
                bool stopped = false;
                return Call(h => TrakelleNative.trakelle_get_stopped(h, out stopped)) == TrakelleStatus.Ok ? stopped : (bool?)null;
            }
        }

        /// <summary>Null when none is set or the handle cannot answer.</summary>
        public string CustomerUserId
        {
            get
            {
                string text = null;
                Call(h =>
                {
                    IntPtr raw;
                    int status = TrakelleNative.trakelle_get_customer_user_id(h, out raw);
                    if (status == 0) text = TrakelleNative.TakeString(raw);
                    return status;
                });
                return text;
            }
        }

        public TrakelleStatus SetUserEmails(TrakelleEmailCrypt crypt, params string[] emails)
        {
            if (emails == null) return TrakelleStatus.NullArgument;
            string json = JsonOf(emails);
            if (json == null) return TrakelleStatus.InvalidArgument;
            return CallWithTexts((h, b) => TrakelleNative.trakelle_set_user_emails(h, b[0], (int)crypt), json);
        }

        /// <summary>Sent as its SHA-256; null clears it.</summary>
        public TrakelleStatus SetPhoneNumber(string phoneNumber)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_set_phone_number(h, b[0]), phoneNumber);
        }

        /// <summary>Null clears it.</summary>
        public TrakelleStatus SetCurrentDeviceLanguage(string language)
        {
            return CallWithTexts((h, b) => TrakelleNative.trakelle_set_current_device_language(h, b[0]), language);
        }

        /// <summary>When the game was installed (UTC); null when the handle cannot answer.</summary>
        public DateTime? InstallDate
        {
            get
            {
                double seconds = 0;
                if (Call(h => TrakelleNative.trakelle_get_install_date(h, out seconds)) != TrakelleStatus.Ok) return null;
                if (double.IsNaN(seconds) || seconds < 0 || seconds > 253402300799.0) return null;
                return new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc).AddSeconds(seconds);
            }
        }

        /// <summary>The UID of the installation's first run.</summary>
        public string OriginalUid
        {
            get
            {
                string text = null;
                Call(h =>
                {
                    IntPtr raw;
                    int status = TrakelleNative.trakelle_get_original_uid(h, out raw);
                    if (status == 0) text = TrakelleNative.TakeString(raw);
                    return status;
                });
                return text;
            }
        }
    }
}
