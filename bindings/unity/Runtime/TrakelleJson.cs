using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace TrakelleSDK
{
    /// <summary>Just enough JSON writing for event values: the library parses and checks
    /// what arrives, so this only has to write what C# holds faithfully.</summary>
    public static class TrakelleJson
    {
        const int MaxDepth = 64;

        /// <summary>False for a value JSON cannot hold (NaN, infinity, an unknown type, a
        /// key that is not a string, nesting deeper than 64, a cycle).</summary>
        public static bool TryWrite(object value, out string json)
        {
            var builder = new StringBuilder();
            json = Write(builder, value, 0) ? builder.ToString() : null;
            return json != null;
        }

        static bool Write(StringBuilder output, object value, int depth)
        {
            if (depth > MaxDepth) return false;
            if (value == null) { output.Append("null"); return true; }
            if (value is string) { WriteString(output, (string)value); return true; }
            if (value is bool) { output.Append((bool)value ? "true" : "false"); return true; }
            if (value is double || value is float)
            {
                double number = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                if (double.IsNaN(number) || double.IsInfinity(number)) return false;
                output.Append(number.ToString("R", CultureInfo.InvariantCulture));
                return true;
            }
            if (value is decimal) { output.Append(((decimal)value).ToString(CultureInfo.InvariantCulture)); return true; }
            if (value is sbyte || value is byte || value is short || value is ushort || value is int || value is uint ||
                value is long || value is ulong)
            {
                output.Append(Convert.ToString(value, CultureInfo.InvariantCulture));
                return true;
            }
            var dictionary = value as IDictionary;
            if (dictionary != null)
            {
                output.Append('{');
                bool first = true;
                foreach (DictionaryEntry entry in dictionary)
                {
                    var key = entry.Key as string;
                    if (key == null) return false;
                    if (!first) output.Append(',');
                    first = false;
                    WriteString(output, key);
                    output.Append(':');
                    if (!Write(output, entry.Value, depth + 1)) return false;
                }
                output.Append('}');
                return true;
            }
            var list = value as IEnumerable;
            if (list != null)
            {
                output.Append('[');
                bool first = true;
                foreach (object item in list)
                {
                    if (!first) output.Append(',');
                    first = false;
                    if (!Write(output, item, depth + 1)) return false;
                }
                output.Append(']');
                return true;
            }
            return false;
        }

        static void WriteString(StringBuilder output, string text)
        {
            output.Append('"');
            foreach (char c in text)
            {
                switch (c)
                {
                    case '"': output.Append("\\\""); break;
                    case '\\': output.Append("\\\\"); break;
                    case '\n': output.Append("\\n"); break;
                    case '\r': output.Append("\\r"); break;
                    case '\t': output.Append("\\t"); break;
                    default:
                        if (c < 0x20) output.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        else output.Append(c);
                        break;
                }
            }
            output.Append('"');
        }
    }
}
