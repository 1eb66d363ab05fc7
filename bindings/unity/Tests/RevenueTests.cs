using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    [TestFixture]
    public class RevenueTests
    {
        /// <summary>A purchase validated and logged in one request, the receipt road, and
        /// both roads of ad revenue go out (the run checks the sandbox saw each); the
        /// purchases' answers reach the game on the pumping thread.</summary>
        [Test]
        public void PurchasesAndAdRevenueGoOut()
        {
            Trakelle client = TestGame.ConfiguredClient();
            int pumping = Thread.CurrentThread.ManagedThreadId;
            try
            {
                Task<TrakelleResult> validated = client.ValidateAndLogPurchaseAsync("com.example.gems", "1000000456", "USD", "1.99",
                                                                                   "{\"bundle\":\"starter\"}");
                Func<int> validatedThread = TestGame.ContinuationThread(validated);
                Task<TrakelleResult> receipt = client.ValidateAndLogInAppPurchaseAsync("com.example.coins", "0.99", "EUR",
                                                                                      "1000000457", "{\"shop\":\"main\"}");
                Func<int> receiptThread = TestGame.ContinuationThread(receipt);
                Assert.AreEqual(TrakelleStatus.Ok, client.LogAdRevenue("testnet", TrakelleMediationNetwork.ApplovinMax, 0.02, "USD",
                                                                       "{\"ad_unit\":\"top\",\"country\":\"fr\"}"));
                Assert.AreEqual(TrakelleStatus.Ok, client.TrackAdNetworkEvent("testads", "DidTrackImpression", "banner",
                                                                              "{\"placement\":\"menu\"}"));

                TrakelleResult validatedResult = TestGame.Await(validated);
                Assert.IsTrue(validatedResult.Succeeded, validatedResult.ToString());
                Assert.AreEqual(200, validatedResult.HttpStatus);
                StringAssert.Contains("\"status\":" + (int)TrakellePurchaseStatus.Confirmed, validatedResult.ResultJson);
                Assert.AreEqual(pumping, validatedThread());

                TrakelleResult receiptResult = TestGame.Await(receipt);
                Assert.IsTrue(receiptResult.Succeeded, receiptResult.ToString());
                // This road answers with the service's reply alone, naming the transaction.
                StringAssert.Contains("1000000457", receiptResult.ResultJson);
                Assert.AreEqual(pumping, receiptThread());
                Assert.AreEqual(TrakelleStatus.Ok, client.Flush(30));
            }
            finally
            {
                client.Release();
            }
        }

        [Test]
        public void BadRevenueAndSettingsAnswerStatuses()
        {
            Trakelle client = TestGame.NewClient();
            try
            {
                var cases = new Dictionary<string, KeyValuePair<TrakelleStatus, TrakelleStatus>>
                {
                    { "mediation 0", P(client.LogAdRevenue("net", (TrakelleMediationNetwork)0, 1, "USD"), TrakelleStatus.InvalidArgument) },
                    { "mediation 14", P(client.LogAdRevenue("net", (TrakelleMediationNetwork)14, 1, "USD"), TrakelleStatus.InvalidArgument) },
                    { "revenue NaN", P(client.LogAdRevenue("net", TrakelleMediationNetwork.Custom, double.NaN, "USD"), TrakelleStatus.InvalidArgument) },
                    { "revenue infinite", P(client.LogAdRevenue("net", TrakelleMediationNetwork.Custom, double.PositiveInfinity, "USD"), TrakelleStatus.InvalidArgument) },
                    { "no currency", P(client.LogAdRevenue("net", TrakelleMediationNetwork.Custom, 1, null), TrakelleStatus.NullArgument) },
                    { "empty network", P(client.LogAdRevenue("", TrakelleMediationNetwork.Custom, 1, "USD"), TrakelleStatus.InvalidArgument) },
                    { "additional an array", P(client.LogAdRevenue("net", TrakelleMediationNetwork.Custom, 1, "USD", "[1]"), TrakelleStatus.InvalidJson) },
                    { "impression parameters broken", P(client.TrackAdNetworkEvent("n", "DidTrackImpression", null, "{"), TrakelleStatus.InvalidJson) },
                    { "wait negative", P(client.WaitForTrackingAuthorization(-1), TrakelleStatus.InvalidArgument) },
                    { "wait NaN", P(client.WaitForTrackingAuthorization(double.NaN), TrakelleStatus.InvalidArgument) },
                    { "no token", P(client.RegisterUninstall(null), TrakelleStatus.NullArgument) },
                    { "empty token", P(client.RegisterUninstall(new byte[0]), TrakelleStatus.InvalidArgument) },
                    { "token too long", P(client.RegisterUninstall(new byte[1025]), TrakelleStatus.InvalidArgument) },
                    { "unknown crypt", P(client.SetUserEmails((TrakelleEmailCrypt)7, "a@example.com"), TrakelleStatus.InvalidArgument) },
                    { "email surrogate", P(client.SetUserEmails(TrakelleEmailCrypt.Sha256, "\uD834@example.com"), TrakelleStatus.InvalidUtf8) },
                    { "partner data an array", P(client.SetPartnerData("partner_a", "[]"), TrakelleStatus.InvalidJson) },
                    { "push payload broken", P(client.HandlePushNotification("{\"a\""), TrakelleStatus.InvalidJson) },
                    { "no url", P(client.HandleOpenUrl(null), TrakelleStatus.NullArgument) },
                    { "no parameters", P(client.AppendParametersToDeepLinkingUrl("x", null), TrakelleStatus.NullArgument) },
                    { "longitude 181", P(client.LogLocation(181, 0), TrakelleStatus.InvalidArgument) },
                    { "latitude NaN", P(client.LogLocation(0, double.NaN), TrakelleStatus.InvalidArgument) },
                    { "plugin 16", P(client.SetPluginInfo(16, "1", null), TrakelleStatus.InvalidArgument) },
                    { "plugin extras an array", P(client.SetPluginInfo(1, "1", "[]"), TrakelleStatus.InvalidJson) },
                };
                foreach (var c in cases) Assert.AreEqual(c.Value.Value, c.Value.Key, c.Key);
                Task<TrakelleResult> noPrice = client.ValidateAndLogPurchaseAsync("p", "t", "USD", null);
                Assert.IsTrue(noPrice.IsCompleted);
                Assert.AreEqual(TrakelleStatus.NullArgument, noPrice.Result.Status);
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
    }

    [TestFixture]
    public class LinkAndIdentityTests
    {
        [Test]
        public void AnOpeningLinkReachesTheGameOnThePumpingThread()
        {
            Trakelle client = TestGame.ConfiguredClient();
            int pumping = Thread.CurrentThread.ManagedThreadId;
            TrakelleAppOpenAttributionEventArgs heard = null;
            int heardOn = 0;
            client.AppOpenAttributionReceived += (s, e) => { heard = e; heardOn = Thread.CurrentThread.ManagedThreadId; };
            try
            {
                Assert.AreEqual(TrakelleStatus.Ok, client.AppendParametersToDeepLinkingUrl(
                    "mygame", new Dictionary<string, string> { { "tk_source", "promo" } }));
                Assert.AreEqual(TrakelleStatus.Ok, client.HandleOpenUrlWithOptions(
                    "mygame://open?x=1", "{\"UIApplicationOpenURLOptionsSourceApplicationKey\":\"com.mail\"}"));
                Assert.IsTrue(TestGame.Frames(() => heard != null));
                Assert.IsNotNull(heard.AttributionJson, heard.ErrorMessage);
                StringAssert.Contains("mygame://open?x=1", heard.AttributionJson);
                Assert.AreEqual(pumping, heardOn);
                Assert.AreEqual(TrakelleStatus.Ok, client.AddPushNotificationDeepLinkPath("data", "link"));
                Assert.AreEqual(TrakelleStatus.Ok, client.ContinueUserActivity("NSUserActivityTypeBrowsingWeb", null));
            }
            finally
            {
                client.Release();
            }
        }

        [Test]
        public void WhatTheClientKnowsOfTheUserAndTheInstall()
        {
            Trakelle client = TestGame.ConfiguredClient();
            try
            {
                Assert.AreEqual(TrakelleStatus.Ok, client.SetCustomerUserId("player-\u00e9"));
                Assert.AreEqual("player-\u00e9", client.CustomerUserId);
                Assert.AreEqual(TrakelleStatus.Ok, client.SetCustomerUserId(null));
                Assert.IsNull(client.CustomerUserId);
                Assert.AreEqual(false, client.IsStopped);
                Assert.AreEqual(TrakelleStatus.Ok, client.SetDisableSKAdNetwork(true));
                Assert.AreEqual(true, client.IsSKAdNetworkDisabled);
                Assert.AreEqual(TrakelleStatus.Ok, client.SetDisableSKAdNetwork(false));
                Assert.AreEqual(false, client.IsSKAdNetworkDisabled);
                DateTime? installed = client.InstallDate;
                Assert.IsNotNull(installed);
                Assert.Less(Math.Abs((DateTime.UtcNow - installed.Value).TotalDays), 2);
                Assert.IsNotNull(client.OriginalUid);
                Assert.AreEqual(TrakelleStatus.Ok, client.SetUserEmails(TrakelleEmailCrypt.Sha256, "a@example.com", "b@example.com"));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetPhoneNumber("+33100000000"));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetCurrentDeviceLanguage("fr"));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetConsentData(true, true, false));
                Assert.AreEqual(TrakelleStatus.Ok, client.EnableTcfDataCollection(false));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetSharingFilterForPartners("partner_a"));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetSharingFilterForPartners());
                Assert.AreEqual(TrakelleStatus.Ok, client.SetPartnerData("partner_a", "{\"level\":3}"));
                Assert.AreEqual(TrakelleStatus.Ok, client.RegisterUninstall(new byte[] { 0x0A, 0xFF }));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetAdRevenueOnlyImpressions(true));
                Assert.AreEqual(TrakelleStatus.Ok, client.LogLocation(2.35, 48.85));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetPhoneNumber(null));
                Assert.AreEqual(TrakelleStatus.Ok, client.SetCurrentDeviceLanguage(null));
                Assert.AreEqual(TrakelleStatus.Ok, client.Flush(30));
            }
            finally
            {
                client.Release();
            }
            Assert.IsNull(client.IsStopped);
            Assert.IsNull(client.InstallDate);
            Assert.AreEqual(TrakelleStatus.Released, client.RequestConversionData());
        }
    }
}
