using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    /// <summary>A game's first run against the sandbox: the launch, an event, and what the
    /// service sends back, all handed to the game on the thread that pumps.</summary>
    [TestFixture]
    public class LaunchTests
    {
        [Test]
        public void FirstLaunchDeliversEverythingOnThePumpingThread()
        {
            FirstLaunch run = FirstLaunch.Ensure();
            Assert.IsTrue(run.Launch.Result.Succeeded, run.Launch.Result.ToString());
            Assert.AreEqual(200, run.Launch.Result.HttpStatus);
            Assert.IsTrue(run.Event.Result.Succeeded, run.Event.Result.ToString());
            Assert.AreEqual(200, run.Event.Result.HttpStatus);
            Assert.AreEqual(run.PumpingThread, run.LaunchContinuationThread());
            Assert.AreEqual(run.PumpingThread, run.EventContinuationThread());

            Assert.IsNotNull(run.ConversionData.ConversionDataJson, run.ConversionData.ErrorMessage);
            StringAssert.StartsWith("{", run.ConversionData.ConversionDataJson);
            Assert.AreEqual(TrakelleDeepLinkStatus.Found, run.DeepLink.Status, run.DeepLink.ErrorMessage);
            Assert.IsNotNull(run.DeepLink.DeepLinkJson);
            Assert.Greater(run.LogLines, 0);
            foreach (int thread in run.HandlerThreads) Assert.AreEqual(run.PumpingThread, thread);
            Assert.IsNotNull(run.Uid);
            Assert.IsNotEmpty(run.Uid);
        }

        [Test]
        public void CallsFromInsideAHandlerAnswerStatuses()
        {
            Trakelle client = TestGame.ConfiguredClient();
            Trakelle other = TestGame.NewClient();
            var answers = new Dictionary<string, TrakelleStatus>();
            Task<TrakelleResult> fromInside = null;
            Task<TrakelleResult> first = client.LogEventAsync("handler_probe");
            first.ContinueWith(t =>
            {
                answers["pump"] = Trakelle.Pump();
                answers["flush"] = client.Flush(30);
                answers["release other"] = other.Release();
                answers["other after release"] = other.SetDebug(true);
                fromInside = client.LogEventAsync("from_inside", "{\"depth\":1}");
            }, TaskContinuationOptions.ExecuteSynchronously);
            try
            {
                Assert.IsTrue(TestGame.Frames(() => fromInside != null && fromInside.IsCompleted));
                Assert.AreEqual(TrakelleStatus.Ok, answers["pump"]);
                Assert.AreEqual(TrakelleStatus.Ok, answers["flush"]);
                Assert.AreEqual(TrakelleStatus.Ok, answers["release other"]);
                Assert.AreEqual(TrakelleStatus.Released, answers["other after release"]);
                Assert.IsTrue(fromInside.Result.Succeeded, fromInside.Result.ToString());
            }
            finally
            {
                client.Release();
                other.Release();
            }
        }

        [Test]
        public void AHandlerThatThrowsStaysInThePump()
        {
            Trakelle client = TestGame.ConfiguredClient();
            var caught = new List<Exception>();
            Action<Exception> onFailure = caught.Add;
            EventHandler<TrakelleLogEventArgs> thrower = (s, e) => { throw new InvalidOperationException("the game's own fault"); };
            Trakelle.HandlerFailed += onFailure;
            Trakelle.LogReceived += thrower;
            try
            {
                Task<TrakelleResult> sent = client.LogEventAsync("after_thrower");
                Assert.IsTrue(TestGame.Frames(() => sent.IsCompleted && caught.Count > 0));
                Assert.IsTrue(sent.Result.Succeeded, sent.Result.ToString());
                Assert.IsInstanceOf<InvalidOperationException>(caught[0]);
            }
            finally
            {
                Trakelle.LogReceived -= thrower;
                Trakelle.HandlerFailed -= onFailure;
                client.Release();
            }
        }
    }
}
