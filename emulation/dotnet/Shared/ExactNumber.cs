// Exact conversions between decimal text and doubles, used by every text
// format of the object model (JSON documents, fre decks, Aster inputs,
// results files). Mono's own formatting and parsing are not correctly
// rounded in a few per cent of cases, which would change values on a round
// trip; everything here is computed exactly with big integers. Compiled into
// each assembly that needs it, as an internal helper.

using System;
using System.Globalization;
using System.Numerics;
using System.Text;

namespace Norvex.Shared
{
    internal static class ExactNumber
    {
        // The host's repr of a double: the shortest text that reads back
        // exactly, "5.0", "0.1683", "1e-05", "1.5e+16", "-0.0"; "nan", "inf"
        // and "-inf" for the values that are not finite.
        public static string Format(double value)
        {
            var output = new StringBuilder(24);
            AppendTo(output, value);
            return output.ToString();
        }

        // Format(value) appended to `output`, for writers of many numbers.
        public static void AppendTo(StringBuilder output, double value)
        {
            if (double.IsNaN(value))
            {
                output.Append("nan");
                return;
            }
            if (double.IsInfinity(value))
            {
                output.Append(value > 0 ? "inf" : "-inf");
                return;
            }
            string digits;
            int exponent;
            ShortestDigits(value, out digits, out exponent);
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
        }

        // The number syntax of the text formats: an optional sign, digits
        // with an optional decimal point (at least one digit), an optional
        // exponent. No blanks, no '_', no "inf" or "nan", no decimal comma.
        public static bool IsDecimal(string text)
        {
            int i = 0, n = text.Length, digits = 0;
            if (i < n && (text[i] == '+' || text[i] == '-')) i++;
            while (i < n && text[i] >= '0' && text[i] <= '9') { i++; digits++; }
            if (i < n && text[i] == '.')
            {
                i++;
                while (i < n && text[i] >= '0' && text[i] <= '9') { i++; digits++; }
            }
            if (digits == 0)
                return false;
            if (i < n && (text[i] == 'e' || text[i] == 'E'))
            {
                i++;
                if (i < n && (text[i] == '+' || text[i] == '-')) i++;
                int exponentDigits = 0;
                while (i < n && text[i] >= '0' && text[i] <= '9') { i++; exponentDigits++; }
                if (exponentDigits == 0)
                    return false;
            }
            return i == n;
        }

        // A number of the text formats, as the nearest double. Text outside
        // the syntax raises FormatException; a value beyond the largest
        // double OverflowException (the formats hold finite numbers only).
        // Values below the smallest subnormal read as zero, as the host's
        // float does.
        public static double ParseFinite(string text)
        {
            if (text == null || !IsDecimal(text))
                throw new FormatException("'" + text + "' is not a number");
            double value = Nearest(text);
            if (double.IsInfinity(value))
                throw new OverflowException("'" + text + "' is beyond the largest number");
            return value;
        }

        // The double nearest to a decimal text of the syntax above (ties to
        // even), as the host's float reads it: beyond the largest double, an
        // infinity of its sign.
        public static double Nearest(string text)
        {
            bool negative = text.StartsWith("-", StringComparison.Ordinal);
            string body = negative || text.StartsWith("+", StringComparison.Ordinal) ? text.Substring(1) : text;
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
            double magnitude;
            if (digits.Length == 0)
            {
                magnitude = 0.0;
            }
            else
            {
                // Decimal exponent of the first significant digit.
                long exponent = whole.Length - 1 - (all.Length - digits.Length) + power;
                digits = digits.TrimEnd('0');
                if (exponent > 310)
                    magnitude = double.PositiveInfinity;
                else if (exponent < -330)
                    magnitude = 0.0;
                else if (digits.Length <= 15 && Math.Abs(exponent - digits.Length + 1) <= 22)
                {
                    // Up to 15 digits times an exact power of ten up to 1e22:
                    // one correctly rounded operation on exact operands gives
                    // the nearest double, without the big-integer comparison.
                    long scale = exponent - digits.Length + 1;
                    double exact = long.Parse(digits, NumberStyles.None, CultureInfo.InvariantCulture);
                    magnitude = scale >= 0 ? exact * ExactPowersOfTen[scale] : exact / ExactPowersOfTen[-scale];
                }
                else
                    magnitude = NearestOf(BigInteger.Parse(digits, CultureInfo.InvariantCulture),
                                          (int)exponent - digits.Length + 1);
            }
            return negative ? -magnitude : magnitude;
        }

        // `digits` x 10^`scale` as the nearest double when one correctly
        // rounded operation on exact operands gives it (digits below 2^53,
        // the power of ten exact); false otherwise.
        public static bool TryExact(long digits, int scale, out double magnitude)
        {
            magnitude = 0;
            if (digits < 0 || digits >= 1L << 53 || scale < -22 || scale > 22)
                return false;
            magnitude = scale >= 0 ? digits * ExactPowersOfTen[scale] : digits / ExactPowersOfTen[-scale];
            return true;
        }

        static readonly double[] ExactPowersOfTen =
        {
            1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
        };

        static readonly BigInteger Two52 = BigInteger.One << 52, Two53 = BigInteger.One << 53;

        static int BitLength(BigInteger x)
        {
            byte[] bytes = x.ToByteArray();
            int length = (bytes.Length - 1) * 8;
            for (int top = bytes[bytes.Length - 1]; top > 0; top >>= 1)
                length++;
            return length;
        }

        // The double nearest to `digits` × 10^`scale` (digits > 0), ties to
        // even, subnormals included, an infinity beyond the largest double.
        static double NearestOf(BigInteger digits, int scale)
        {
            BigInteger numerator = scale >= 0 ? digits * Pow10(scale) : digits;
            BigInteger denominator = scale >= 0 ? BigInteger.One : Pow10(-scale);
            // The value is q × 2^binary with 2^52 <= q < 2^53 (or binary at
            // its least, -1074, for subnormals).
            int binary = BitLength(numerator) - BitLength(denominator) - 53;
            while (true)
            {
                int shift = Math.Max(binary, -1074);
                BigInteger scaledNumerator = shift < 0 ? numerator << -shift : numerator;
                BigInteger scaledDenominator = shift > 0 ? denominator << shift : denominator;
                BigInteger remainder;
                BigInteger q = BigInteger.DivRem(scaledNumerator, scaledDenominator, out remainder);
                if (q >= Two53)
                {
                    binary = shift + 1;
                    continue;
                }
                if (q < Two52 && shift == binary && binary > -1074)
                {
                    binary--;
                    continue;
                }
                int half = (remainder * 2).CompareTo(scaledDenominator);
                if (half > 0 || (half == 0 && !q.IsEven))
                    q += 1;
                if (q == Two53)
                {
                    q >>= 1;
                    shift++;
                }
                long bits;
                if (q < Two52)
                {
                    bits = (long)q;     // subnormal
                }
                else
                {
                    int biased = shift + 1075;
                    if (biased >= 2047)
                        return double.PositiveInfinity;
                    bits = ((long)biased << 52) | (long)(q - Two52);
                }
                return BitConverter.Int64BitsToDouble(bits);
            }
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
            if (FewDigits(magnitude, out digits, out exponent))
                return;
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
                    int side = Position(rounded, exponent - precision + 1, magnitude);
                    if (side == 0)
                        break;
                    // Just above a power of two the interval below the value
                    // is half as wide: the rounded digits may fall short of it
                    // while the next ones up still read back.
                    if (side < 0 && Position(rounded + 1, exponent - precision + 1, magnitude) == 0)
                    {
                        rounded += 1;
                        if (rounded == Pow10(precision))
                        {
                            rounded /= 10;
                            exponent++;
                        }
                        break;
                    }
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

        // The digits and exponent of ShortestDigits without big integers,
        // for a value that 15 significant digits or fewer read back as and
        // whose decimal scale is within the exact powers of ten; false for
        // any other (ShortestDigits then computes them exactly). A candidate
        // D x 10^-k (D below 10^15) is guessed in floating point and kept
        // only when D / 10^k, one correctly rounded operation on exact
        // operands, gives the value back: the text then reads back, and as
        // the value's rounding interval is narrower than the spacing of
        // 15-digit decimals, it is the one decimal of 15 digits in it, the
        // value rounded to 15 digits, which is what ShortestDigits finds.
        static bool FewDigits(double magnitude, out string digits, out int exponent)
        {
            digits = null;
            exponent = 0;
            if (magnitude < 1e-7 || magnitude >= 1e22)
                return false;
            int scale = 14 - (int)Math.Floor(Math.Log10(magnitude));
            if (scale < -22 || scale > 22)
                return false;
            double power = ExactPowersOfTen[Math.Abs(scale)];
            double whole = Math.Round(scale >= 0 ? magnitude * power : magnitude / power);
            if (!(whole >= 1 && whole < 1e15))
                return false;
            double back = scale >= 0 ? whole / power : whole * power;
            if (back != magnitude)
                return false;
            string text = ((long)whole).ToString(CultureInfo.InvariantCulture);
            exponent = text.Length - 1 - scale;
            digits = text.TrimEnd('0');
            return true;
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

    }
}
