// The results file a solver program writes beside its input, read back.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    internal sealed class SolverResults
    {
        public string Program, Version, Input, ThermalInput, Module, Status;
        public int NodeCount, ElementCount, SupportCount;
        public double TotalLength, TotalMass, TotalWeight;
        public readonly List<string> Warnings = new List<string>();
        public readonly List<double[]> Elements = new List<double[]>();     // id, length, mass, growth
        public readonly List<Reaction> Reactions = new List<Reaction>();

        public sealed class Reaction
        {
            public int Node;
            public string Type;
            public double Angle, Fx, Fy, Fz;
        }

        static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

        // The results in `data`, the bytes of the file `name`; anything that is
        // not a complete version 1 results file raises InvalidDataException.
        // File names in INPUT and THERMAL-INPUT are the rest of their line, so
        // names with blanks and non-ASCII letters read back whole.
        public static SolverResults Parse(byte[] data, string name)
        {
            string text;
            try
            {
                text = StrictUtf8.GetString(data);
            }
            catch (DecoderFallbackException)
            {
                throw new InvalidDataException(name + ", line 1: the file is not UTF-8 text");
            }
            var lines = new List<string>(text.Split('\n'));
            if (lines.Count > 0 && lines[lines.Count - 1].Length == 0)
                lines.RemoveAt(lines.Count - 1);
            Func<int, string, InvalidDataException> bad = (number, why) =>
                new InvalidDataException(string.Format(CultureInfo.InvariantCulture, "{0}, line {1}: {2}", name, number, why));
            if (lines.Count == 0 || lines[0] != "NORVEX-RESULTS 1")
                throw bad(1, "not a version 1 results file");
            var results = new SolverResults();
            var seen = new HashSet<string>();
            bool ended = false;
            for (int index = 1; index < lines.Count; index++)
            {
                int number = index + 1;
                string line = lines[index];
                if (ended)
                    throw bad(number, "text after END");
                int space = line.IndexOf(' ');
                string keyword = space < 0 ? line : line.Substring(0, space);
                string rest = space < 0 ? "" : line.Substring(space + 1);
                string[] fields = rest.Split((char[])null, StringSplitOptions.RemoveEmptyEntries);
                try
                {
                    if (keyword == "END" && space < 0)
                        ended = true;
                    else if (keyword == "WARNING")
                        results.Warnings.Add(rest);
                    else if (keyword == "PROGRAM" && fields.Length == 2)
                    {
                        results.Program = fields[0];
                        results.Version = fields[1];
                    }
                    else if ((keyword == "INPUT" || keyword == "THERMAL-INPUT") && rest.Trim().Length > 0)
                    {
                        if (keyword == "INPUT") results.Input = rest;
                        else results.ThermalInput = rest;
                    }
                    else if ((keyword == "MODULE" || keyword == "STATUS") && fields.Length == 1)
                    {
                        if (keyword == "MODULE") results.Module = fields[0];
                        else results.Status = fields[0];
                    }
                    else if (keyword == "NODES" && fields.Length == 1)
                        results.NodeCount = Integer(fields[0]);
                    else if (keyword == "ELEMENTS" && fields.Length == 1)
                        results.ElementCount = Integer(fields[0]);
                    else if (keyword == "SUPPORTS" && fields.Length == 1)
                        results.SupportCount = Integer(fields[0]);
                    else if (keyword == "TOTAL-LENGTH" && fields.Length == 1)
                        results.TotalLength = Real(fields[0]);
                    else if (keyword == "TOTAL-MASS" && fields.Length == 1)
                        results.TotalMass = Real(fields[0]);
                    else if (keyword == "TOTAL-WEIGHT" && fields.Length == 1)
                        results.TotalWeight = Real(fields[0]);
                    else if (keyword == "ELEMENT" && fields.Length == 4)
                        results.Elements.Add(new double[] {
                            Integer(fields[0]), Real(fields[1]), Real(fields[2]), Real(fields[3]) });
                    else if (keyword == "REACTION" && fields.Length == 6)
                        results.Reactions.Add(new Reaction {
                            Node = Integer(fields[0]), Type = fields[1], Angle = Real(fields[2]),
                            Fx = Real(fields[3]), Fy = Real(fields[4]), Fz = Real(fields[5]) });
                    else
                        throw bad(number, "unexpected record '" + line + "'");
                }
                catch (FormatException)
                {
                    throw bad(number, "malformed number in '" + line + "'");
                }
                catch (OverflowException)
                {
                    throw bad(number, "malformed number in '" + line + "'");
                }
                seen.Add(keyword);
            }
            if (!ended)
                throw bad(lines.Count, "the file ends without END");
            var missing = new List<string>();
            foreach (string record in new[] { "PROGRAM", "INPUT", "MODULE", "STATUS", "NODES", "ELEMENTS",
                                              "SUPPORTS", "TOTAL-LENGTH", "TOTAL-MASS", "TOTAL-WEIGHT" })
            {
                if (!seen.Contains(record))
                    missing.Add(record);
            }
            if (missing.Count > 0)
                throw bad(lines.Count, "missing records: " + string.Join(", ", missing));
            return results;
        }

        static int Integer(string text)
        {
            return int.Parse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture);
        }

        static readonly System.Text.RegularExpressions.Regex Decimal =
            new System.Text.RegularExpressions.Regex(@"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$");

        // A decimal number, read as the nearest double.
        static double Real(string text)
        {
            if (!Decimal.IsMatch(text))
                throw new FormatException("not a number: " + text);
            return Json.ParseDouble(text.TrimStart('+'));
        }
    }
}
