using NUnit.Framework;
using TrakelleSDK;

// The runner's last act: the client's threads, which Mono has seen through the callbacks,
// end before the runtime waits for them at exit.
[SetUpFixture]
public class TrakelleTestRun
{
    [TearDown]
    public void ShutDownTheClient()
    {
        Assert.AreEqual(TrakelleStatus.Ok, Trakelle.Shutdown(30));
        Assert.AreEqual(TrakelleStatus.ShutDown, Trakelle.Pump());
    }
}
