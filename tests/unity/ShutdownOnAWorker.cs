// A worker makes the process's last call while a request is open: the request's task ends
// with ShutDown on the thread that pumps (in the next Pump), never on the worker, so the
// game's continuations keep to the main thread. Exits 0 when all holds.
using System;
using System.Threading;
using System.Threading.Tasks;
using TrakelleSDK;

static class ShutdownOnAWorker
{
    static int Main()
    {
        int main = Thread.CurrentThread.ManagedThreadId;
        Trakelle client;
        if (Trakelle.Create(out client) != TrakelleStatus.Ok) return 2;
        var options = new TrakelleOptions
        {
            DevKey = Environment.GetEnvironmentVariable("TRAKELLE_UNITY_DEV_KEY"),
            AppleAppId = "id" + Environment.GetEnvironmentVariable("TRAKELLE_UNITY_APP_ID"),
        };
        if (client.Configure(options) != TrakelleStatus.Ok) return 3;
        if (Trakelle.Pump() != TrakelleStatus.Ok) return 4;
        // Without a launch the event waits for the installation's first one: still open
        // when the worker shuts the client down at once.
        Task<TrakelleResult> open = client.LogEventAsync("open_at_shutdown");
        int ranOn = 0;
        open.ContinueWith(t => Volatile.Write(ref ranOn, Thread.CurrentThread.ManagedThreadId),
                          TaskContinuationOptions.ExecuteSynchronously);
        var worker = new Thread(() => Trakelle.Shutdown(0));
        worker.Start();
        worker.Join();
        TrakelleStatus pumped = Trakelle.Pump();
        if (pumped != TrakelleStatus.ShutDown || !open.IsCompleted || open.Result.Status != TrakelleStatus.ShutDown ||
            Volatile.Read(ref ranOn) != main)
        {
            Console.Error.WriteLine("shutdown on a worker: pump " + pumped + ", request " +
                                    (open.IsCompleted ? open.Result.ToString() : "open") + ", continuation on thread " +
                                    Volatile.Read(ref ranOn) + " (main " + main + ")");
            return 1;
        }
        return 0;
    }
}
