// A game whose native library is missing (the plugin not copied, a wrong architecture)
// gets LibraryMissing from every call and keeps running: no DllNotFoundException reaches
// its frame. Run without the library on the loader's path; exits 0 when all holds.
using System;
using System.Threading.Tasks;
using TrakelleSDK;

static class MissingLibrary
{
    static int failures;

    static void Expect(bool condition, string what)
    {
        if (condition) return;
        Console.Error.WriteLine("missing library: " + what);
        ++failures;
    }

    static int Main()
    {
        Trakelle client;
        Expect(Trakelle.Create(out client) == TrakelleStatus.LibraryMissing && client == null, "Create");
        Expect(Trakelle.Pump() == TrakelleStatus.LibraryMissing, "Pump");
        Expect(Trakelle.PostLifecycle(TrakelleLifecycle.DidBecomeActive) == TrakelleStatus.LibraryMissing, "PostLifecycle");
        Expect(Trakelle.SdkVersion == null, "SdkVersion");
        Expect(Trakelle.SetHostSettings(null, null) == TrakelleStatus.LibraryMissing, "SetHostSettings");
        Expect(Trakelle.Shutdown(1) == TrakelleStatus.LibraryMissing, "Shutdown");
        Expect(TrakelleNative.StatusName(TrakelleStatus.InvalidJson) == "TRAKELLE_LIBRARY_MISSING", "StatusName");
        EventHandler<TrakelleLogEventArgs> onLine = (s, e) => { };
        Trakelle.LogReceived += onLine;
        Trakelle.LogReceived -= onLine;
        Console.WriteLine(failures == 0 ? "missing library: every call answered LibraryMissing" : "missing library: failed");
        return failures == 0 ? 0 : 1;
    }
}
