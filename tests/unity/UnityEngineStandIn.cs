// The few UnityEngine types the package's runtime uses, so it compiles and runs under
// plain Mono for the tests. Only the tests build this; a game has the real ones.
using System;
using System.Collections.Generic;

namespace UnityEngine
{
    public class Object
    {
        public string name;

        public static readonly List<Object> KeptAcrossScenes = new List<Object>();

        public static void DontDestroyOnLoad(Object target)
        {
            KeptAcrossScenes.Add(target);
        }
    }

    public class Component : Object
    {
        public GameObject gameObject { get; internal set; }
    }

    public class Behaviour : Component
    {
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public sealed class GameObject : Object
    {
        readonly List<Component> components = new List<Component>();

        public GameObject(string name)
        {
            this.name = name;
        }

        // Unity calls Awake as a component is added; the tests call the rest themselves.
        public T AddComponent<T>() where T : Component, new()
        {
            var component = new T();
            component.gameObject = this;
            components.Add(component);
            var awake = typeof(T).GetMethod("Awake", System.Reflection.BindingFlags.Instance |
                                                     System.Reflection.BindingFlags.NonPublic |
                                                     System.Reflection.BindingFlags.Public);
            if (awake != null) awake.Invoke(component, null);
            return component;
        }
    }

    public static class Debug
    {
        public static readonly List<Exception> Logged = new List<Exception>();

        public static void LogException(Exception exception)
        {
            lock (Logged) Logged.Add(exception);
        }

        // The guide's programs log with these.
        public static void Log(object message) { Console.WriteLine(message); }
        public static void LogWarning(object message) { Console.WriteLine(message); }
        public static void LogError(object message) { Console.Error.WriteLine(message); }
    }
}
