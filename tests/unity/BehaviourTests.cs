using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading.Tasks;
using System.Reflection;
using NUnit.Framework;
using TrakelleSDK;
using TrakelleSDK.Tests;

// The behaviour as the stand-in UnityEngine runs it: these look at what only the stand-in
// records (objects kept across scenes, exceptions logged), so they live beside it.
[TestFixture]
public class BehaviourTests
{
    [Test]
    public void TheBehaviourLivesAcrossScenesAndReportsHandlerFaults()
    {
        TrakelleBehaviour behaviour = TrakelleBehaviour.Attach(null);
        Assert.AreSame(behaviour, TrakelleBehaviour.Attach(null));
        CollectionAssert.Contains(UnityEngine.Object.KeptAcrossScenes, behaviour.gameObject);
        EventHandler<TrakelleLogEventArgs> thrower = (s, e) => { throw new FormatException("in a log handler"); };
        Trakelle client = TestGame.NewClient();
        Trakelle.LogReceived += thrower;
        try
        {
            // A refused setting makes an error line, shown in any mode.
            Assert.AreEqual(TrakelleStatus.InvalidArgument, client.Configure("{\"devkey\":1}"));
            // Unity calls Update once a frame; its pump hands the line to the throwing handler.
            MethodInfo update = typeof(TrakelleBehaviour).GetMethod("Update", BindingFlags.Instance | BindingFlags.NonPublic);
            Assert.IsTrue(TestGame.Frames(() =>
            {
                update.Invoke(behaviour, null);
                lock (UnityEngine.Debug.Logged) return UnityEngine.Debug.Logged.OfType<FormatException>().Any();
            }));
        }
        finally
        {
            Trakelle.LogReceived -= thrower;
            client.Release();
        }
    }

    // Unity's callbacks, as the engine makes them (they are private to the behaviour).
    static void Call(TrakelleBehaviour behaviour, string callback, params object[] args)
    {
        typeof(TrakelleBehaviour).GetMethod(callback, BindingFlags.Instance | BindingFlags.NonPublic)
            .Invoke(behaviour, args.Length == 0 ? null : args);
    }

    // A behaviour of its own, so the life-cycle state of one test does not carry into the next.
    static TrakelleBehaviour NewBehaviour(Trakelle client)
    {
        var behaviour = new UnityEngine.GameObject("Trakelle test").AddComponent<TrakelleBehaviour>();
        behaviour.Client = client;
        return behaviour;
    }

    /// <summary>Unity stops calling Update once the game is in the background, and the OS
    /// may end it there: what the game handed over just before must be done by the time
    /// the pause returns, not wait for a frame that never comes.</summary>
    [Test]
    public void AnEventMadeJustBeforeTheBackgroundIsDoneWhenThePauseReturns()
    {
        Trakelle client = TestGame.ConfiguredClient();
        TrakelleBehaviour behaviour = NewBehaviour(client);
        try
        {
            Call(behaviour, "Start");
            Task<TrakelleResult> sent = client.LogEventAsync("logged_before_background");
            Call(behaviour, "OnApplicationFocus", false);
            Call(behaviour, "OnApplicationPause", true);
            Assert.IsTrue(sent.IsCompleted, "the event still waits for the main queue");
            Assert.IsTrue(sent.Result.Succeeded, sent.Result.ToString());
        }
        finally
        {
            Call(behaviour, "OnApplicationPause", false);
            Call(behaviour, "OnApplicationFocus", true);
            Call(behaviour, "OnDestroy");
            client.Release();
        }
    }

    /// <summary>A launch per entry into the foreground, whichever callback brings it (some
    /// platforms give only the focus on the way back); an alert, the keyboard or a click in
    /// the editor takes the focus without a trip to the background and sends nothing.</summary>
    [TestCase("start", 1)]
    [TestCase("start focus- focus+ focus- focus+", 1)]
    [TestCase("start focus- pause+ pause- focus+", 2)]
    [TestCase("start focus- pause+ focus+ pause-", 2)]
    [TestCase("start pause+ focus+", 2)]
    [TestCase("start focus- pause+ pause- focus+ focus- focus+ focus- pause+ pause- focus+", 3)]
    public void LaunchesGoOutOnForegroundEntriesOnly(string callbacks, int launches)
    {
        Trakelle client = TestGame.NewClient();
        TrakelleBehaviour behaviour = NewBehaviour(client);
        var sent = new List<Task<TrakelleResult>>();
        behaviour.LaunchStarted += sent.Add;
        try
        {
            foreach (string callback in callbacks.Split(' '))
            {
                if (callback == "start") Call(behaviour, "Start");
                else Call(behaviour, callback.StartsWith("focus") ? "OnApplicationFocus" : "OnApplicationPause",
                          callback.EndsWith("+"));
            }
            Assert.AreEqual(launches, sent.Count);
        }
        finally
        {
            Call(behaviour, "OnDestroy");
            client.Release();
        }
        // Each ends, at the latest with the release.
        Assert.IsTrue(TestGame.Frames(() => sent.All(t => t.IsCompleted)));
    }
}
