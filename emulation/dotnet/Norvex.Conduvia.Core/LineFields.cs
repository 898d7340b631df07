// The fields of one line of a results file, kept as their places in the
// line: the load case records hold most of a file's numbers, read here
// where they stand, without a string of their own for each.

using System;

namespace Norvex.Conduvia.Core
{
    internal sealed class LineFields
    {
        const int Most = 16;
        readonly int[] starts = new int[Most + 1];
        readonly int[] ends = new int[Most + 1];
        string line;

        // The number of fields (Most + 1 for more than Most).
        public int Count { get; private set; }

        // The fields of `line` from `from` on, split at white space as
        // string.Split with no separator splits them.
        public void Split(string text, int from)
        {
            Split(text, from, text.Length);
        }

        // The same for the part of `text` from `from` to `end`.
        public void Split(string text, int from, int end)
        {
            line = text;
            int count = 0;
            int index = from;
            while (count <= Most)
            {
                while (index < end && IsBlank(text[index]))
                    index++;
                if (index == end)
                    break;
                starts[count] = index;
                while (index < end && !IsBlank(text[index]))
                    index++;
                ends[count++] = index;
            }
            Count = count;
        }

        // char.IsWhiteSpace, answered at once for the space and the other
        // printable ASCII characters.
        static bool IsBlank(char c)
        {
            return c == ' ' || ((c < '!' || c > '~') && char.IsWhiteSpace(c));
        }

        public string Text(int field)
        {
            return line.Substring(starts[field], ends[field] - starts[field]);
        }

        public int Integer(int field)
        {
            int index = starts[field], end = ends[field];
            bool negative = index < end && line[index] == '-';
            if (index < end && (line[index] == '-' || line[index] == '+'))
                index++;
            if (end - index < 1 || end - index > 9)
                return SolverResults.Integer(Text(field));
            int value = 0;
            for (; index < end; index++)
            {
                char c = line[index];
                if (c < '0' || c > '9')
                    return SolverResults.Integer(Text(field));
                value = value * 10 + (c - '0');
            }
            return negative ? -value : value;
        }

        // The numbers of the fields from `from` on.
        public double[] Reals(int from)
        {
            var values = new double[Count - from];
            for (int i = 0; i < values.Length; i++)
                values[i] = Real(from + i);
            return values;
        }

        // A number of the text formats, as SolverResults.Real reads it. Up to
        // 15 significant digits times a power of ten up to 1e22 are one
        // correctly rounded operation on exact operands, the nearest double
        // as any exact reading gives it; every other text (and any text
        // outside the syntax) goes to the exact reader.
        public double Real(int field)
        {
            double value;
            return Fast(line, starts[field], ends[field], out value) ? value : SolverResults.Real(Text(field));
        }

        static readonly double[] PowersOfTen =
        {
            1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
        };

        static bool Fast(string s, int index, int end, out double value)
        {
            value = 0.0;
            bool negative = index < end && s[index] == '-';
            if (index < end && (s[index] == '-' || s[index] == '+'))
                index++;
            long mantissa = 0;
            int significant = 0, zeros = 0, fraction = 0;
            bool digits = false, point = false;
            for (; index < end; index++)
            {
                char c = s[index];
                if (c == '.' && !point)
                {
                    point = true;
                    continue;
                }
                if (c < '0' || c > '9')
                    break;
                digits = true;
                if (point)
                    fraction++;
                if (c == '0')
                {
                    if (mantissa != 0)
                        zeros++;        // trailing, unless a digit follows
                    continue;
                }
                significant += zeros + 1;
                if (significant > 15)
                    return false;
                for (; zeros > 0; zeros--)
                    mantissa *= 10;
                mantissa = mantissa * 10 + (c - '0');
            }
            if (!digits)
                return false;
            int power = 0;
            if (index < end)
            {
                if (s[index] != 'e' && s[index] != 'E')
                    return false;
                index++;
                bool down = index < end && s[index] == '-';
                if (index < end && (s[index] == '-' || s[index] == '+'))
                    index++;
                if (index == end || end - index > 4)
                    return false;
                for (; index < end; index++)
                {
                    char c = s[index];
                    if (c < '0' || c > '9')
                        return false;
                    power = power * 10 + (c - '0');
                }
                if (down)
                    power = -power;
            }
            int scale = power - fraction + zeros;
            if (mantissa == 0)
                value = 0.0;
            else if (scale >= 0 && scale <= 22)
                value = mantissa * PowersOfTen[scale];
            else if (scale < 0 && scale >= -22)
                value = mantissa / PowersOfTen[-scale];
            else
                return false;
            if (negative)
                value = -value;
            return true;
        }
    }
}
