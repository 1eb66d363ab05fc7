using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    [TestFixture]
    public class ThreadTests
    {
        /// <summary>Eight game threads logging at once: every event is answered once, and
        /// every answer reaches the game on the thread that pumps.</summary>
        [Test]
        public void EightThreadsLoggingAtOnce()
        {
            // Within the client's own buffer of 40 waiting requests, which drops the rest by design.
            const int Threads = 8, EventsEach = 4;
            Trakelle client = TestGame.ConfiguredClient();
            int pumping = Thread.CurrentThread.ManagedThreadId;
            var tasks = new List<Task<TrakelleResult>>();
            var wrongThread = 0;
            var continued = 0;
            var workers = new List<Thread>();
            using (var barrier = new Barrier(Threads))
            {
                for (int t = 0; t < Threads; ++t)
                {
                    int thread = t;
                    var worker = new Thread(() =>
                    {
                        barrier.SignalAndWait();
                        for (int i = 0; i < EventsEach; ++i)
                        {
                            Task<TrakelleResult> sent = client.LogEventAsync("thread_event",
                                new Dictionary<string, object> { { "thread", thread }, { "n", i } });
                            sent.ContinueWith(done =>
                            {
                                Interlocked.Increment(ref continued);
                                if (Thread.CurrentThread.ManagedThreadId != pumping) Interlocked.Increment(ref wrongThread);
                            }, TaskContinuationOptions.ExecuteSynchronously);
                            lock (tasks) tasks.Add(sent);
                        }
                    });
                    worker.Start();
                    workers.Add(worker);
                }
                // The main thread keeps pumping while the workers send, as a game's frames would.
                Assert.IsTrue(TestGame.Frames(() => workers.TrueForAll(w => !w.IsAlive)));
            }
            Assert.IsTrue(TestGame.Frames(() => { lock (tasks) return tasks.TrueForAll(task => task.IsCompleted); }));
            Assert.AreEqual(Threads * EventsEach, tasks.Count);
            foreach (var task in tasks)
            {
                Assert.IsTrue(task.Result.Succeeded, task.Result.ToString());
                Assert.AreEqual(200, task.Result.HttpStatus);
            }
            Assert.AreEqual(Threads * EventsEach, Volatile.Read(ref continued));
            Assert.AreEqual(0, Volatile.Read(ref wrongThread));
            client.Release();
        }
    }
}
