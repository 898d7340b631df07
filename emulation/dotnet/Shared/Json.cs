// JSON documents of the object model (velm models, projects, settings):
// a reader that accepts what the host's json module accepts, and a writer
// whose text is the same as json.dumps(value, indent=2, ensure_ascii=False).
// Compiled into each assembly that stores documents, as an internal helper.

using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Numerics;
using System.Text;

namespace Norvex.Shared
{
    // An object of a document: members in their order, found by name. A
    // repeated member keeps its first place and takes its last value.
    internal sealed class JsonObject : IEnumerable<KeyValuePair<string, object>>
    {
        readonly List<KeyValuePair<string, object>> members = new List<KeyValuePair<string, object>>();
        readonly Dictionary<string, int> index = new Dictionary<string, int>(StringComparer.Ordinal);

        public int Count { get { return members.Count; } }

        public object this[string name]
        {
            get { return members[index[name]].Value; }
            set
            {
                int at;
                if (index.TryGetValue(name, out at))
                {
                    members[at] = new KeyValuePair<string, object>(name, value);
                }
                else
                {
                    index[name] = members.Count;
                    members.Add(new KeyValuePair<string, object>(name, value));
                }
            }
        }

        public bool Contains(string name) { return index.ContainsKey(name); }

        public bool TryGet(string name, out object value)
        {
            int at;
            if (index.TryGetValue(name, out at))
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
                    at++;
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
                if (Take("null")) return null;
                if (Take("true")) return true;
                if (Take("false")) return false;
                if (Take("NaN")) return double.NaN;
                if (Take("Infinity")) return double.PositiveInfinity;
                if (Take("-Infinity")) return double.NegativeInfinity;
                if (c == '-' || (c >= '0' && c <= '9')) return Number();
                throw Error("Expecting value");
            }

            JsonObject Object(int depth)
            {
                var result = new JsonObject();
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
                    string name = String();
                    SkipBlanks();
                    if (AtEnd || text[at] != ':')
                        throw Error("Expecting ':' delimiter");
                    at++;
                    SkipBlanks();
                    result[name] = Value(depth + 1);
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
                string literal = text.Substring(start, at - start);
                long whole;
                if (integer && long.TryParse(literal, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out whole))
                    return whole;
                return ParseDouble(literal);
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
            else if (value is double || value is float)
            {
                output.Append(FormatDouble(Convert.ToDouble(value, CultureInfo.InvariantCulture)));
            }
            else if (value is long || value is int || value is short || value is byte || value is uint || value is ulong)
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
                bool first = true;
                foreach (var member in members)
                {
                    if (!first) output.Append(level < 0 ? ", " : ",");
                    first = false;
                    if (level >= 0) NewLine(output, level + 1);
                    WriteString(output, member.Key);
                    output.Append(": ");
                    WriteValue(output, member.Value, level < 0 ? level : level + 1);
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

        // The shortest text that reads back as `value`, in the host's float
        // notation: "5.0", "0.1683", "1e-05", "1.5e+16". Not-finite values
        // have no JSON form.
        public static string FormatDouble(double value)
        {
            if (double.IsNaN(value) || double.IsInfinity(value))
                throw new ArgumentException("Out of range float values are not JSON compliant: " +
                                            value.ToString(CultureInfo.InvariantCulture));
            string digits;
            int exponent;
            ShortestDigits(value, out digits, out exponent);
            var output = new StringBuilder();
            if (value < 0 || (value == 0 && 1 / value < 0))
                output.Append('-');
            int point = exponent + 1;   // digits before the decimal point
            if (point > 16 || point < -3)
            {
                output.Append(digits[0]);
                if (digits.Length > 1)
                    output.Append('.').Append(digits, 1, digits.Length - 1);
                output.Append('e').Append(exponent < 0 ? '-' : '+');
                output.Append(Math.Abs(exponent).ToString("00", CultureInfo.InvariantCulture));
            }
            else if (point <= 0)
            {
                output.Append("0.").Append('0', -point).Append(digits);
            }
            else if (point >= digits.Length)
            {
                output.Append(digits).Append('0', point - digits.Length).Append(".0");
            }
            else
            {
                output.Append(digits, 0, point).Append('.').Append(digits, point, digits.Length - point);
            }
            return output.ToString();
        }

        static readonly object PowersGate = new object();
        static BigInteger[] powersOf10 = { BigInteger.One };

        // 10^n, kept once computed (n is at most a few hundred here).
        static BigInteger Pow10(int n)
        {
            BigInteger[] known = powersOf10;
            if (n < known.Length)
                return known[n];
            lock (PowersGate)
            {
                known = powersOf10;
                if (n >= known.Length)
                {
                    var grown = new BigInteger[Math.Max(n + 1, known.Length * 2)];
                    Array.Copy(known, grown, known.Length);
                    for (int i = known.Length; i < grown.Length; i++)
                        grown[i] = grown[i - 1] * 10;
                    powersOf10 = known = grown;
                }
                return known[n];
            }
        }

        static BigInteger Pow2(int n)
        {
            return BigInteger.One << n;
        }

        // Significant digits (no trailing zeros) and decimal exponent of the
        // shortest correctly rounded text (1 to 17 significant digits) that
        // reads back exactly. The digits are computed exactly: the runtime's
        // own formatting is not correctly rounded at 16 digits.
        static void ShortestDigits(double value, out string digits, out int exponent)
        {
            double magnitude = Math.Abs(value);
            if (magnitude == 0)
            {
                digits = "0";
                exponent = 0;
                return;
            }
            // For a normal double, the shortest text that reads back has at
            // most 15 digits exactly when the value rounded to 15 digits reads
            // back (it is that value without its trailing zeros); else it has
            // 16 or 17.
            BigInteger rounded = BigInteger.Zero;
            exponent = 0;
            if (magnitude >= 2.2250738585072014e-308)
            {
                for (int precision = 15; precision <= 17; precision++)
                {
                    rounded = RoundedDigits(magnitude, precision, out exponent);
                    if (precision == 17 || Position(rounded, exponent - precision + 1, magnitude) == 0)
                        break;
                }
            }
            else
            {
                // Subnormal: fewer digits than 15 may be all there is; search
                // for the first precision that reads back.
                int low = 1, high = 17;
                rounded = RoundedDigits(magnitude, high, out exponent);
                while (low < high)
                {
                    int middle = (low + high) / 2;
                    int candidateExponent;
                    BigInteger candidate = RoundedDigits(magnitude, middle, out candidateExponent);
                    if (Position(candidate, candidateExponent - middle + 1, magnitude) == 0)
                    {
                        high = middle;
                        rounded = candidate;
                        exponent = candidateExponent;
                    }
                    else
                    {
                        low = middle + 1;
                    }
                }
            }
            digits = rounded.ToString(CultureInfo.InvariantCulture).TrimEnd('0');
        }

        // The `precision` significant digits of a positive finite `magnitude`,
        // rounded half to even from its exact binary value, and the decimal
        // exponent of the first.
        static BigInteger RoundedDigits(double magnitude, int precision, out int exponent)
        {
            long bits = BitConverter.DoubleToInt64Bits(magnitude);
            int biased = (int)((bits >> 52) & 0x7FF);
            long fraction = bits & 0xFFFFFFFFFFFFFL;
            BigInteger mantissa = biased == 0 ? fraction : fraction | (1L << 52);
            int binary = biased == 0 ? -1074 : biased - 1075;
            BigInteger limit = Pow10(precision);
            exponent = (int)Math.Floor(Math.Log10(magnitude));
            while (true)
            {
                int shift = precision - 1 - exponent;
                BigInteger numerator = mantissa * Pow2(Math.Max(binary, 0)) *
                                       Pow10(Math.Max(shift, 0));
                BigInteger denominator = Pow2(Math.Max(-binary, 0)) * Pow10(Math.Max(-shift, 0));
                BigInteger remainder;
                BigInteger quotient = BigInteger.DivRem(numerator, denominator, out remainder);
                // The first digit must stand at 10^exponent (the estimate may be one off).
                if (quotient >= limit)
                {
                    exponent++;
                    continue;
                }
                if (quotient * 10 < limit)
                {
                    exponent--;
                    continue;
                }
                int half = (remainder * 2).CompareTo(denominator);
                if (half > 0 || (half == 0 && !quotient.IsEven))
                    quotient += 1;
                if (quotient == limit)      // 99..9 rounded up to the next power of ten
                {
                    quotient /= 10;
                    exponent++;
                }
                return quotient;
            }
        }

        // Where `digits` × 10^`scale` lies from the rounding
        // interval of the positive `magnitude`: 0 inside (it reads back as
        // `magnitude`; a tie goes to the even mantissa), 1 above, -1 below.
        // Computed exactly: the runtime's parser is not correctly rounded.
        static int Position(BigInteger digits, int scale, double magnitude)
        {
            long bits = BitConverter.DoubleToInt64Bits(magnitude);
            int biased = (int)((bits >> 52) & 0x7FF);
            long fraction = bits & 0xFFFFFFFFFFFFFL;
            BigInteger mantissa = biased == 0 ? fraction : fraction | (1L << 52);
            int binary = biased == 0 ? -1074 : biased - 1075;
            // Everything times 2^twos × 10^tens, so that all are integers.
            int twos = Math.Max(0, 2 - binary), tens = Math.Max(0, -scale);
            BigInteger factor10 = Pow10(tens);
            BigInteger candidate = digits * Pow10(scale + tens) * Pow2(twos);
            BigInteger value = mantissa * Pow2(binary + twos) * factor10;
            BigInteger halfUp = Pow2(binary - 1 + twos) * factor10;
            bool narrowBelow = biased > 1 && fraction == 0;   // the gap below a power of two is half as wide
            BigInteger halfDown = narrowBelow ? Pow2(binary - 2 + twos) * factor10 : halfUp;
            BigInteger difference = candidate - value;
            int side = difference.Sign >= 0 ? difference.CompareTo(halfUp) : (-difference).CompareTo(halfDown);
            if (side < 0 || (side == 0 && mantissa.IsEven))
                return 0;
            return difference.Sign;
        }

        static readonly double[] ExactPowersOfTen =
        {
            1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
        };

        // The double nearest to a JSON number literal (ties to even), as the
        // host reads it; beyond the largest double, an infinity.
        internal static double ParseDouble(string literal)
        {
            bool negative = literal.StartsWith("-", StringComparison.Ordinal);
            string body = negative ? literal.Substring(1) : literal;
            int e = body.IndexOfAny(new[] { 'e', 'E' });
            long power = 0;
            if (e >= 0 && !long.TryParse(body.Substring(e + 1), NumberStyles.AllowLeadingSign,
                                         CultureInfo.InvariantCulture, out power))
                power = body[e + 1] == '-' ? long.MinValue / 2 : long.MaxValue / 2;   // beyond any double
            power = Math.Max(-1000000, Math.Min(1000000, power));
            string number = e < 0 ? body : body.Substring(0, e);
            int point = number.IndexOf('.');
            string whole = point < 0 ? number : number.Substring(0, point);
            string all = point < 0 ? number : whole + number.Substring(point + 1);
            string digits = all.TrimStart('0');
            if (digits.Length == 0)
                return negative ? -0.0 : 0.0;
            // Decimal exponent of the first significant digit.
            long exponent = whole.Length - 1 - (all.Length - digits.Length) + power;
            digits = digits.TrimEnd('0');
            if (digits.Length == 0)
                digits = "0";
            // Up to 15 digits times an exact power of ten up to 1e22: one
            // correctly rounded operation on exact operands gives the nearest
            // double, without the exact comparison below.
            if (digits.Length <= 15)
            {
                long fastScale = exponent - digits.Length + 1;
                if (fastScale >= -22 && fastScale <= 22)
                {
                    double exact = long.Parse(digits, NumberStyles.None, CultureInfo.InvariantCulture);
                    double result = fastScale >= 0 ? exact * ExactPowersOfTen[fastScale]
                                                   : exact / ExactPowersOfTen[-fastScale];
                    return negative ? -result : result;
                }
            }
            double guess;
            BigInteger value = BigInteger.Zero;
            int scale = 0;
            if (exponent <= 310 && exponent >= -330)
            {
                value = BigInteger.Parse(digits, CultureInfo.InvariantCulture);
                scale = (int)exponent - digits.Length + 1;
            }
            if (exponent > 310)
                guess = double.PositiveInfinity;
            else if (exponent < -330)
                guess = 0.0;
            else
            {
                try
                {
                    guess = double.Parse(digits.Substring(0, 1) + "." + digits.Substring(1) + "E" +
                                         exponent.ToString(CultureInfo.InvariantCulture),
                                         NumberStyles.Float, CultureInfo.InvariantCulture);
                }
                catch (OverflowException)
                {
                    guess = double.MaxValue;
                }
            }
            if (!double.IsInfinity(guess))
            {
                // The runtime's reading may be a unit in the last place off.
                long bits = BitConverter.DoubleToInt64Bits(guess);
                for (int step = 0; step < 64; step++)
                {
                    int side = Position(value, scale, BitConverter.Int64BitsToDouble(bits));
                    if (side == 0)
                        break;
                    if (side > 0 && bits == BitConverter.DoubleToInt64Bits(double.MaxValue))
                    {
                        bits = BitConverter.DoubleToInt64Bits(double.PositiveInfinity);
                        break;
                    }
                    if (side < 0 && bits == 0)
                        break;
                    bits += side;
                }
                guess = BitConverter.Int64BitsToDouble(bits);
            }
            return negative ? -guess : guess;
        }
    }
}
