using System;
using System.Collections.Generic;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    /// <summary>Bad input at both layers: the raw entry points with bytes C# would never
    /// make, and the C# calls with what a game might hand them. Every one answers a
    /// status or a result; none throws.</summary>
    [TestFixture]
    public class BoundaryTests
    {
        static byte[] Z(string text)
        {
            return Encoding.UTF8.GetBytes(text + "\0");
        }

        [Test]
        public void RawEntryPointsAnswerStatusesForBadBytes()
        {
            Trakelle keep = TestGame.NewClient();  // the process's client exists from here on
            TrakelleClientHandle handle;
            Assert.AreEqual(0, TrakelleNative.trakelle_client_create(out handle));
            try
            {
                byte[] notUtf8 = { 0x41, 0xC3, 0x28, 0x00 };
                byte[] overlong = { 0xC0, 0xAF, 0x00 };
                var cases = new Dictionary<string, KeyValuePair<int, TrakelleStatus>>
                {
                    { "null dev key", Pair(TrakelleNative.trakelle_set_dev_key(handle, null), TrakelleStatus.NullArgument) },
                    { "null options", Pair(TrakelleNative.trakelle_configure(handle, null), TrakelleStatus.NullArgument) },
                    { "null event name", Pair(TrakelleNative.trakelle_log_event(handle, null, null, null, IntPtr.Zero), TrakelleStatus.NullArgument) },
                    { "bad UTF-8 key", Pair(TrakelleNative.trakelle_set_dev_key(handle, notUtf8), TrakelleStatus.InvalidUtf8) },
                    { "overlong UTF-8 name", Pair(TrakelleNative.trakelle_log_event(handle, overlong, null, null, IntPtr.Zero), TrakelleStatus.InvalidUtf8) },
                    { "bad UTF-8 host", Pair(TrakelleNative.trakelle_set_host(handle, notUtf8, null), TrakelleStatus.InvalidUtf8) },
                    { "options not JSON", Pair(TrakelleNative.trakelle_configure(handle, Z("{\"devKey\":")), TrakelleStatus.InvalidJson) },
                    { "values an array", Pair(TrakelleNative.trakelle_log_event(handle, Z("e"), Z("[1]"), null, IntPtr.Zero), TrakelleStatus.InvalidJson) },
                    { "additional data not JSON", Pair(TrakelleNative.trakelle_set_additional_data(handle, Z("{x}")), TrakelleStatus.InvalidJson) },
                    { "transition 6", Pair(TrakelleNative.trakelle_post_lifecycle(6), TrakelleStatus.InvalidArgument) },
                    { "transition -1", Pair(TrakelleNative.trakelle_post_lifecycle(-1), TrakelleStatus.InvalidArgument) },
                    { "queue mode 2", Pair(TrakelleNative.trakelle_set_main_queue_mode(2), TrakelleStatus.InvalidArgument) },
                    { "connect-to a name", Pair(TrakelleNative.trakelle_set_host_settings(null, Z("localhost:1")), TrakelleStatus.InvalidArgument) },
                };
                foreach (var c in cases)
                    Assert.AreEqual(c.Value.Value, (TrakelleStatus)c.Value.Key, c.Key);
            }
            finally
            {
                handle.Dispose();
                keep.Release();
            }
        }

        static KeyValuePair<int, TrakelleStatus> Pair(int got, TrakelleStatus expected)
        {
            return new KeyValuePair<int, TrakelleStatus>(got, expected);
        }

        [Test]
        public void CSharpCallsAnswerResultValuesForBadInput()
        {
            Trakelle client = TestGame.NewClient();
            try
            {
                var loneSurrogate = "key\uD800";
                var statuses = new Dictionary<string, KeyValuePair<TrakelleStatus, TrakelleStatus>>
                {
                    { "null options", P(client.Configure((string)null), TrakelleStatus.NullArgument) },
                    { "null dev key", P(client.SetDevKey(null), TrakelleStatus.NullArgument) },
                    { "lone surrogate", P(client.SetDevKey(loneSurrogate), TrakelleStatus.InvalidUtf8) },
                    { "NUL inside", P(client.SetAppId("12\u00003"), TrakelleStatus.InvalidArgument) },
                    { "options not JSON", P(client.Configure("{"), TrakelleStatus.InvalidJson) },
                    { "option of the wrong type", P(client.Configure("{\"isDebug\":\"yes\"}"), TrakelleStatus.InvalidArgument) },
                    { "unknown option", P(client.Configure("{\"devkey\":\"x\"}"), TrakelleStatus.InvalidArgument) },
                    { "additional data an array", P(client.SetAdditionalData("[1,2]"), TrakelleStatus.InvalidJson) },
                    { "negative session gap", P(client.SetMinTimeBetweenSessions(-1), TrakelleStatus.InvalidArgument) },
                    { "empty host", P(client.SetHost("", null), TrakelleStatus.InvalidArgument) },
                    { "unknown transition", P(Trakelle.PostLifecycle((TrakelleLifecycle)42), TrakelleStatus.InvalidArgument) },
                    { "host settings surrogate", P(Trakelle.SetHostSettings(null, "\uDC00"), TrakelleStatus.InvalidUtf8) },
                };
                foreach (var c in statuses) Assert.AreEqual(c.Value.Value, c.Value.Key, c.Key);

                var refused = new Dictionary<string, KeyValuePair<Task<TrakelleResult>, TrakelleStatus>>
                {
                    { "null name", R(client.LogEventAsync(null), TrakelleStatus.NullArgument) },
                    { "values not JSON", R(client.LogEventAsync("e", "{'a':1}"), TrakelleStatus.InvalidJson) },
                    { "name with a surrogate", R(client.LogEventAsync("e\uDBFF"), TrakelleStatus.InvalidUtf8) },
                    { "NaN value", R(client.LogEventAsync("e", new Dictionary<string, object> { { "x", double.NaN } }), TrakelleStatus.InvalidArgument) },
                    { "value of no JSON kind", R(client.LogEventAsync("e", new Dictionary<string, object> { { "x", new object() } }), TrakelleStatus.InvalidArgument) },
                };
                foreach (var c in refused)
                {
                    // Refused at the call: the task is over at once, nothing waits on a pump.
                    Assert.IsTrue(c.Value.Key.IsCompleted, c.Key);
                    Assert.AreEqual(c.Value.Value, c.Value.Key.Result.Status, c.Key);
                    Assert.IsFalse(c.Value.Key.Result.Succeeded, c.Key);
                }
            }
            finally
            {
                client.Release();
            }
        }

        static KeyValuePair<TrakelleStatus, TrakelleStatus> P(TrakelleStatus got, TrakelleStatus expected)
        {
            return new KeyValuePair<TrakelleStatus, TrakelleStatus>(got, expected);
        }

        static KeyValuePair<Task<TrakelleResult>, TrakelleStatus> R(Task<TrakelleResult> got, TrakelleStatus expected)
        {
            return new KeyValuePair<Task<TrakelleResult>, TrakelleStatus>(got, expected);
        }

        [Test]
        public void ReleasedClientAnswersReleased()
        {
            Trakelle client = TestGame.NewClient();
            Assert.AreEqual(TrakelleStatus.Ok, client.Release());
            Assert.IsTrue(client.IsReleased);
            Assert.AreEqual(TrakelleStatus.Released, client.Release());
            Assert.AreEqual(TrakelleStatus.Released, client.SetDevKey("k"));
            Assert.AreEqual(TrakelleStatus.Released, client.Configure("{}"));
            Assert.AreEqual(TrakelleStatus.Released, client.Flush(1));
            Assert.IsNull(client.Uid);
            Task<TrakelleResult> launch = client.StartAsync();
            Assert.IsTrue(launch.IsCompleted);
            Assert.AreEqual(TrakelleStatus.Released, launch.Result.Status);
            client.ConversionDataReceived += (s, e) => { };
            client.Dispose();
        }

        [Test]
        public void OnlyTheFirstPumpingThreadPumps()
        {
            Assert.AreEqual(TrakelleStatus.Ok, Trakelle.Pump());
            TrakelleStatus other = TrakelleStatus.Ok;
            var thread = new Thread(() => other = Trakelle.Pump());
            thread.Start();
            thread.Join();
            Assert.AreEqual(TrakelleStatus.WrongThread, other);
            Assert.AreEqual(TrakelleStatus.Ok, Trakelle.Pump());
        }

        [Test]
        public void VersionAndStatusNames()
        {
            Assert.AreEqual("6.14.3", Trakelle.SdkVersion);
            Assert.AreEqual("TRAKELLE_ERROR_INVALID_JSON", TrakelleNative.StatusName(TrakelleStatus.InvalidJson));
            Assert.AreEqual("TRAKELLE_LIBRARY_MISSING", TrakelleNative.StatusName(TrakelleStatus.LibraryMissing));
        }

        [Test]
        public void JsonOfEventValues()
        {
            var table = new List<KeyValuePair<object, string>>
            {
                new KeyValuePair<object, string>(new Dictionary<string, object>(), "{}"),
                new KeyValuePair<object, string>(new Dictionary<string, object> { { "level", 3 }, { "ok", true }, { "none", null } },
                                                 "{\"level\":3,\"ok\":true,\"none\":null}"),
                new KeyValuePair<object, string>(new Dictionary<string, object> { { "q\"\\\n\u0001", "Zo\u00eb" } },
                                                 "{\"q\\\"\\\\\\n\\u0001\":\"Zo\u00eb\"}"),
                new KeyValuePair<object, string>(new List<object> { 1.5, -2L, 7u, 12.5m }, "[1.5,-2,7,12.5]"),
                new KeyValuePair<object, string>(double.PositiveInfinity, null),
                new KeyValuePair<object, string>(new Dictionary<int, object> { { 1, 1 } }, null),
            };
            var culture = Thread.CurrentThread.CurrentCulture;
            try
            {
                // A decimal comma must not leak into the numbers.
                Thread.CurrentThread.CurrentCulture = new System.Globalization.CultureInfo("de-DE");
                foreach (var c in table)
                {
                    string json;
                    bool written = TrakelleJson.TryWrite(c.Key, out json);
                    Assert.AreEqual(c.Value != null, written, c.Value);
                    Assert.AreEqual(c.Value, json);
                }
            }
            finally
            {
                Thread.CurrentThread.CurrentCulture = culture;
            }
            var cycle = new List<object>();
            cycle.Add(cycle);
            string none;
            Assert.IsFalse(TrakelleJson.TryWrite(cycle, out none));
        }

        /// <summary>Every option the class offers is one the library knows, of the type it
        /// takes: a misspelt key or a wrong type would be refused as a whole.</summary>
        [Test]
        public void EveryTypedOptionIsOneTheLibraryTakes()
        {
            Trakelle client = TestGame.NewClient();
            try
            {
                var options = new TrakelleOptions
                {
                    IsDebug = false, IsStopped = false, MinTimeBetweenSessions = 5, DeepLinkTimeout = 60000,
                    CustomerUserId = "options-check", AdditionalData = new Dictionary<string, object>(),
                    CurrencyCode = "USD", CurrentDeviceLanguage = "en", PhoneNumber = "+15550100",
                    AppInviteWaypathId = "waypath", ReferrerUrl = "https://example.com/r", FacebookDeferredAppLink = "fb://x",
                    AnonymizeUser = false, ShouldCollectDeviceName = false, DisableCollectAsa = false,
                    DisableIdfvCollection = false, DisableAdvertisingIdentifier = false, DisableAppleAdsAttribution = false,
                    UseReceiptValidationSandbox = false, UseUninstallSandbox = false, SkipDdlResult = false,
                    SkipAdvancedJailbreakValidation = false, VpnCollectionEnabled = true, IsAppClip = false,
                    ResolveDeepLinkUrls = new string[0], WaypathCustomDomains = new string[0]
                };
                Assert.AreEqual(TrakelleStatus.Ok, client.Configure(options));
                Assert.AreEqual("options-check", client.CustomerUserId);
                Assert.AreEqual(TrakelleStatus.Ok, client.Configure("{\"customerUserID\":null,\"phoneNumber\":null,\"currencyCode\":null," +
                                                                     "\"appInviteWaypathID\":null,\"referrerURL\":null,\"facebookDeferredAppLink\":null}"));
                Assert.IsNull(client.CustomerUserId);
                Assert.AreEqual("{}", new TrakelleOptions().ToJson());
                Assert.AreEqual(TrakelleStatus.NullArgument, client.Configure((TrakelleOptions)null));
                Assert.AreEqual(TrakelleStatus.InvalidArgument, client.Configure(new TrakelleOptions
                {
                    AdditionalData = new Dictionary<string, object> { { "x", double.NaN } }
                }));
                Assert.AreEqual(TrakelleStatus.InvalidArgument, client.Configure(new TrakelleOptions { MinTimeBetweenSessions = -1 }));
            }
            finally
            {
                client.Release();
            }
        }
    }
}
