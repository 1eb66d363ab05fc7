using System.Collections.Generic;

namespace TrakelleSDK
{
    /// <summary>The whole configuration as properties, applied at once by
    /// <see cref="Trakelle.Configure(TrakelleOptions)"/>: what is left null is left as it is.
    /// (To clear a setting, give Configure a JSON object with the key set to null.)</summary>
    public sealed class TrakelleOptions
    {
        /// <summary>Required.</summary>
        public string DevKey { get; set; }
        /// <summary>Required; digits, an "id" prefix is dropped.</summary>
        public string AppleAppId { get; set; }
        public string Host { get; set; }
        public string HostPrefix { get; set; }
        public bool? IsDebug { get; set; }
        public bool? IsStopped { get; set; }
        /// <summary>Seconds; 5 by default.</summary>
        public long? MinTimeBetweenSessions { get; set; }
        /// <summary>Milliseconds; 60000 by default.</summary>
        public long? DeepLinkTimeout { get; set; }
        public string CustomerUserId { get; set; }
        /// <summary>Carried by every event: strings, numbers, booleans, lists, dictionaries.</summary>
        public IDictionary<string, object> AdditionalData { get; set; }
        public string CurrencyCode { get; set; }
        public string CurrentDeviceLanguage { get; set; }
        /// <summary>Kept as its SHA-256.</summary>
        public string PhoneNumber { get; set; }
        public string AppInviteWaypathId { get; set; }
        public string ReferrerUrl { get; set; }
        public string FacebookDeferredAppLink { get; set; }
        public bool? AnonymizeUser { get; set; }
        public bool? ShouldCollectDeviceName { get; set; }
        public bool? DisableCollectAsa { get; set; }
        public bool? DisableIdfvCollection { get; set; }
        public bool? DisableAdvertisingIdentifier { get; set; }
        public bool? DisableAppleAdsAttribution { get; set; }
        public bool? UseReceiptValidationSandbox { get; set; }
        public bool? UseUninstallSandbox { get; set; }
        public bool? SkipDdlResult { get; set; }
        public bool? SkipAdvancedJailbreakValidation { get; set; }
        public bool? VpnCollectionEnabled { get; set; }
        public bool? IsAppClip { get; set; }
        public string[] ResolveDeepLinkUrls { get; set; }
        public string[] WaypathCustomDomains { get; set; }

        /// <summary>The options object trakelle_configure reads; null when a value has no
        /// JSON form (a NaN in the additional data, say).</summary>
        public string ToJson()
        {
            var options = new Dictionary<string, object>();
            Put(options, "devKey", DevKey);
            Put(options, "appleAppID", AppleAppId);
            Put(options, "host", Host);
            Put(options, "hostPrefix", HostPrefix);
            Put(options, "isDebug", IsDebug);
            Put(options, "isStopped", IsStopped);
            Put(options, "minTimeBetweenSessions", MinTimeBetweenSessions);
            Put(options, "deepLinkTimeout", DeepLinkTimeout);
            Put(options, "customerUserID", CustomerUserId);
            Put(options, "additionalData", AdditionalData);
            Put(options, "currencyCode", CurrencyCode);
            Put(options, "currentDeviceLanguage", CurrentDeviceLanguage);
            Put(options, "phoneNumber", PhoneNumber);
            Put(options, "appInviteWaypathID", AppInviteWaypathId);
            Put(options, "referrerURL", ReferrerUrl);
            Put(options, "facebookDeferredAppLink", FacebookDeferredAppLink);
            Put(options, "anonymizeUser", AnonymizeUser);
            Put(options, "shouldCollectDeviceName", ShouldCollectDeviceName);
            Put(options, "disableCollectASA", DisableCollectAsa);
            Put(options, "disableIDFVCollection", DisableIdfvCollection);
            Put(options, "disableAdvertisingIdentifier", DisableAdvertisingIdentifier);
            Put(options, "disableAppleAdsAttribution", DisableAppleAdsAttribution);
            Put(options, "useReceiptValidationSandbox", UseReceiptValidationSandbox);
            Put(options, "useUninstallSandbox", UseUninstallSandbox);
            Put(options, "skipDDLResult", SkipDdlResult);
            Put(options, "skipAdvancedJailbreakValidation", SkipAdvancedJailbreakValidation);
            Put(options, "VPNCollectionEnabled", VpnCollectionEnabled);
            Put(options, "isAppClip", IsAppClip);
            Put(options, "resolveDeepLinkURLs", ResolveDeepLinkUrls);
            Put(options, "waypathCustomDomains", WaypathCustomDomains);
            string json;
            return TrakelleJson.TryWrite(options, out json) ? json : null;
        }

        static void Put(Dictionary<string, object> options, string key, object value)
        {
            if (value != null) options[key] = value;
        }
    }
}
