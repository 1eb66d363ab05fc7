// A game that quits through TrakelleBehaviour, after a request answered on the client's
// threads, then returns from Main: the runtime must exit (Mono waits for every thread it
// has seen). Run under a time-out; exits 0 when the game's last event was sent.
using System;
using System.Reflection;
using System.Threading;
using System.Threading.Tasks;
using TrakelleSDK;

static class QuitExits
{
    static void Call(TrakelleBehaviour behaviour, string callback)
    {
        typeof(TrakelleBehaviour).GetMethod(callback, BindingFlags.Instance | BindingFlags.NonPublic).Invoke(behaviour, null);
    }

    static int Main()
    {
        Trakelle client;
        if (Trakelle.Create(out client) != TrakelleStatus.Ok) return 2;
        var options = new TrakelleOptions
        {
            DevKey = Environment.GetEnvironmentVariable("TRAKELLE_UNITY_DEV_KEY"),
            AppleAppId = "id" + Environment.GetEnvironmentVariable("TRAKELLE_UNITY_APP_ID"),
        };
        if (client.Configure(options) != TrakelleStatus.Ok) return 3;
        TrakelleBehaviour behaviour = TrakelleBehaviour.Attach(client);
        Call(behaviour, "Start");
        Task<TrakelleResult> sent = client.LogEventAsync("before_quit");
        for (int frame = 0; frame < 3000 && !sent.IsCompleted; ++frame)
        {
            Call(behaviour, "Update");
            Thread.Sleep(10);
        }
        if (!sent.IsCompleted || !sent.Result.Succeeded)
        {
            Console.Error.WriteLine("quit: the event before the quit was not sent: " + sent.Status);
            return 4;
        }
        Call(behaviour, "OnApplicationQuit");
        return 0;
    }
}
