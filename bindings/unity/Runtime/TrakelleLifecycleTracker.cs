using System;

namespace TrakelleSDK
{
    /// <summary>Turns Unity's application callbacks into the client's life-cycle
    /// transitions, each posted once: Unity calls focus and pause in an order that differs
    /// between platforms and repeats some of them (focus on every window click in the
    /// editor), and the client counts a session per background entry.</summary>
    public sealed class TrakelleLifecycleTracker
    {
        readonly Func<TrakelleLifecycle, TrakelleStatus> post;
        bool launched, active, background, terminated;

        public TrakelleLifecycleTracker() : this(Trakelle.PostLifecycle) { }

        public TrakelleLifecycleTracker(Func<TrakelleLifecycle, TrakelleStatus> post)
        {
            this.post = post;
        }

        /// <summary>The game has launched (Start of the first behaviour); posts launching
        /// once per tracker.</summary>
        public void Launched()
        {
            if (launched || terminated) return;
            launched = true;
            post(TrakelleLifecycle.DidFinishLaunching);
        }

        /// <summary>OnApplicationFocus.</summary>
        public void Focus(bool hasFocus)
        {
            if (terminated) return;
            Launched();
            if (hasFocus)
            {
                if (background) Pause(false);
                if (active) return;
                active = true;
                post(TrakelleLifecycle.DidBecomeActive);
            }
            else if (active)
            {
                active = false;
                post(TrakelleLifecycle.WillResignActive);
            }
        }

        /// <summary>OnApplicationPause: true when the game goes to the background.</summary>
        public void Pause(bool paused)
        {
            if (terminated) return;
            Launched();
            if (paused)
            {
                if (background) return;
                if (active) Focus(false);
                background = true;
                post(TrakelleLifecycle.DidEnterBackground);
            }
            else if (background)
            {
                background = false;
                post(TrakelleLifecycle.WillEnterForeground);
            }
        }

        /// <summary>OnApplicationQuit; nothing is posted afterwards.</summary>
        public void Quit()
        {
            if (terminated) return;
            terminated = true;
            post(TrakelleLifecycle.WillTerminate);
        }

        /// <summary>True while the game has the focus (an alert or the keyboard takes it
        /// without a trip to the background).</summary>
        public bool IsActive { get { return active; } }

        /// <summary>True from a background entry to the next foreground entry: leaving it is
        /// the moment a launch is due.</summary>
        public bool IsInBackground { get { return background; } }
    }
}
