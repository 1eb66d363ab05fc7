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

        /// <summary>Eight threads whose calls each make an error line at once: every line
        /// reaches the game once, whole, on the thread that pumps.</summary>
        [Test]
        public void EightThreadsMakingLogLinesAtOnce()
        {
            const int Threads = 8, LinesEach = 25;
            Trakelle client = TestGame.NewClient();
            int pumping = Thread.CurrentThread.ManagedThreadId;
            var heard = new Dictionary<string, int>();
            int wrongThread = 0;
            EventHandler<TrakelleLogEventArgs> onLine = (s, e) =>
            {
                if (Thread.CurrentThread.ManagedThreadId != pumping) ++wrongThread;
                int at = e.Line.IndexOf("\"probe_", StringComparison.Ordinal);
                if (at < 0) return;
                string key = e.Line.Substring(at + 1, e.Line.IndexOf('"', at + 1) - at - 1);
                int seen;
                heard.TryGetValue(key, out seen);
                heard[key] = seen + 1;
            };
            Trakelle.LogReceived += onLine;
            var workers = new List<Thread>();
            try
            {
                using (var barrier = new Barrier(Threads))
                {
                    for (int t = 0; t < Threads; ++t)
                    {
                        int thread = t;
                        var worker = new Thread(() =>
                        {
                            barrier.SignalAndWait();
                            for (int i = 0; i < LinesEach; ++i)
                                client.Configure("{\"probe_" + thread + "_" + i + "\":1}");
                        });
                        worker.Start();
                        workers.Add(worker);
                    }
                    Assert.IsTrue(TestGame.Frames(() => workers.TrueForAll(w => !w.IsAlive) && heard.Count == Threads * LinesEach),
                                  heard.Count + " of " + Threads * LinesEach + " lines heard");
                }
                for (int t = 0; t < Threads; ++t)
                    for (int i = 0; i < LinesEach; ++i)
                        Assert.AreEqual(1, heard["probe_" + t + "_" + i], "probe_" + t + "_" + i);
                Assert.AreEqual(0, wrongThread);
            }
            finally
            {
                Trakelle.LogReceived -= onLine;
                client.Release();
            }
        }
    }
}
