// The C interface (trakelle.h) as P/Invoke declarations, and the few helpers every call
// needs: UTF-8 both ways by hand, the client's SafeHandle, the callbacks' shapes.
//
// Text goes in as a NUL-terminated UTF-8 byte[] and comes out as an IntPtr read by hand,
// so Mono and IL2CPP marshal it the same way whatever their default string encoding is.
// A null byte[] reaches the library as a NULL pointer, which it answers with a status.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace TrakelleSDK
{
    /// <summary>The C interface's status codes, with the same numbers.</summary>
    public enum TrakelleStatus
    {
        Ok = 0,
        NullArgument = 1,
        InvalidUtf8 = 2,
        InvalidJson = 3,
        InvalidArgument = 4,
        NotConfigured = 5,
        Released = 6,
        WrongThread = 7,
        Timeout = 8,
        Unsupported = 9,
        Internal = 10,
        ForkedChild = 11,
        ShutDown = 12,
        /// <summary>Not a code of the library: the native library could not be loaded or
        /// lacks the entry point, so the call never reached it.</summary>
        LibraryMissing = 1000
    }

    public enum TrakelleLifecycle
    {
        DidFinishLaunching = 0,
        DidBecomeActive = 1,
        WillResignActive = 2,
        DidEnterBackground = 3,
        WillEnterForeground = 4,
        WillTerminate = 5
    }

    public enum TrakelleLogLevel
    {
        Debug = 0,
        Info = 1,
        Error = 2,
        Fault = 3
    }

    /// <summary>A deep link's status: the same numbering in C, C++ and here.</summary>
    public enum TrakelleDeepLinkStatus
    {
        NotFound = 0,
        Found = 1,
        Failure = 2
    }

    /// <summary>What the service made of a purchase validated and logged in one request:
    /// the "status" of its result, the same numbers as in C and C++.</summary>
    public enum TrakellePurchaseStatus
    {
        Confirmed = 0,
        NotConfirmed = 1,
        Failed = 2
    }

    /// <summary>The mediation platform that reports an ad's revenue (the C numbering).</summary>
    public enum TrakelleMediationNetwork
    {
        GoogleAdMob = 1,
        IronSource = 2,
        ApplovinMax = 3,
        Fyber = 4,
        Appodeal = 5,
        Admost = 6,
        Topon = 7,
        Tradplus = 8,
        Yandex = 9,
        Chartboost = 10,
        Unity = 11,
        Custom = 12,
        DirectMonetization = 13
    }

    /// <summary>How e-mail addresses are sent: as they are, or as their SHA-256.</summary>
    public enum TrakelleEmailCrypt
    {
        None = 0,
        Sha256 = 1
    }

    /// <summary>trakelle_result, field for field in the header's order. Read during the
    /// callback only: the pointers belong to the library.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TrakelleNativeResult
    {
        public int HttpStatus;
        public IntPtr ResultJson;
        public IntPtr ErrorDomain;
        public long ErrorCode;
        public IntPtr ErrorMessage;
        public IntPtr UnderlyingErrorDomain;
        public long UnderlyingErrorCode;
        public IntPtr UnderlyingErrorMessage;
    }

    /// <summary>The handle trakelle_client_create hands out; released once, by whoever
    /// drops it last (a call under way keeps it alive until it returns).</summary>
    public sealed class TrakelleClientHandle : SafeHandle
    {
        public TrakelleClientHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            try
            {
                TrakelleStatus status = (TrakelleStatus)TrakelleNative.trakelle_client_release(handle);
                return status == TrakelleStatus.Ok || status == TrakelleStatus.Released ||
                       status == TrakelleStatus.ShutDown;
            }
            catch (Exception)
            {
                // The finalizer thread must not see a missing library as a crash.
                return false;
            }
        }
    }

    /// <summary>The raw entry points. Prefer <see cref="Trakelle"/>; these are for
    /// hosts that need the exact C shapes (and for tests of the boundary itself).</summary>
    public static class TrakelleNative
    {
#if UNITY_IOS && !UNITY_EDITOR
        // On iOS the library is linked into the game's binary.
        public const string Library = "__Internal";
#else
        public const string Library = "trakelle";
#endif

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogSink(IntPtr userData, int level, IntPtr line);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Completion(IntPtr userData, IntPtr result);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConversionDataCallback(IntPtr userData, IntPtr conversionDataJson, IntPtr errorMessage);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void DeepLinkCallback(IntPtr userData, int status, IntPtr deepLinkJson, IntPtr errorMessage);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr trakelle_status_name(int status);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void trakelle_string_free(IntPtr text);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_sdk_version(out IntPtr outVersion);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_host_settings(byte[] extraCaFile, byte[] connectTo);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_main_queue_mode(int mode);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_log_sink(LogSink sink, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_client_create(out TrakelleClientHandle outClient);

        // Takes the raw pointer: only the SafeHandle's own release calls it.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_client_release(IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_dev_key(TrakelleClientHandle client, byte[] devKey);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_app_id(TrakelleClientHandle client, byte[] appId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_customer_user_id(TrakelleClientHandle client, byte[] customerUserId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_additional_data(TrakelleClientHandle client, byte[] dataJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_debug(TrakelleClientHandle client, [MarshalAs(UnmanagedType.U1)] bool debug);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_stopped(TrakelleClientHandle client, [MarshalAs(UnmanagedType.U1)] bool stopped);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_min_time_between_sessions(TrakelleClientHandle client, ulong seconds);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_host(TrakelleClientHandle client, byte[] host, byte[] hostPrefix);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_configure(TrakelleClientHandle client, byte[] optionsJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_start(TrakelleClientHandle client, Completion completion, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_log_event(TrakelleClientHandle client, byte[] name, byte[] valuesJson,
                                                    Completion completion, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_log_location(TrakelleClientHandle client, double longitude, double latitude);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_plugin_info(TrakelleClientHandle client, int plugin, byte[] pluginVersion,
                                                          byte[] extraJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_uid(TrakelleClientHandle client, out IntPtr outUid);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_flush(TrakelleClientHandle client, double timeoutSeconds);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_shutdown(double timeoutSeconds);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_conversion_data_delegate(TrakelleClientHandle client,
                                                                       ConversionDataCallback callback, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_deep_link_delegate(TrakelleClientHandle client,
                                                                 DeepLinkCallback callback, IntPtr userData);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void AppOpenAttributionCallback(IntPtr userData, IntPtr attributionJson, IntPtr errorMessage);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_app_open_attribution_delegate(TrakelleClientHandle client,
                                                                            AppOpenAttributionCallback callback, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_conversion_data(TrakelleClientHandle client);

        // ---- Links that open the app ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_handle_open_url(TrakelleClientHandle client, byte[] url, byte[] sourceApplication);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_handle_open_url_with_options(TrakelleClientHandle client, byte[] url, byte[] optionsJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_continue_user_activity(TrakelleClientHandle client, byte[] activityType,
                                                                 byte[] webpageUrl, byte[] referrerUrl);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_handle_push_notification(TrakelleClientHandle client, byte[] payloadJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_add_push_notification_deep_link_path(TrakelleClientHandle client, byte[] pathJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_append_parameters_to_deep_linking_url(TrakelleClientHandle client, byte[] containsText,
                                                                                byte[] parametersJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_perform_on_app_attribution(TrakelleClientHandle client, byte[] url);

        // ---- Purchases and ad revenue ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_validate_and_log_in_app_purchase(TrakelleClientHandle client, byte[] productId,
                                                                           byte[] price, byte[] currency, byte[] transactionId,
                                                                           byte[] additionalJson, Completion completion,
                                                                           IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_validate_and_log_purchase(TrakelleClientHandle client, byte[] detailsJson,
                                                                    byte[] extraJson, Completion completion, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_log_ad_revenue(TrakelleClientHandle client, byte[] monetizationNetwork,
                                                         int mediationNetwork, double revenue, byte[] currency,
                                                         byte[] additionalJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_track_ad_network_event(TrakelleClientHandle client, byte[] network, byte[] actionName,
                                                                 byte[] eventType, byte[] parametersJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_ad_revenue_only_impressions(TrakelleClientHandle client,
                                                                          [MarshalAs(UnmanagedType.U1)] bool only);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_ad_revenue_debug(TrakelleClientHandle client, [MarshalAs(UnmanagedType.U1)] bool debug);

        // ---- SKAdNetwork and tracking ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_disable_skadnetwork(TrakelleClientHandle client, [MarshalAs(UnmanagedType.U1)] bool disable);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_disable_skadnetwork(TrakelleClientHandle client,
                                                                  [MarshalAs(UnmanagedType.U1)] out bool outDisabled);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_wait_for_att_user_authorization(TrakelleClientHandle client, double timeoutSeconds);

        // ---- Consent, data sharing, uninstall measurement ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_enable_tcf_data_collection(TrakelleClientHandle client, [MarshalAs(UnmanagedType.U1)] bool collect);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_consent_data(TrakelleClientHandle client,
                                                           [MarshalAs(UnmanagedType.U1)] bool isUserSubjectToGdpr,
                                                           [MarshalAs(UnmanagedType.U1)] bool hasConsentForDataUsage,
                                                           [MarshalAs(UnmanagedType.U1)] bool hasConsentForAdsPersonalization);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_sharing_filter_for_partners(TrakelleClientHandle client, byte[] partnersJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_sharing_filter_for_all_partners(TrakelleClientHandle client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_partner_data(TrakelleClientHandle client, byte[] partnerId, byte[] dataJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_register_uninstall(TrakelleClientHandle client, byte[] token, UIntPtr length);

        // ---- The user and the install ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_stopped(TrakelleClientHandle client, [MarshalAs(UnmanagedType.U1)] out bool outStopped);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_customer_user_id(TrakelleClientHandle client, out IntPtr outCustomerUserId);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_user_emails(TrakelleClientHandle client, byte[] emailsJson, int cryptType);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_phone_number(TrakelleClientHandle client, byte[] phoneNumber);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_set_current_device_language(TrakelleClientHandle client, byte[] language);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_install_date(TrakelleClientHandle client, out double outSeconds);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_get_original_uid(TrakelleClientHandle client, out IntPtr outUid);

        // ---- Main queue and life cycle ----

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_pump_main_queue(out UIntPtr outRan);

        // These pump the client's queue alone: what its callbacks queued for the game waits
        // for Trakelle.Pump, which a game calls instead.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_run_main_queue();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_stop_main_queue();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int trakelle_post_lifecycle(int transition);

        static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

        /// <summary>The NUL-terminated UTF-8 form of <paramref name="text"/>, null for null.
        /// InvalidUtf8 (and no bytes) for text that has no UTF-8 form (a lone surrogate),
        /// InvalidArgument for text holding a NUL, which C would cut short.</summary>
        public static TrakelleStatus Encode(string text, out byte[] bytes)
        {
            bytes = null;
            if (text == null) return TrakelleStatus.Ok;
            if (text.IndexOf('\0') >= 0) return TrakelleStatus.InvalidArgument;
            try
            {
                int length = StrictUtf8.GetByteCount(text);
                byte[] buffer = new byte[length + 1];
                StrictUtf8.GetBytes(text, 0, text.Length, buffer, 0);
                bytes = buffer;
                return TrakelleStatus.Ok;
            }
            catch (ArgumentException)
            {
                return TrakelleStatus.InvalidUtf8;
            }
        }

        /// <summary>The text at a NUL-terminated UTF-8 pointer; null for NULL. Bytes that
        /// are not UTF-8 become U+FFFD rather than an exception.</summary>
        public static string Decode(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            if (length == 0) return string.Empty;
            byte[] buffer = new byte[length];
            Marshal.Copy(text, buffer, 0, length);
            return Encoding.UTF8.GetString(buffer);
        }

        /// <summary>Text the library handed out, read and then freed with its own free.</summary>
        public static string TakeString(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            try
            {
                return Decode(text);
            }
            finally
            {
                trakelle_string_free(text);
            }
        }

        public static string StatusName(TrakelleStatus status)
        {
            if (status == TrakelleStatus.LibraryMissing) return "TRAKELLE_LIBRARY_MISSING";
            try
            {
                return Decode(trakelle_status_name((int)status));
            }
            catch (Exception e)
            {
                if (IsMissingLibrary(e)) return "TRAKELLE_LIBRARY_MISSING";
                throw;
            }
        }

        internal static bool IsMissingLibrary(Exception e)
        {
            return e is DllNotFoundException || e is EntryPointNotFoundException || e is BadImageFormatException;
        }
    }
}

#if !UNITY_5_3_OR_NEWER
namespace AOT
{
    /// <summary>Marks a static method handed to native code as a callback, so an
    /// ahead-of-time compiler (IL2CPP) emits a native entry for it. UnityEngine brings its
    /// own; outside Unity this one takes its place under the same name.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { Type = type; }

        public Type Type { get; private set; }
    }
}
#endif
