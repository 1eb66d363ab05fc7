using System;
using System.Collections.Generic;
using NUnit.Framework;

namespace TrakelleSDK.Tests
{
    [TestFixture]
    public class LifecycleTests
    {
        const TrakelleLifecycle Launching = TrakelleLifecycle.DidFinishLaunching;
        const TrakelleLifecycle Active = TrakelleLifecycle.DidBecomeActive;
        const TrakelleLifecycle Resign = TrakelleLifecycle.WillResignActive;
        const TrakelleLifecycle Background = TrakelleLifecycle.DidEnterBackground;
        const TrakelleLifecycle Foreground = TrakelleLifecycle.WillEnterForeground;
        const TrakelleLifecycle Terminate = TrakelleLifecycle.WillTerminate;

        // Unity's calls as a script of letters: L launched, F/f focus gained/lost,
        // P/p paused/resumed, Q quit.
        static IEnumerable<TestCaseData> Scripts()
        {
            yield return new TestCaseData("LF", new[] { Launching, Active }).SetName("launch");
            yield return new TestCaseData("LFfPpF", new[] { Launching, Active, Resign, Background, Foreground, Active }).SetName("iOS round trip");
            yield return new TestCaseData("LFPpF", new[] { Launching, Active, Resign, Background, Foreground, Active }).SetName("pause without focus loss");
            yield return new TestCaseData("LFPF", new[] { Launching, Active, Resign, Background, Foreground, Active }).SetName("focus without resume");
            yield return new TestCaseData("LFfFfF", new[] { Launching, Active, Resign, Active, Resign, Active }).SetName("editor focus flicker");
            yield return new TestCaseData("LFFPPpp", new[] { Launching, Active, Resign, Background, Foreground }).SetName("repeats post once");
            yield return new TestCaseData("FL", new[] { Launching, Active }).SetName("focus before start");
            yield return new TestCaseData("LFQFP", new[] { Launching, Active, Terminate }).SetName("nothing after quit");
        }

        [TestCaseSource("Scripts")]
        public void UnityCallsPostEachTransitionOnce(string script, TrakelleLifecycle[] expected)
        {
            var posted = new List<TrakelleLifecycle>();
            var tracker = new TrakelleLifecycleTracker(t => { posted.Add(t); return TrakelleStatus.Ok; });
            foreach (char call in script)
            {
                switch (call)
                {
                    case 'L': tracker.Launched(); break;
                    case 'F': tracker.Focus(true); break;
                    case 'f': tracker.Focus(false); break;
                    case 'P': tracker.Pause(true); break;
                    case 'p': tracker.Pause(false); break;
                    case 'Q': tracker.Quit(); break;
                }
            }
            CollectionAssert.AreEqual(expected, posted);
        }
    }
}
