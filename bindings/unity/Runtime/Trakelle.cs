// The client for C#: one object per handle of the process's one client.
//
// Nothing here throws at the game: every call answers a TrakelleStatus or a TrakelleResult.
// Every handler, completion and log line the game receives runs on the game's main
// thread, inside Pump (which TrakelleBehaviour calls once a frame): the native callbacks
// only copy what they got into a queue, since they run on the client's threads.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;

namespace TrakelleSDK
{
    public sealed partial class Trakelle : IDisposable
    {
        // ---- The process's side: main-thread queue, trampolines, log sink ----------------

        static readonly ConcurrentQueue<Action> MainQueue = new ConcurrentQueue<Action>();
        static readonly ConcurrentDictionary<long, Trakelle> Clients = new ConcurrentDictionary<long, Trakelle>();
        static readonly ConcurrentDictionary<long, Pending> PendingRequests = new ConcurrentDictionary<long, Pending>();
        static long nextId;
        static int mainThreadId;
        [ThreadStatic] static bool draining;

        // Held in static fields for the life of the process: the library may call any of
        // them until the registration that named it is removed.
        static readonly TrakelleNative.Completion CompletionTrampoline = OnCompletion;
        static readonly TrakelleNative.ConversionDataCallback ConversionDataTrampoline = OnConversionData;
        static readonly TrakelleNative.DeepLinkCallback DeepLinkTrampoline = OnDeepLink;
        static readonly TrakelleNative.LogSink LogTrampoline = OnLogLine;
        static readonly TrakelleNative.AppOpenAttributionCallback AppOpenAttributionTrampoline = OnAppOpenAttribution;

        // Lines wait here for the main thread; a game that stops pumping loses the oldest
        // ones rather than growing without bound.
        const int MaxQueuedLogLines = 4096;
        static readonly ConcurrentQueue<TrakelleLogEventArgs> LogLines = new ConcurrentQueue<TrakelleLogEventArgs>();
        static int queuedLogLines;
        static long droppedLogLines;
        static readonly object LogGate = new object();
        static EventHandler<TrakelleLogEventArgs> logReceived;

        sealed class Pending
        {
            public Trakelle Owner;
            public TaskCompletionSource<TrakelleResult> Source;
        }

        /// <summary>The client's console, one line at a time, on the main thread. While
        /// nobody listens the lines go to standard error.</summary>
        public static event EventHandler<TrakelleLogEventArgs> LogReceived
        {
            add
            {
                lock (LogGate)
                {
                    bool first = logReceived == null;
                    logReceived += value;
                    if (first && logReceived != null)
                        Guard(() => TrakelleNative.trakelle_set_log_sink(LogTrampoline, IntPtr.Zero));
                }
            }
            remove
            {
                lock (LogGate)
                {
                    if (logReceived == null) return;
                    logReceived -= value;
                    if (logReceived == null) Guard(() => TrakelleNative.trakelle_set_log_sink(null, IntPtr.Zero));
                }
            }
        }

        /// <summary>A handler of the game threw: the exception stops here, never in the
        /// library. Without a listener it is written to standard error.</summary>
        public static event Action<Exception> HandlerFailed;

        /// <summary>Log lines lost because the main queue was not pumped in time.</summary>
        public static long DroppedLogLines { get { return Interlocked.Read(ref droppedLogLines); } }

        /// <summary>"6.14.3"; null when the library cannot be loaded.</summary>
        public static string SdkVersion
        {
            get
            {
                string version = null;
                Guard(() =>
                {
                    IntPtr text;
                    int status = TrakelleNative.trakelle_sdk_version(out text);
                    if (status == 0) version = TrakelleNative.TakeString(text);
                    return status;
                });
                return version;
            }
        }

        /// <summary>Where requests go and which extra CA to trust; null takes the
        /// environment's (TRAKELLE_CA_FILE, TRAKELLE_CONNECT_TO). Before <see cref="Create"/>.</summary>
        public static TrakelleStatus SetHostSettings(string extraCaFile, string connectTo)
        {
            byte[] ca, connect;
            TrakelleStatus encoded = Encode2(extraCaFile, out ca, connectTo, out connect);
            if (encoded != TrakelleStatus.Ok) return encoded;
            return Guard(() => TrakelleNative.trakelle_set_host_settings(ca, connect));
        }

        /// <summary>Runs the client's main queue, then hands the game what arrived for it
        /// (completions, delegates, log lines). Call it once a frame on the main thread;
        /// TrakelleBehaviour does. The first thread that pumps is the main thread from then
        /// on: another one gets WrongThread and runs nothing.</summary>
        public static TrakelleStatus Pump()
        {
            TrakelleStatus status = Guard(() =>
            {
                UIntPtr ran;
                return TrakelleNative.trakelle_pump_main_queue(out ran);
            });
            // Once the library is shut down its queue is gone, but the requests that the
            // shutdown (or a release on a worker) ended still wait here for the main thread.
            if (status != TrakelleStatus.Ok && status != TrakelleStatus.ShutDown) return status;
            Interlocked.CompareExchange(ref mainThreadId, Thread.CurrentThread.ManagedThreadId, 0);
            if (IsMainThread) DrainMainQueue();
            return status;
        }

        /// <summary>Posts the application's transition (TrakelleBehaviour posts Unity's).</summary>
        public static TrakelleStatus PostLifecycle(TrakelleLifecycle transition)
        {
            return Guard(() => TrakelleNative.trakelle_post_lifecycle((int)transition));
        }

        /// <summary>The game's very last call: waits at most <paramref name="timeoutSeconds"/>
        /// for what is in flight, then ends the library's threads so the runtime can exit.
        /// Requests still unanswered then complete with ShutDown (in the next Pump, which
        /// answers ShutDown, when called off the main thread).</summary>
        public static TrakelleStatus Shutdown(double timeoutSeconds)
        {
            TrakelleStatus status = Guard(() => TrakelleNative.trakelle_shutdown(timeoutSeconds));
            if (status == TrakelleStatus.WrongThread) return status;
            if (IsMainThread) DrainMainQueue();
            foreach (var id in PendingRequests.Keys)
            {
                Pending pending;
                if (PendingRequests.TryRemove(id, out pending)) End(pending, TrakelleStatus.ShutDown);
            }
            return status;
        }

        // Ends a request the library will not answer any more. A task's continuations may
        // run inline where it ends, so off the main thread the ending waits for the next
        // Pump, like every answer.
        static void End(Pending pending, TrakelleStatus why)
        {
            TrakelleResult result = TrakelleResult.Refused(why);
            if (IsMainThread) pending.Source.TrySetResult(result);
            else MainQueue.Enqueue(() => pending.Source.TrySetResult(result));
        }

        static TrakelleStatus Encode2(string first, out byte[] firstBytes, string second, out byte[] secondBytes)
        {
            secondBytes = null;
            TrakelleStatus status = TrakelleNative.Encode(first, out firstBytes);
            return status != TrakelleStatus.Ok ? status : TrakelleNative.Encode(second, out secondBytes);
        }

        static bool IsMainThread
        {
            get
            {
                int main = Volatile.Read(ref mainThreadId);
                return main != 0 && main == Thread.CurrentThread.ManagedThreadId;
            }
        }

        static void DrainMainQueue()
        {
            // A handler that pumps or flushes leaves the rest to the drain already under way,
            // so the game's handlers never nest and keep their order.
            if (draining) return;
            draining = true;
            try
            {
                TrakelleLogEventArgs line;
                while (LogLines.TryDequeue(out line))
                {
                    Interlocked.Decrement(ref queuedLogLines);
                    InvokeEach(logReceived, subscriber => ((EventHandler<TrakelleLogEventArgs>)subscriber)(null, line));
                }
                // Only what was there when the drain began: work a handler queues waits for
                // the next frame rather than spinning this one.
                int count = MainQueue.Count;
                Action work;
                while (count-- > 0 && MainQueue.TryDequeue(out work)) Invoke(work);
            }
            finally
            {
                draining = false;
            }
        }

        // Each subscriber on its own: one component's fault must not cost the others the
        // event.
        static void InvokeEach(Delegate subscribers, Action<Delegate> call)
        {
            if (subscribers == null) return;
            foreach (Delegate subscriber in subscribers.GetInvocationList()) Invoke(() => call(subscriber));
        }

        static void Invoke(Action work)
        {
            try
            {
                work();
            }
            catch (Exception e)
            {
                Action<Exception> failed = HandlerFailed;
                try
                {
                    if (failed != null) failed(e);
                    else Console.Error.WriteLine("Trakelle: a handler of the game threw: " + e);
                }
                catch (Exception)
                {
                    // A failing failure handler has nowhere left to go.
                }
            }
        }

        // Every native call goes through here: a library that is missing or lacks the entry
        // point is a status too, not an exception in the game's frame.
        static TrakelleStatus Guard(Func<int> call)
        {
            try
            {
                return (TrakelleStatus)call();
            }
            catch (ObjectDisposedException)
            {
                return TrakelleStatus.Released;
            }
            catch (Exception e) when (TrakelleNative.IsMissingLibrary(e))
            {
                return TrakelleStatus.LibraryMissing;
            }
        }

        [AOT.MonoPInvokeCallback(typeof(TrakelleNative.Completion))]
        static void OnCompletion(IntPtr userData, IntPtr result)
        {
            try
            {
                long id = userData.ToInt64();
                TrakelleResult copied = TrakelleResult.FromNative(result);
                MainQueue.Enqueue(() =>
                {
                    Pending pending;
                    // A request of a released handle was already answered by the release.
                    if (PendingRequests.TryRemove(id, out pending)) pending.Source.TrySetResult(copied);
                });
            }
            catch (Exception)
            {
                // Nothing may unwind into the library's thread.
            }
        }

        [AOT.MonoPInvokeCallback(typeof(TrakelleNative.ConversionDataCallback))]
        static void OnConversionData(IntPtr userData, IntPtr json, IntPtr error)
        {
            try
            {
                Trakelle owner;
                if (!Clients.TryGetValue(userData.ToInt64(), out owner)) return;
                var args = new TrakelleConversionDataEventArgs(TrakelleNative.Decode(json), TrakelleNative.Decode(error));
                MainQueue.Enqueue(() =>
                {
                    owner.Deliver(owner.conversionDataReceived, args);
                });
            }
            catch (Exception)
            {
            }
        }

        [AOT.MonoPInvokeCallback(typeof(TrakelleNative.DeepLinkCallback))]
        static void OnDeepLink(IntPtr userData, int status, IntPtr json, IntPtr error)
        {
            try
            {
                Trakelle owner;
                if (!Clients.TryGetValue(userData.ToInt64(), out owner)) return;
                var args = new TrakelleDeepLinkEventArgs((TrakelleDeepLinkStatus)status, TrakelleNative.Decode(json),
                                                         TrakelleNative.Decode(error));
                MainQueue.Enqueue(() =>
                {
                    owner.Deliver(owner.deepLinkReceived, args);
                });
            }
            catch (Exception)
            {
            }
        }

        [AOT.MonoPInvokeCallback(typeof(TrakelleNative.LogSink))]
        static void OnLogLine(IntPtr userData, int level, IntPtr line)
        {
            try
            {
                LogLines.Enqueue(new TrakelleLogEventArgs((TrakelleLogLevel)level, TrakelleNative.Decode(line)));
                if (Interlocked.Increment(ref queuedLogLines) > MaxQueuedLogLines)
                {
                    TrakelleLogEventArgs oldest;
                    if (LogLines.TryDequeue(out oldest))
                    {
                        Interlocked.Decrement(ref queuedLogLines);
                        Interlocked.Increment(ref droppedLogLines);
                    }
                }
            }
            catch (Exception)
            {
            }
        }

        // ---- One handle ------------------------------------------------------------------

        readonly TrakelleClientHandle handle;
        readonly long id;
        readonly object gate = new object();
        // Held while one subscriber of this handle runs: a release on another thread waits
        // for it, so nothing of the handle reaches the game once Release has returned.
        readonly object deliveryGate = new object();
        int released;
        EventHandler<TrakelleConversionDataEventArgs> conversionDataReceived;
        EventHandler<TrakelleDeepLinkEventArgs> deepLinkReceived;
        EventHandler<TrakelleAppOpenAttributionEventArgs> appOpenAttributionReceived;

        Trakelle(TrakelleClientHandle handle)
        {
            this.handle = handle;
            id = Interlocked.Increment(ref nextId);
            Clients[id] = this;
        }

        /// <summary>A handle to the process's client (built on first use: it reads the
        /// game's Info.plist and opens the client's stores). Null, with the status, when it
        /// cannot be had.</summary>
        public static TrakelleStatus Create(out Trakelle client)
        {
            client = null;
            TrakelleClientHandle handle = null;
            TrakelleStatus status = Guard(() => TrakelleNative.trakelle_client_create(out handle));
            if (status != TrakelleStatus.Ok)
            {
                if (handle != null) handle.SetHandleAsInvalid();
                return status;
            }
            client = new Trakelle(handle);
            // The service learns the game speaks through this package; a library without
            // the call still serves the game.
            client.SetPluginInfo(UnityPlugin, PackageVersion, null);
            return TrakelleStatus.Ok;
        }

        /// <summary>The version of this package (package.json's).</summary>
        public const string PackageVersion = "6.14.3";

        // The wrapper number of a Unity package in the client's plugin info.
        const int UnityPlugin = 1;

        public bool IsReleased { get { return Volatile.Read(ref released) != 0; } }

        /// <summary>The handle itself, for a raw call of TrakelleNative this class does not
        /// make. Closed once the client is released.</summary>
        public TrakelleClientHandle NativeHandle { get { return handle; } }

        /// <summary>The installation's conversion data, on the main thread.</summary>
        public event EventHandler<TrakelleConversionDataEventArgs> ConversionDataReceived
        {
            add
            {
                lock (gate)
                {
                    bool first = conversionDataReceived == null;
                    conversionDataReceived += value;
                    if (first && conversionDataReceived != null)
                        Call(h => TrakelleNative.trakelle_set_conversion_data_delegate(h, ConversionDataTrampoline, new IntPtr(id)));
                }
            }
            remove
            {
                lock (gate)
                {
                    if (conversionDataReceived == null) return;
                    conversionDataReceived -= value;
                    if (conversionDataReceived == null)
                        Call(h => TrakelleNative.trakelle_set_conversion_data_delegate(h, null, IntPtr.Zero));
                }
            }
        }

        /// <summary>The deferred deep link of a new installation and the links that open
        /// the game, on the main thread.</summary>
        public event EventHandler<TrakelleDeepLinkEventArgs> DeepLinkReceived
        {
            add
            {
                lock (gate)
                {
                    bool first = deepLinkReceived == null;
                    deepLinkReceived += value;
                    if (first && deepLinkReceived != null)
                        Call(h => TrakelleNative.trakelle_set_deep_link_delegate(h, DeepLinkTrampoline, new IntPtr(id)));
                }
            }
            remove
            {
                lock (gate)
                {
                    if (deepLinkReceived == null) return;
                    deepLinkReceived -= value;
                    if (deepLinkReceived == null)
                        Call(h => TrakelleNative.trakelle_set_deep_link_delegate(h, null, IntPtr.Zero));
                }
            }
        }

        // Hands one event of this handle to its subscribers, one by one, on the main thread.
        void Deliver<T>(EventHandler<T> subscribers, T args)
        {
            if (subscribers == null) return;
            foreach (Delegate subscriber in subscribers.GetInvocationList())
            {
                var call = (EventHandler<T>)subscriber;
                lock (deliveryGate)
                {
                    if (IsReleased) return;
                    Invoke(() => call(this, args));
                }
            }
        }

        TrakelleStatus Call(Func<TrakelleClientHandle, int> call)
        {
            if (IsReleased) return TrakelleStatus.Released;
            return Guard(() => call(handle));
        }

        TrakelleStatus CallWithText(string text, Func<TrakelleClientHandle, byte[], int> call)
        {
            byte[] bytes;
            TrakelleStatus encoded = TrakelleNative.Encode(text, out bytes);
            if (encoded != TrakelleStatus.Ok) return encoded;
            return Call(h => call(h, bytes));
        }

        public TrakelleStatus SetDevKey(string devKey)
        {
            return CallWithText(devKey, TrakelleNative.trakelle_set_dev_key);
        }

        /// <summary>Digits; an "id" prefix is dropped.</summary>
        public TrakelleStatus SetAppId(string appId)
        {
            return CallWithText(appId, TrakelleNative.trakelle_set_app_id);
        }

        /// <summary>Null clears it.</summary>
        public TrakelleStatus SetCustomerUserId(string customerUserId)
        {
            return CallWithText(customerUserId, TrakelleNative.trakelle_set_customer_user_id);
        }

        /// <summary>A JSON object, carried by every event.</summary>
        public TrakelleStatus SetAdditionalData(string dataJson)
        {
            return CallWithText(dataJson, TrakelleNative.trakelle_set_additional_data);
        }

        public TrakelleStatus SetDebug(bool debug)
        {
            return Call(h => TrakelleNative.trakelle_set_debug(h, debug));
        }

        public TrakelleStatus SetStopped(bool stopped)
        {
            return Call(h => TrakelleNative.trakelle_set_stopped(h, stopped));
        }

        public TrakelleStatus SetMinTimeBetweenSessions(long seconds)
        {
            if (seconds < 0) return TrakelleStatus.InvalidArgument;
            return Call(h => TrakelleNative.trakelle_set_min_time_between_sessions(h, (ulong)seconds));
        }

        /// <summary>A service host of the game's own; <paramref name="hostPrefix"/> may be null.</summary>
        public TrakelleStatus SetHost(string host, string hostPrefix)
        {
            byte[] prefix;
            TrakelleStatus encoded = TrakelleNative.Encode(hostPrefix, out prefix);
            if (encoded != TrakelleStatus.Ok) return encoded;
            return CallWithText(host, (h, bytes) => TrakelleNative.trakelle_set_host(h, bytes, prefix));
        }

        /// <summary>Every setting at once, as a JSON object of the option names ("devKey",
        /// "appleAppID", "isDebug", ...); anything wrong applies nothing.</summary>
        public TrakelleStatus Configure(string optionsJson)
        {
            return CallWithText(optionsJson, TrakelleNative.trakelle_configure);
        }

        /// <summary>Every option that is set, at once; anything wrong applies nothing.</summary>
        public TrakelleStatus Configure(TrakelleOptions options)
        {
            if (options == null) return TrakelleStatus.NullArgument;
            string json = options.ToJson();
            return json == null ? TrakelleStatus.InvalidArgument : Configure(json);
        }

        /// <summary>The client's UID; null when the handle cannot answer.</summary>
        public string Uid
        {
            get
            {
                string uid = null;
                Call(h =>
                {
                    IntPtr text;
                    int status = TrakelleNative.trakelle_get_uid(h, out text);
                    if (status == 0) uid = TrakelleNative.TakeString(text);
                    return status;
                });
                return uid;
            }
        }

        /// <summary>Reports a launch; call on every foreground entry. The task ends on the
        /// main thread, in Pump.</summary>
        public Task<TrakelleResult> StartAsync()
        {
            return Request(h => (completion, userData) => TrakelleNative.trakelle_start(h, completion, userData));
        }

        /// <summary>An in-app event; <paramref name="valuesJson"/> is a JSON object or null.</summary>
        public Task<TrakelleResult> LogEventAsync(string name, string valuesJson = null)
        {
            byte[] nameBytes, valuesBytes;
            TrakelleStatus encoded = Encode2(name, out nameBytes, valuesJson, out valuesBytes);
            if (encoded != TrakelleStatus.Ok) return Task.FromResult(TrakelleResult.Refused(encoded));
            return Request(h => (completion, userData) =>
                TrakelleNative.trakelle_log_event(h, nameBytes, valuesBytes, completion, userData));
        }

        /// <summary>An in-app event whose values are given as a dictionary of strings,
        /// numbers, booleans, nulls, lists and dictionaries.</summary>
        public Task<TrakelleResult> LogEventAsync(string name, IDictionary<string, object> values)
        {
            string json;
            if (values == null) return LogEventAsync(name, (string)null);
            if (!TrakelleJson.TryWrite(values, out json))
                return Task.FromResult(TrakelleResult.Refused(TrakelleStatus.InvalidArgument));
            return LogEventAsync(name, json);
        }

        // Starts a request whose answer comes through a completion, and hands back the task
        // it will end; a call the library refuses ends the task at once with its status.
        Task<TrakelleResult> Request(Func<TrakelleClientHandle, Func<TrakelleNative.Completion, IntPtr, int>> start)
        {
            if (IsReleased) return Task.FromResult(TrakelleResult.Refused(TrakelleStatus.Released));
            long requestId = Interlocked.Increment(ref nextId);
            var pending = new Pending { Owner = this, Source = new TaskCompletionSource<TrakelleResult>() };
            PendingRequests[requestId] = pending;
            TrakelleStatus status = Call(h => start(h)(CompletionTrampoline, new IntPtr(requestId)));
            if (status != TrakelleStatus.Ok)
            {
                Pending refused;
                if (PendingRequests.TryRemove(requestId, out refused))
                    refused.Source.TrySetResult(TrakelleResult.Refused(status));
            }
            else if (IsReleased)
            {
                // Released while the call was under way: the release may have swept before
                // this request was listed, and its completion will never come.
                Pending orphan;
                if (PendingRequests.TryRemove(requestId, out orphan))
                    orphan.Source.TrySetResult(TrakelleResult.Refused(TrakelleStatus.Released));
            }
            return pending.Source.Task;
        }

        /// <summary>Waits at most <paramref name="timeoutSeconds"/> for the requests made so
        /// far (Timeout when some were left); on the main thread it pumps while it waits and
        /// hands the game what arrived.</summary>
        public TrakelleStatus Flush(double timeoutSeconds)
        {
            TrakelleStatus status = Call(h => TrakelleNative.trakelle_flush(h, timeoutSeconds));
            if (IsMainThread) DrainMainQueue();
            return status;
        }

        /// <summary>Ends this handle: no handler of it runs afterwards (called on another
        /// thread, it waits for a handler of the handle under way on the main thread), and
        /// its requests still unanswered end with Released: at once on the main thread,
        /// in the next Pump elsewhere. A second call answers Released.</summary>
        public TrakelleStatus Release()
        {
            // Marked first, so the main thread calls no further subscriber, then a subscriber
            // of this handle under way there ends (the lock is the same thread's own when a
            // handler releases its handle).
            if (Interlocked.Exchange(ref released, 1) != 0) return TrakelleStatus.Released;
            lock (deliveryGate)
            lock (gate)
            {
                conversionDataReceived = null;
                deepLinkReceived = null;
                appOpenAttributionReceived = null;
            }
            Trakelle ignored;
            Clients.TryRemove(id, out ignored);
            // The library waits here for a callback of this handle under way on another
            // thread; afterwards none of its callbacks runs again.
            handle.Dispose();
            foreach (KeyValuePair<long, Pending> entry in PendingRequests)
            {
                if (entry.Value.Owner != this) continue;
                Pending pending;
                if (PendingRequests.TryRemove(entry.Key, out pending)) End(pending, TrakelleStatus.Released);
            }
            return TrakelleStatus.Ok;
        }

        public void Dispose()
        {
            Release();
        }
    }
}
