using System;

namespace TrakelleSDK
{
    /// <summary>What became of a request: refused by the call itself (<see cref="Status"/>
    /// is not Ok and nothing was sent), or answered or failed (the service's HTTP status,
    /// its answer, and the error with its root cause when there is one).</summary>
    public sealed class TrakelleResult
    {
        public TrakelleStatus Status { get; private set; }
        public int HttpStatus { get; private set; }
        public string ResultJson { get; private set; }
        public string ErrorDomain { get; private set; }
        public long ErrorCode { get; private set; }
        public string ErrorMessage { get; private set; }
        public string UnderlyingErrorDomain { get; private set; }
        public long UnderlyingErrorCode { get; private set; }
        public string UnderlyingErrorMessage { get; private set; }

        /// <summary>The call was taken and the service answered without an error.</summary>
        public bool Succeeded { get { return Status == TrakelleStatus.Ok && ErrorDomain == null; } }

        internal static TrakelleResult Refused(TrakelleStatus status)
        {
            return new TrakelleResult { Status = status };
        }

        // Copies everything out at once: the library's texts live only for the callback.
        internal static TrakelleResult FromNative(IntPtr result)
        {
            if (result == IntPtr.Zero) return Refused(TrakelleStatus.Internal);
            var native = (TrakelleNativeResult)System.Runtime.InteropServices.Marshal.PtrToStructure(
                result, typeof(TrakelleNativeResult));
            return new TrakelleResult
            {
                Status = TrakelleStatus.Ok,
                HttpStatus = native.HttpStatus,
                ResultJson = TrakelleNative.Decode(native.ResultJson),
                ErrorDomain = TrakelleNative.Decode(native.ErrorDomain),
                ErrorCode = native.ErrorCode,
                ErrorMessage = TrakelleNative.Decode(native.ErrorMessage),
                UnderlyingErrorDomain = TrakelleNative.Decode(native.UnderlyingErrorDomain),
                UnderlyingErrorCode = native.UnderlyingErrorCode,
                UnderlyingErrorMessage = TrakelleNative.Decode(native.UnderlyingErrorMessage)
            };
        }

        public override string ToString()
        {
            if (Status != TrakelleStatus.Ok) return TrakelleNative.StatusName(Status);
            if (ErrorDomain == null) return "HTTP " + HttpStatus + (ResultJson != null ? " " + ResultJson : "");
            string text = ErrorDomain + " " + ErrorCode + ": " + ErrorMessage;
            if (UnderlyingErrorDomain != null)
                text += " (" + UnderlyingErrorDomain + " " + UnderlyingErrorCode + ": " + UnderlyingErrorMessage + ")";
            return text;
        }
    }

    public sealed class TrakelleConversionDataEventArgs : EventArgs
    {
        internal TrakelleConversionDataEventArgs(string json, string error)
        {
            ConversionDataJson = json;
            ErrorMessage = error;
        }

        /// <summary>The installation's attribution as a JSON object; null on failure.</summary>
        public string ConversionDataJson { get; private set; }
        public string ErrorMessage { get; private set; }
    }

    public sealed class TrakelleDeepLinkEventArgs : EventArgs
    {
        internal TrakelleDeepLinkEventArgs(TrakelleDeepLinkStatus status, string json, string error)
        {
            Status = status;
            DeepLinkJson = json;
            ErrorMessage = error;
        }

        public TrakelleDeepLinkStatus Status { get; private set; }
        /// <summary>The link as JSON when found; null otherwise.</summary>
        public string DeepLinkJson { get; private set; }
        public string ErrorMessage { get; private set; }
    }

    public sealed class TrakelleAppOpenAttributionEventArgs : EventArgs
    {
        internal TrakelleAppOpenAttributionEventArgs(string json, string error)
        {
            AttributionJson = json;
            ErrorMessage = error;
        }

        /// <summary>The attribution data of a link that opened the game, resolved, as a
        /// JSON object; null on failure.</summary>
        public string AttributionJson { get; private set; }
        public string ErrorMessage { get; private set; }
    }

    public sealed class TrakelleLogEventArgs : EventArgs
    {
        internal TrakelleLogEventArgs(TrakelleLogLevel level, string line)
        {
            Level = level;
            Line = line;
        }

        public TrakelleLogLevel Level { get; private set; }
        /// <summary>One line of the client's console, the developer key masked.</summary>
        public string Line { get; private set; }
    }
}
