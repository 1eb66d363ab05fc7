using System;
using System.Linq;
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
}
