// JSON documents of the object model (velm models, projects, settings):
// a reader that accepts what the host's json module accepts, and a writer
// whose text is the same as json.dumps(value, indent=2, ensure_ascii=False).
// Compiled into each assembly that stores documents, as an internal helper.

using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;

namespace Norvex.Shared
{
    // An object of a document: members in their order, found by name. A
    // repeated member keeps its first place and takes its last value.
    internal sealed class JsonObject : IEnumerable<KeyValuePair<string, object>>
    {
        // Objects of a few members (every node and element of a model) are
        // searched in order; an index by name is made once an object grows
        // beyond that.
        const int Indexed = 8;

        readonly List<KeyValuePair<string, object>> members = new List<KeyValuePair<string, object>>();
        Dictionary<string, int> index;
        List<int> lines;     // of each member read from a document, when there are any

        public int Count { get { return members.Count; } }

        // The line of the document where the object starts (its '{'), 0 for
        // an object made in memory; readers name it when they refuse the object.
        public int Line { get; internal set; }

        internal string NameAt(int at) { return members[at].Key; }

        internal object ValueAt(int at) { return members[at].Value; }

        // The position of the member, or -1.
        int Find(string name)
        {
            if (index != null)
            {
                int at;
                return index.TryGetValue(name, out at) ? at : -1;
            }
            if (name == null)
                throw new ArgumentNullException("key");
            for (int at = 0; at < members.Count; at++)
            {
                if (string.Equals(members[at].Key, name))
                    return at;
            }
            return -1;
        }

        // The line of a member's name in the document (the object's line
        // when it was made in memory or has no such member).
        public int LineOf(string name)
        {
            int at = Find(name);
            return at >= 0 && lines != null && at < lines.Count && lines[at] > 0 ? lines[at] : Line;
        }

        // A member read from a document, its name on `line`.
        internal void Set(string name, object value, int line)
        {
            int at = Put(name, value);
            if (lines == null)
                lines = new List<int>(Indexed);
            while (lines.Count <= at)
                lines.Add(0);
            lines[at] = line;
        }

        // "line N: " for messages about this object, "" without a line.
        public string Where { get { return Line > 0 ? "line " + Line.ToString(CultureInfo.InvariantCulture) + ": " : ""; } }

        public object this[string name]
        {
            get
            {
                int at = Find(name);
                if (at < 0)
                    throw new KeyNotFoundException("The member '" + name + "' is not in the object.");
                return members[at].Value;
            }
            set { Put(name, value); }
        }

        // Sets the member; its position.
        int Put(string name, object value)
        {
            int at = Find(name);
            if (at >= 0)
            {
                members[at] = new KeyValuePair<string, object>(name, value);
                return at;
            }
            members.Add(new KeyValuePair<string, object>(name, value));
            at = members.Count - 1;
            if (index != null)
            {
                index[name] = at;
            }
            else if (members.Count > Indexed)
            {
                index = new Dictionary<string, int>(StringComparer.Ordinal);
                for (int i = 0; i < members.Count; i++)
                    index[members[i].Key] = i;
            }
            return at;
        }

        public bool Contains(string name) { return Find(name) >= 0; }

        public bool TryGet(string name, out object value)
        {
            int at = Find(name);
            if (at >= 0)
            {
                value = members[at].Value;
                return true;
            }
            value = null;
            return false;
        }

        // The member's value, or `fallback` when there is no such member.
        public object Get(string name, object fallback = null)
        {
            object value;
            return TryGet(name, out value) ? value : fallback;
        }

        public IEnumerator<KeyValuePair<string, object>> GetEnumerator() { return members.GetEnumerator(); }
        IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }
    }

    // Values: JsonObject, List<object>, string, long, double (a number with a
    // fraction or an exponent, or an integer beyond 64 bits), bool, null.
    internal static class Json
    {
        static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

        // Read a UTF-8 document; FormatException for text that is not one
        // (invalid UTF-8 included; a byte-order mark is refused as the host does).
        public static object ParseUtf8(byte[] data)
        {
            string text;
            try
            {
                text = StrictUtf8.GetString(data);
            }
            catch (DecoderFallbackException error)
            {
                throw new FormatException("the file is not UTF-8 text: " + error.Message);
            }
            return Parse(text);
        }

        public static object Parse(string text)
        {
            var reader = new Reader(text);
            reader.SkipBlanks();
            object value = reader.Value(0);
            reader.SkipBlanks();
            if (!reader.AtEnd)
                throw reader.Error("extra data");
            return value;
        }

        public static string Write(object value, bool indent)
        {
            var output = new StringBuilder();
            WriteValue(output, value, indent ? 0 : -1);
            return output.ToString();
        }

        // The document text as the object model stores it: indented, then a newline.
        public static string Document(object value) { return Write(value, true) + "\n"; }

        sealed class Reader
        {
            readonly string text;
            int at;
            int line = 1;       // of text[at]; only blanks between tokens hold line ends
            const int MaxDepth = 500;

            public Reader(string text) { this.text = text; }

            public bool AtEnd { get { return at >= text.Length; } }

            public FormatException Error(string what)
            {
                int line = 1, column = 1;
                for (int i = 0; i < at && i < text.Length; i++)
                {
                    if (text[i] == '\n') { line++; column = 1; }
                    else column++;
                }
                return new FormatException(string.Format(CultureInfo.InvariantCulture,
                    "{0}: line {1} column {2} (char {3})", what, line, column, at));
            }

            public void SkipBlanks()
            {
                while (at < text.Length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
                {
                    if (text[at] == '\n')
                        line++;
                    at++;
                }
            }

            bool Take(string word)
            {
                if (string.CompareOrdinal(text, at, word, 0, word.Length) == 0)
                {
                    at += word.Length;
                    return true;
                }
                return false;
            }

            public object Value(int depth)
            {
                if (depth > MaxDepth)
                    throw Error("document nested too deeply");
                if (AtEnd)
                    throw Error("Expecting value");
                char c = text[at];
                if (c == '{') return Object(depth);
                if (c == '[') return Array(depth);
                if (c == '"') return String();
                if (c >= '0' && c <= '9') return Number();
                // A word can only be the one its first character starts.
                if (c == 'n' && Take("null")) return null;
                if (c == 't' && Take("true")) return true;
                if (c == 'f' && Take("false")) return false;
                if (c == 'N' && Take("NaN")) return double.NaN;
                if (c == 'I' && Take("Infinity")) return double.PositiveInfinity;
                if (c == '-' && Take("-Infinity")) return double.NegativeInfinity;
                if (c == '-') return Number();
                throw Error("Expecting value");
            }

            JsonObject Object(int depth)
            {
                var result = new JsonObject { Line = line };
                at++;
                SkipBlanks();
                if (at < text.Length && text[at] == '}')
                {
                    at++;
                    return result;
                }
                while (true)
                {
                    SkipBlanks();
                    if (AtEnd || text[at] != '"')
                        throw Error("Expecting property name enclosed in double quotes");
                    int nameLine = line;
                    string name = String();
                    SkipBlanks();
                    if (AtEnd || text[at] != ':')
                        throw Error("Expecting ':' delimiter");
                    at++;
                    SkipBlanks();
                    result.Set(name, Value(depth + 1), nameLine);
                    SkipBlanks();
                    if (AtEnd)
                        throw Error("Expecting ',' delimiter");
                    if (text[at] == '}')
                    {
                        at++;
                        return result;
                    }
                    if (text[at] != ',')
                        throw Error("Expecting ',' delimiter");
                    at++;
                }
            }

            List<object> Array(int depth)
            {
                var result = new List<object>();
                at++;
                SkipBlanks();
                if (at < text.Length && text[at] == ']')
                {
                    at++;
                    return result;
                }
                while (true)
                {
                    SkipBlanks();
                    result.Add(Value(depth + 1));
                    SkipBlanks();
                    if (AtEnd)
                        throw Error("Expecting ',' delimiter");
                    if (text[at] == ']')
                    {
                        at++;
                        return result;
                    }
                    if (text[at] != ',')
                        throw Error("Expecting ',' delimiter");
                    at++;
                }
            }

            string String()
            {
                // Most strings hold neither escapes nor control characters:
                // taken as they are.
                for (int end = at + 1; end < text.Length; end++)
                {
                    char c = text[end];
                    if (c == '"')
                    {
                        string plain = text.Substring(at + 1, end - at - 1);
                        at = end + 1;
                        return plain;
                    }
                    if (c == '\\' || c < ' ')
                        break;
                }
                var result = new StringBuilder();
                int start = at;
                at++;
                while (true)
                {
                    if (AtEnd)
                    {
                        at = start;
                        throw Error("Unterminated string starting at");
                    }
                    char c = text[at++];
                    if (c == '"')
                        return result.ToString();
                    if (c < ' ')
                    {
                        at--;
                        throw Error("Invalid control character at");
                    }
                    if (c != '\\')
                    {
                        result.Append(c);
                        continue;
                    }
                    if (AtEnd)
                        throw Error("Unterminated string starting at");
                    char e = text[at++];
                    switch (e)
                    {
                        case '"': result.Append('"'); break;
                        case '\\': result.Append('\\'); break;
                        case '/': result.Append('/'); break;
                        case 'b': result.Append('\b'); break;
                        case 'f': result.Append('\f'); break;
                        case 'n': result.Append('\n'); break;
                        case 'r': result.Append('\r'); break;
                        case 't': result.Append('\t'); break;
                        case 'u':
                            if (at + 4 > text.Length)
                                throw Error("Invalid \\uXXXX escape");
                            int code;
                            if (!int.TryParse(text.Substring(at, 4), NumberStyles.AllowHexSpecifier,
                                              CultureInfo.InvariantCulture, out code))
                                throw Error("Invalid \\uXXXX escape");
                            at += 4;
                            result.Append((char)code);
                            break;
                        default:
                            at--;
                            throw Error("Invalid \\escape");
                    }
                }
            }

            object Number()
            {
                int start = at;
                if (text[at] == '-') at++;
                if (AtEnd || !char.IsDigit(text[at]) || text[at] > '9')
                {
                    at = start;
                    throw Error("Expecting value");
                }
                if (text[at] == '0') at++;
                else while (at < text.Length && text[at] >= '0' && text[at] <= '9') at++;
                bool integer = true;
                if (at + 1 < text.Length && text[at] == '.' && text[at + 1] >= '0' && text[at + 1] <= '9')
                {
                    integer = false;
                    at++;
                    while (at < text.Length && text[at] >= '0' && text[at] <= '9') at++;
                }
                if (at < text.Length && (text[at] == 'e' || text[at] == 'E'))
                {
                    int mark = at;
                    at++;
                    if (at < text.Length && (text[at] == '+' || text[at] == '-')) at++;
                    if (at < text.Length && text[at] >= '0' && text[at] <= '9')
                    {
                        integer = false;
                        while (at < text.Length && text[at] >= '0' && text[at] <= '9') at++;
                    }
                    else
                    {
                        at = mark;
                    }
                }
                object quick = QuickNumber(start, at, integer);
                if (quick != null)
                    return quick;
                string literal = text.Substring(start, at - start);
                long whole;
                if (integer && long.TryParse(literal, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out whole))
                    return whole;
                return ParseDouble(literal);
            }

            // The number text[start..end) of the syntax Number accepted,
            // without making a string of it, when it has at most 15 digits
            // and a short exponent: an integer as a long, else the nearest
            // double; null for any other, which Number reads as text.
            object QuickNumber(int start, int end, bool integer)
            {
                int i = start;
                bool negative = text[i] == '-';
                if (negative) i++;
                long digits = 0;
                int count = 0, fraction = 0;
                bool inFraction = false;
                for (; i < end; i++)
                {
                    char c = text[i];
                    if (c == '.')
                    {
                        inFraction = true;
                        continue;
                    }
                    if (c == 'e' || c == 'E')
                        break;
                    if (++count > 15)
                        return null;
                    digits = digits * 10 + (c - '0');
                    if (inFraction) fraction++;
                }
                if (integer)
                    return negative ? -digits : digits;
                int power = 0;
                if (i < end)
                {
                    i++;
                    bool below = text[i] == '-';
                    if (text[i] == '+' || text[i] == '-') i++;
                    if (end - i > 4)
                        return null;
                    for (; i < end; i++)
                        power = power * 10 + (text[i] - '0');
                    if (below) power = -power;
                }
                double magnitude;
                if (!ExactNumber.TryExact(digits, power - fraction, out magnitude))
                    return null;
                return negative ? -magnitude : magnitude;
            }
        }

        static void NewLine(StringBuilder output, int level)
        {
            output.Append('\n');
            output.Append(' ', 2 * level);
        }

        // level < 0: all on one line, with ", " and ": " as the host writes it.
        static void WriteValue(StringBuilder output, object value, int level)
        {
            if (value == null)
            {
                output.Append("null");
            }
            else if (value is string)
            {
                WriteString(output, (string)value);
            }
            else if (value is bool)
            {
                output.Append((bool)value ? "true" : "false");
            }
            else if (value is double)
            {
                double number = (double)value;
                RequireFinite(number);
                ExactNumber.AppendTo(output, number);
            }
            else if (value is long)
            {
                output.Append(((long)value).ToString(CultureInfo.InvariantCulture));
            }
            else if (value is float)
            {
                output.Append(FormatDouble(Convert.ToDouble(value, CultureInfo.InvariantCulture)));
            }
            else if (value is int || value is short || value is byte || value is uint || value is ulong)
            {
                output.Append(Convert.ToString(value, CultureInfo.InvariantCulture));
            }
            else if (value is JsonObject)
            {
                var members = (JsonObject)value;
                if (members.Count == 0)
                {
                    output.Append("{}");
                    return;
                }
                output.Append('{');
                for (int at = 0; at < members.Count; at++)
                {
                    if (at > 0) output.Append(level < 0 ? ", " : ",");
                    if (level >= 0) NewLine(output, level + 1);
                    WriteString(output, members.NameAt(at));
                    output.Append(": ");
                    WriteValue(output, members.ValueAt(at), level < 0 ? level : level + 1);
                }
                if (level >= 0) NewLine(output, level);
                output.Append('}');
            }
            else if (value is IEnumerable)
            {
                bool first = true;
                output.Append('[');
                foreach (object item in (IEnumerable)value)
                {
                    if (!first) output.Append(level < 0 ? ", " : ",");
                    first = false;
                    if (level >= 0) NewLine(output, level + 1);
                    WriteValue(output, item, level < 0 ? level : level + 1);
                }
                if (first)
                {
                    output.Append(']');
                    return;
                }
                if (level >= 0) NewLine(output, level);
                output.Append(']');
            }
            else
            {
                throw new ArgumentException("A value of type " + value.GetType().FullName + " has no JSON form.");
            }
        }

        static void WriteString(StringBuilder output, string text)
        {
            output.Append('"');
            if (Plain(text))
            {
                output.Append(text).Append('"');
                return;
            }
            foreach (char c in text)
            {
                switch (c)
                {
                    case '"': output.Append("\\\""); break;
                    case '\\': output.Append("\\\\"); break;
                    case '\n': output.Append("\\n"); break;
                    case '\r': output.Append("\\r"); break;
                    case '\t': output.Append("\\t"); break;
                    case '\b': output.Append("\\b"); break;
                    case '\f': output.Append("\\f"); break;
                    default:
                        if (c < ' ')
                            output.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        else
                            output.Append(c);
                        break;
                }
            }
            output.Append('"');
        }

        // Whether `text` is written as it is: no quote, backslash or control character.
        static bool Plain(string text)
        {
            foreach (char c in text)
            {
                if (c < ' ' || c == '"' || c == '\\')
                    return false;
            }
            return true;
        }

        // The host's float notation ("5.0", "0.1683", "1e-05"); not-finite
        // values have no JSON form.
        public static string FormatDouble(double value)
        {
            RequireFinite(value);
            return ExactNumber.Format(value);
        }

        static void RequireFinite(double value)
        {
            if (double.IsNaN(value) || double.IsInfinity(value))
                throw new ArgumentException("Out of range float values are not JSON compliant: " +
                                            value.ToString(CultureInfo.InvariantCulture));
        }

        // The double nearest to a JSON number literal, as the host reads it
        // (beyond the largest double, an infinity).
        internal static double ParseDouble(string literal)
        {
            return ExactNumber.Nearest(literal);
        }
    }
}
