// The Aster input of a model: a text file the Aster program reads, numbers
// written with the decimal separator of the calling thread's culture.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using Norvex.SDK;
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

        static string I(long value)
        {
            return value.ToString(CultureInfo.InvariantCulture);
        }

        public static byte[] Text(NorvexModule module, ModelContent content, Material material, bool keepDistant,
                                  string separator)
        {
            var lines = new StringBuilder();
            lines.Append("NORVEX-ASTER ").Append(Version).Append('\n');
            lines.Append("MODULE ").Append(module.ToString()).Append('\n');
            lines.Append("KEEP-DISTANT ").Append(keepDistant ? 1 : 0).Append('\n');
            lines.Append("MATERIAL");
            foreach (double value in material.Values)
                lines.Append(' ').Append(Number(value, separator));
            lines.Append('\n');
            foreach (Node n in content.Nodes)
                lines.Append("NODE ").Append(I(n.Id)).Append(' ').Append(Number(n.X, separator)).Append(' ')
                     .Append(Number(n.Y, separator)).Append(' ').Append(Number(n.Z, separator)).Append('\n');
            foreach (Element e in content.Elements)
                lines.Append("ELEM ").Append(I(e.Id)).Append(' ').Append(I(e.From)).Append(' ')
                     .Append(I(e.To)).Append(' ').Append(Number(e.OuterDiameter, separator)).Append(' ')
                     .Append(Number(e.WallThickness, separator)).Append(' ').Append(Number(e.Density, separator))
                     .Append('\n');
            foreach (Support s in content.Supports)
                lines.Append("SUPPORT ").Append(I(s.Node)).Append(' ').Append(s.Type).Append(' ')
                     .Append(Number(s.Angle, separator)).Append('\n');
            foreach (Load f in content.Loads)
                lines.Append("LOAD ").Append(I(f.Node)).Append(' ').Append(Number(f.Fx, separator)).Append(' ')
                     .Append(Number(f.Fy, separator)).Append(' ').Append(Number(f.Fz, separator)).Append('\n');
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
            ModelContent content = SolvedModel.Content;
            if (content.Elements.Count == 0)
                return Fail(EmptyModel, "The model has no elements to analyse.", resultsPath);
            string separator = CultureInfo.CurrentCulture.NumberFormat.NumberDecimalSeparator;
            try
            {
                AtomicFile.WriteAllBytes(inputFile, SolverAsterInput.Text(SolvedModel.Module, content, SolvedModel.CurrentMaterial,
                                                                          keepDistant, separator), true);
            }
            catch (Exception error) when (error is IOException || error is UnauthorizedAccessException)
            {
                return Fail(CannotWrite, "Cannot write '" + inputFile + "': " + error.Message, resultsPath);
            }
            return Success;
        }
    }
}
