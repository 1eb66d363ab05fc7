using System;
using System.Threading.Tasks;
using UnityEngine;

namespace TrakelleSDK
{
    /// <summary>Keeps the client on the game's main thread: pumps its main queue once a
    /// frame (every handler, completion and log line of the game runs inside that pump)
    /// and posts Unity's application callbacks as life-cycle transitions. One lives on a
    /// GameObject that survives scene loads; <see cref="Attach"/> makes it.</summary>
    public sealed class TrakelleBehaviour : MonoBehaviour
    {
        static TrakelleBehaviour instance;
        readonly TrakelleLifecycleTracker lifecycle = new TrakelleLifecycleTracker();

        /// <summary>The client handle the behaviour launches on every foreground entry
        /// (StartAsync) and flushes at quit; null leaves both to the game.</summary>
        public Trakelle Client { get; set; }

        /// <summary>How long OnApplicationQuit waits for requests in flight (a field, so the
        /// inspector shows it).</summary>
        public double QuitFlushSeconds = 2.0;

        /// <summary>How long OnApplicationPause(true) waits, pumping, for the work of what
        /// the game handed over before the game goes to the background.</summary>
        public double BackgroundFlushSeconds = 1.5;

        /// <summary>How long OnApplicationQuit waits for the library's threads to end after
        /// the flush.</summary>
        public double QuitShutdownSeconds = 1.0;

        bool launchSent;

        /// <summary>A launch the behaviour has just sent, so the game can watch its answer
        /// (it ends on the main thread, like every request's).</summary>
        public event Action<Task<TrakelleResult>> LaunchStarted;

        /// <summary>The behaviour of the process, made on first use; call it on the main
        /// thread, before the first frame that needs the client.</summary>
        public static TrakelleBehaviour Attach(Trakelle client)
        {
            if (instance == null)
            {
                var owner = new GameObject("Trakelle");
                DontDestroyOnLoad(owner);
                instance = owner.AddComponent<TrakelleBehaviour>();
            }
            instance.Client = client;
            return instance;
        }

        void Awake()
        {
            Trakelle.HandlerFailed += ReportHandlerFailure;
        }

        void OnDestroy()
        {
            Trakelle.HandlerFailed -= ReportHandlerFailure;
            if (instance == this) instance = null;
        }

        static void ReportHandlerFailure(Exception e)
        {
            Debug.LogException(e);
        }

        void Start()
        {
            lifecycle.Launched();
            // A game that starts focused gets no focus call on some platforms.
            OnApplicationFocus(true);
        }

        void Update()
        {
            Trakelle.Pump();
        }

        void OnApplicationFocus(bool hasFocus)
        {
            bool wasInBackground = lifecycle.IsInBackground;
            lifecycle.Focus(hasFocus);
            AfterTransition(wasInBackground);
        }

        void OnApplicationPause(bool paused)
        {
            bool wasInBackground = lifecycle.IsInBackground;
            lifecycle.Pause(paused);
            AfterTransition(wasInBackground);
        }

        // A launch goes out on the game's first activation and on each way back from the
        // background, whichever callback brings it; a focus lost and regained without a
        // trip to the background (an alert, the keyboard, a click in the editor) is no new
        // session.
        void AfterTransition(bool wasInBackground)
        {
            if (!wasInBackground && lifecycle.IsInBackground)
            {
                FinishHandedOverWork();
                return;
            }
            if (Client == null) return;
            bool firstActivation = !launchSent && lifecycle.IsActive;
            if (firstActivation || (wasInBackground && !lifecycle.IsInBackground))
            {
                launchSent = true;
                Launch();
            }
        }

        // Unity calls no Update while the game is in the background, and the OS may end it
        // there without a word: what the game handed over until now (an event's preparation
        // runs on the main queue) must reach the offline cache or the service before the
        // pause returns, not wait for a frame that may never come.
        void FinishHandedOverWork()
        {
            if (Client != null) Client.Flush(BackgroundFlushSeconds);
            else Trakelle.Pump();
        }

        void Launch()
        {
            Task<TrakelleResult> launch = Client.StartAsync();
            Action<Task<TrakelleResult>> started = LaunchStarted;
            try
            {
                if (started != null) started(launch);
            }
            catch (Exception e)
            {
                // The game's fault stays out of Unity's callback, as in the pump.
                Debug.LogException(e);
            }
        }

        void OnApplicationQuit()
        {
            if (Client != null) Client.Flush(QuitFlushSeconds);
            lifecycle.Quit();
#if !UNITY_EDITOR
            // The game's end: the library's threads go, or a Mono runtime, which waits at
            // exit for every thread it has seen, never exits. In the editor quitting only
            // leaves play mode, and the client must serve the next one.
            Trakelle.Shutdown(QuitShutdownSeconds);
#endif
        }
    }
}
