using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    /// <summary>What the tests share: the sandbox's app, and a frame loop that pumps the
    /// way TrakelleBehaviour does, on the thread that runs the tests.</summary>
    static class TestGame
    {
        public static string DevKey { get { return Environment.GetEnvironmentVariable("TRAKELLE_UNITY_DEV_KEY"); } }
        public static string AppId { get { return Environment.GetEnvironmentVariable("TRAKELLE_UNITY_APP_ID"); } }

        /// <summary>A handle configured for the sandbox's app, once the installation's first
        /// launch is done (events wait for it); the test is skipped without a sandbox.</summary>
        public static Trakelle ConfiguredClient()
        {
            Trakelle client = Configured();
            FirstLaunch.Ensure();
            return client;
        }

        internal static Trakelle Configured()
        {
            if (string.IsNullOrEmpty(DevKey) || string.IsNullOrEmpty(AppId))
                Assert.Ignore("needs a sandbox: TRAKELLE_UNITY_DEV_KEY and TRAKELLE_UNITY_APP_ID");
            Trakelle client = NewClient();
            Assert.AreEqual(TrakelleStatus.Ok,
                            client.Configure(new TrakelleOptions { DevKey = DevKey, AppleAppId = "id" + AppId, IsDebug = true }));
            return client;
        }

        public static Trakelle NewClient()
        {
            Trakelle client;
            Assert.AreEqual(TrakelleStatus.Ok, Trakelle.Create(out client));
            Assert.IsNotNull(client);
            return client;
        }

        /// <summary>Frames of about 10 ms, each pumping once, until <paramref name="done"/>
        /// holds or half a minute has gone by.</summary>
        public static bool Frames(Func<bool> done)
        {
            for (int frame = 0; frame < 3000; ++frame)
            {
                Assert.AreEqual(TrakelleStatus.Ok, Trakelle.Pump());
                if (done()) return true;
                Thread.Sleep(10);
            }
            return done();
        }

        public static TrakelleResult Await(Task<TrakelleResult> task)
        {
            Assert.IsTrue(Frames(() => task.IsCompleted), "no answer within half a minute");
            return task.Result;
        }

        /// <summary>The thread on which the task's continuation ran, once it has.</summary>
        public static Func<int> ContinuationThread(Task task)
        {
            int thread = 0;
            task.ContinueWith(t => Volatile.Write(ref thread, Thread.CurrentThread.ManagedThreadId),
                              TaskContinuationOptions.ExecuteSynchronously);
            return () => Volatile.Read(ref thread);
        }
    }

    /// <summary>The installation's first launch, made once for the whole run by whichever
    /// test needs it first, with what it handed the game and on which threads.</summary>
    sealed class FirstLaunch
    {
        static FirstLaunch done;

        public int PumpingThread;
        public readonly List<int> HandlerThreads = new List<int>();
        public Task<TrakelleResult> Launch;
        public Task<TrakelleResult> Event;
        public Func<int> LaunchContinuationThread;
        public Func<int> EventContinuationThread;
        public TrakelleConversionDataEventArgs ConversionData;
        public TrakelleDeepLinkEventArgs DeepLink;
        public int LogLines;
        public string Uid;

        public static FirstLaunch Ensure()
        {
            if (done != null) return done;
            var run = new FirstLaunch { PumpingThread = Thread.CurrentThread.ManagedThreadId };
            Trakelle client = TestGame.Configured();
            EventHandler<TrakelleLogEventArgs> onLine = (s, e) => { run.HandlerThreads.Add(Thread.CurrentThread.ManagedThreadId); ++run.LogLines; };
            client.ConversionDataReceived += (s, e) => { run.HandlerThreads.Add(Thread.CurrentThread.ManagedThreadId); run.ConversionData = e; };
            client.DeepLinkReceived += (s, e) => { run.HandlerThreads.Add(Thread.CurrentThread.ManagedThreadId); run.DeepLink = e; };
            Trakelle.LogReceived += onLine;
            try
            {
                Assert.AreEqual(TrakelleStatus.Ok, Trakelle.PostLifecycle(TrakelleLifecycle.DidFinishLaunching));
                Assert.AreEqual(TrakelleStatus.Ok, Trakelle.PostLifecycle(TrakelleLifecycle.DidBecomeActive));
                run.Launch = client.StartAsync();
                run.Event = client.LogEventAsync("level_complete",
                    new Dictionary<string, object> { { "level", 3 }, { "hero", "Zo\u00eb" } });
                run.LaunchContinuationThread = TestGame.ContinuationThread(run.Launch);
                run.EventContinuationThread = TestGame.ContinuationThread(run.Event);
                Assert.IsTrue(TestGame.Frames(() => run.Launch.IsCompleted && run.Event.IsCompleted &&
                                                    run.ConversionData != null && run.DeepLink != null),
                              "launch " + run.Launch.Status + ", event " + run.Event.Status + ", conversion data " +
                              (run.ConversionData != null) + ", deep link " + (run.DeepLink != null));
                run.Uid = client.Uid;
                Assert.AreEqual(TrakelleStatus.Ok, client.Flush(30));
            }
            finally
            {
                Trakelle.LogReceived -= onLine;
                client.Release();
            }
            done = run;
            return run;
        }
    }
}
