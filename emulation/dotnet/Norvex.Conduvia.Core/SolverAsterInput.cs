// The Aster input of a model: a text file the Aster program reads, numbers
// written with the decimal separator of the calling thread's culture.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    internal static class SolverAsterInput
    {
        public const int Version = 2;

        // A double as the shortest text that reads back exactly, integral
        // values without a fraction ("7850", "0.1683", "1.5E-05"), with
        // `separator` as the decimal separator.
        public static string Number(double value, string separator)
        {
            string text = ExactNumber.Format(value);
            if (text.EndsWith(".0", StringComparison.Ordinal))
                text = text.Substring(0, text.Length - 2);
            return text.Replace("e", "E").Replace(".", separator);
        }

        static List<object> Items(JsonObject content, string key)
        {
            return content.Get(key) as List<object> ?? new List<object>();
        }

        static string N(JsonObject item, string key, string separator)
        {
            return Number(Convert.ToDouble(item[key], CultureInfo.InvariantCulture), separator);
        }

        static string I(JsonObject item, string key)
        {
            return Convert.ToInt64(item[key], CultureInfo.InvariantCulture).ToString(CultureInfo.InvariantCulture);
        }

        public static bool HasElements(JsonObject content)
        {
            return Items(content, "elements").Count > 0;
        }

        public static byte[] Text(JsonObject content, Material material, bool keepDistant, string separator)
        {
            var lines = new StringBuilder();
            lines.Append("NORVEX-ASTER ").Append(Version).Append('\n');
            lines.Append("MODULE ").Append(content.Get("module", "Conduvia")).Append('\n');
            lines.Append("KEEP-DISTANT ").Append(keepDistant ? 1 : 0).Append('\n');
            lines.Append("MATERIAL");
            foreach (double value in material.Values)
                lines.Append(' ').Append(Number(value, separator));
            lines.Append('\n');
            foreach (JsonObject n in Items(content, "nodes"))
                lines.Append("NODE ").Append(I(n, "id")).Append(' ').Append(N(n, "x", separator)).Append(' ')
                     .Append(N(n, "y", separator)).Append(' ').Append(N(n, "z", separator)).Append('\n');
            foreach (JsonObject e in Items(content, "elements"))
                lines.Append("ELEM ").Append(I(e, "id")).Append(' ').Append(I(e, "from")).Append(' ')
                     .Append(I(e, "to")).Append(' ').Append(N(e, "outerDiameter", separator)).Append(' ')
                     .Append(N(e, "wallThickness", separator)).Append(' ').Append(N(e, "density", separator))
                     .Append('\n');
            foreach (JsonObject s in Items(content, "supports"))
                lines.Append("SUPPORT ").Append(I(s, "node")).Append(' ').Append(s["type"]).Append(' ')
                     .Append(N(s, "angle", separator)).Append('\n');
            foreach (JsonObject f in Items(content, "loads"))
                lines.Append("LOAD ").Append(I(f, "node")).Append(' ').Append(N(f, "fx", separator)).Append(' ')
                     .Append(N(f, "fy", separator)).Append(' ').Append(N(f, "fz", separator)).Append('\n');
            lines.Append("END\n");
            return new UTF8Encoding(false).GetBytes(lines.ToString());
        }
    }

    public abstract partial class Solver
    {
        // Write the Aster input of the model to `inputFile` with the calling
        // thread's culture: Success, EmptyModel or CannotWrite.
        internal int WriteAsterInput(string inputFile, bool keepDistant)
        {
            ClearOutcome();
            string resultsPath = ResultsPathOf(inputFile, ".asres");
            JsonObject content = SolvedModel.EngineeringContent();
            if (!SolverAsterInput.HasElements(content))
                return Fail(EmptyModel, "The model has no elements to analyse.", resultsPath);
            string separator = CultureInfo.CurrentCulture.NumberFormat.NumberDecimalSeparator;
            try
            {
                AtomicFile.WriteAllBytes(inputFile, SolverAsterInput.Text(content, SolvedModel.CurrentMaterial, keepDistant, separator), true);
            }
            catch (Exception error) when (error is IOException || error is UnauthorizedAccessException)
            {
                return Fail(CannotWrite, "Cannot write '" + inputFile + "': " + error.Message, resultsPath);
            }
            return Success;
        }
    }
}
