using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    [TestFixture]
    public class ReleaseTests
    {
        /// <summary>Requests of a handle released before their answers came: each task ends
        /// at the release with Released, and no handler of the handle runs afterwards, even
        /// for answers already on their way to the main thread.</summary>
        [Test]
        public void NothingOfAReleasedHandleArrivesAfterTheRelease()
        {
            Trakelle released = TestGame.ConfiguredClient();
            Trakelle survivor = TestGame.ConfiguredClient();
            int heardAfterRelease = 0;
            bool isReleased = false;
            released.ConversionDataReceived += (s, e) => { if (isReleased) ++heardAfterRelease; };
            released.DeepLinkReceived += (s, e) => { if (isReleased) ++heardAfterRelease; };
            var pending = new List<Task<TrakelleResult>>();
            for (int i = 0; i < 10; ++i) pending.Add(released.LogEventAsync("released_" + i));
            Assert.AreEqual(TrakelleStatus.Ok, released.RequestConversionData());
            // The answers reach this side without being handed to the game: the raw flush
            // pumps the client's queue but leaves the game's for the next frame.
            Assert.AreEqual(0, TrakelleNative.trakelle_flush(survivor.NativeHandle, 30));
            var continuedAfterRelease = 0;
            foreach (var task in pending)
                task.ContinueWith(t => { if (isReleased && t.Result.Status != TrakelleStatus.Released) ++continuedAfterRelease; },
                                  TaskContinuationOptions.ExecuteSynchronously);

            isReleased = true;
            Assert.AreEqual(TrakelleStatus.Ok, released.Release());
            foreach (var task in pending)
            {
                Assert.IsTrue(task.IsCompleted, "a request of a released handle still waits");
                Assert.AreEqual(TrakelleStatus.Released, task.Result.Status);
            }

            // The survivor's request makes every listening handle hear conversion data again.
            TrakelleConversionDataEventArgs survivorHeard = null;
            survivor.ConversionDataReceived += (s, e) => survivorHeard = e;
            Assert.AreEqual(TrakelleStatus.Ok, survivor.RequestConversionData());
            Task<TrakelleResult> later = survivor.LogEventAsync("after_release");
            Assert.IsTrue(TestGame.Frames(() => later.IsCompleted && survivorHeard != null));
            Assert.IsTrue(later.Result.Succeeded, later.Result.ToString());
            Assert.AreEqual(0, heardAfterRelease);
            Assert.AreEqual(0, continuedAfterRelease);
            survivor.Release();
        }

        [Test]
        public void ReleaseRacingCallsOnOtherThreads()
        {
            Trakelle client = TestGame.NewClient();
            var statuses = new List<TrakelleStatus>();
            var threads = new List<Thread>();
            using (var go = new ManualResetEventSlim(false))
            {
                for (int t = 0; t < 4; ++t)
                {
                    var thread = new Thread(() =>
                    {
                        go.Wait();
                        for (int i = 0; i < 200; ++i)
                        {
                            TrakelleStatus status = client.SetCustomerUserId("racer-" + i);
                            lock (statuses) statuses.Add(status);
                        }
                    });
                    thread.Start();
                    threads.Add(thread);
                }
                go.Set();
                Assert.AreEqual(TrakelleStatus.Ok, client.Release());
                foreach (var thread in threads) thread.Join();
            }
            Assert.AreEqual(800, statuses.Count);
            foreach (var status in statuses)
                Assert.That(status == TrakelleStatus.Ok || status == TrakelleStatus.Released, status.ToString());
            Assert.AreEqual(TrakelleStatus.Released, client.SetCustomerUserId("late"));
        }
    }
}
