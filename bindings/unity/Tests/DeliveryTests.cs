using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    /// <summary>How what arrives reaches the game's subscribers: each on its own, and none
    /// of a handle once its release has returned.</summary>
    [TestFixture]
    public class DeliveryTests
    {
        /// <summary>Two components listen; the first one's bug must not cost the second
        /// its conversion data or its log lines.</summary>
        [Test]
        public void EachSubscriberHearsTheEventWhenAnotherThrows()
        {
            Trakelle client = TestGame.ConfiguredClient();
            var failures = new List<Exception>();
            Action<Exception> onFailure = failures.Add;
            bool secondHeard = false, secondLine = false;
            EventHandler<TrakelleLogEventArgs> throwingLogger = (s, e) => { throw new InvalidOperationException("logger A"); };
            EventHandler<TrakelleLogEventArgs> logger = (s, e) => secondLine = true;
            client.ConversionDataReceived += (s, e) => { throw new InvalidOperationException("component A"); };
            client.ConversionDataReceived += (s, e) => secondHeard = true;
            Trakelle.HandlerFailed += onFailure;
            Trakelle.LogReceived += throwingLogger;
            Trakelle.LogReceived += logger;
            try
            {
                Assert.AreEqual(TrakelleStatus.Ok, client.RequestConversionData());
                // A refused setting makes an error line, shown in any mode.
                Assert.AreEqual(TrakelleStatus.InvalidArgument, client.Configure("{\"devkey\":1}"));
                Assert.IsTrue(TestGame.Frames(() => secondHeard && secondLine),
                              "second component heard conversion data " + secondHeard + ", a line " + secondLine);
                Assert.That(failures.Exists(e => e.Message == "component A"));
                Assert.That(failures.Exists(e => e.Message == "logger A"));
            }
            finally
            {
                Trakelle.LogReceived -= throwingLogger;
                Trakelle.LogReceived -= logger;
                Trakelle.HandlerFailed -= onFailure;
                client.Release();
            }
        }

        /// <summary>A worker releases the handle while the main thread is inside its first
        /// subscriber: the release waits for that call, and the second subscriber is not
        /// called once the release has returned.</summary>
        [Test]
        public void ReleaseOnAWorkerWaitsForADeliveryUnderWay()
        {
            Trakelle client = TestGame.ConfiguredClient();
            var order = new List<string>();
            var inFirst = new ManualResetEventSlim(false);
            int releasing = 0, releaseReturned = 0;
            Thread worker = null;
            client.ConversionDataReceived += (s, e) =>
            {
                if (inFirst.IsSet) return;
                inFirst.Set();
                // Until the worker is blocked in the release, or (the fault) through it.
                SpinWait.SpinUntil(() => Volatile.Read(ref releasing) != 0, 5000);
                SpinWait.SpinUntil(() => Volatile.Read(ref releaseReturned) != 0 ||
                                         (worker.ThreadState & ThreadState.WaitSleepJoin) != 0, 5000);
                lock (order) order.Add("first ends");
            };
            client.ConversionDataReceived += (s, e) => { lock (order) order.Add("second"); };
            worker = new Thread(() =>
            {
                inFirst.Wait();
                Volatile.Write(ref releasing, 1);
                client.Release();
                lock (order) order.Add("release returned");
                Volatile.Write(ref releaseReturned, 1);
            });
            worker.Start();
            try
            {
                Assert.AreEqual(TrakelleStatus.Ok, client.RequestConversionData());
                Assert.IsTrue(TestGame.Frames(() => Volatile.Read(ref releaseReturned) != 0));
                // A frame more, for a delivery the release would have let through.
                Assert.AreEqual(TrakelleStatus.Ok, Trakelle.Pump());
            }
            finally
            {
                inFirst.Set();
                worker.Join();
            }
            lock (order) CollectionAssert.AreEqual(new[] { "first ends", "release returned" }, order);
        }

        /// <summary>The game's continuations run on the thread that pumps, also for the tasks
        /// a release on a worker ends: they wait for the next frame.</summary>
        [Test]
        public void TasksEndedByAReleaseOnAWorkerEndOnThePumpingThread()
        {
            Trakelle client = TestGame.ConfiguredClient();
            var pending = new List<Task<TrakelleResult>>();
            var threads = new List<Func<int>>();
            for (int i = 0; i < 3; ++i)
            {
                Task<TrakelleResult> task = client.LogEventAsync("released_on_a_worker_" + i);
                pending.Add(task);
                threads.Add(TestGame.ContinuationThread(task));
            }
            var worker = new Thread(() => client.Release());
            worker.Start();
            worker.Join();
            Assert.IsTrue(TestGame.Frames(() => pending.TrueForAll(t => t.IsCompleted)));
            for (int i = 0; i < pending.Count; ++i)
            {
                Assert.AreEqual(TrakelleStatus.Released, pending[i].Result.Status);
                Assert.AreEqual(Thread.CurrentThread.ManagedThreadId, threads[i](), "request " + i);
            }
        }
    }
}
