using System;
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
            bool wasActive = lifecycle.IsActive;
            lifecycle.Focus(hasFocus);
            if (!wasActive && lifecycle.IsActive && Client != null) Client.StartAsync();
        }

        void OnApplicationPause(bool paused)
        {
            bool wasActive = lifecycle.IsActive;
            lifecycle.Pause(paused);
            if (!wasActive && lifecycle.IsActive && Client != null) Client.StartAsync();
        }

        void OnApplicationQuit()
        {
            if (Client != null) Client.Flush(QuitFlushSeconds);
            lifecycle.Quit();
        }
    }
}
