// System.Windows.Point for runtimes whose WindowsBase has no such type (.NET
// Core's is a facade without it): the members the object model and scripts
// use, with WindowsBase's semantics, its text form included ("x,y", or
// "x;y" where the culture's decimal separator is a comma).  Built only for
// such runtimes, in place of a reference to WindowsBase.

using System;
using System.Globalization;

namespace System.Windows
{
    [Serializable]
    public struct Point : IFormattable
    {
        double x, y;

        public Point(double x, double y)
        {
            this.x = x;
            this.y = y;
        }

        public double X { get { return x; } set { x = value; } }
        public double Y { get { return y; } set { y = value; } }

        public static bool operator ==(Point point1, Point point2)
        {
            return point1.X == point2.X && point1.Y == point2.Y;
        }

        public static bool operator !=(Point point1, Point point2)
        {
            return !(point1 == point2);
        }

        public static bool Equals(Point point1, Point point2)
        {
            return point1.X.Equals(point2.X) && point1.Y.Equals(point2.Y);
        }

        public override bool Equals(object o)
        {
            return o is Point && Equals(this, (Point)o);
        }

        public bool Equals(Point value)
        {
            return Equals(this, value);
        }

        public override int GetHashCode()
        {
            return X.GetHashCode() ^ Y.GetHashCode();
        }

        public override string ToString()
        {
            return ConvertToString(null, null);
        }

        public string ToString(IFormatProvider provider)
        {
            return ConvertToString(null, provider);
        }

        string IFormattable.ToString(string format, IFormatProvider provider)
        {
            return ConvertToString(format, provider);
        }

        string ConvertToString(string format, IFormatProvider provider)
        {
            NumberFormatInfo numbers = NumberFormatInfo.GetInstance(provider);
            char separator = numbers.NumberDecimalSeparator.Length > 0 &&
                             numbers.NumberDecimalSeparator[0] == ',' ? ';' : ',';
            return string.Format(provider, "{1:" + format + "}{0}{2:" + format + "}", separator, x, y);
        }
    }
}
