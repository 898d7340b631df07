// The results files a solver program writes beside its input, read back:
// the summary (version 1) and the full results (version 2: the summary's
// records, then the analysis, load case by load case).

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
        public static readonly string[] CaseNames = { "SUS", "EXP", "OPE" };

        public int FormatVersion;
        public string Program, Version, Input, ThermalInput, Module, Status;
        public int NodeCount, ElementCount, SupportCount;
        public double TotalLength, TotalMass, TotalWeight;
        public readonly List<string> Warnings = new List<string>();
        public readonly List<double[]> Elements = new List<double[]>();     // id, length, mass, growth
        public readonly List<Reaction> Reactions = new List<Reaction>();
        // Version 2 only.
        public string Analysis, BeamTheory;
        public Material Material;
        public readonly Dictionary<string, LoadCaseResults> Cases = new Dictionary<string, LoadCaseResults>();

        public sealed class Reaction
        {
            public int Node;
            public string Type;
            public double Angle, Fx, Fy, Fz;
        }

        static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

        // The results in `data`, the bytes of the file `name`; anything that is
        // not a complete results file of `version` raises InvalidDataException.
        // File names in INPUT and THERMAL-INPUT are the rest of their line,
        // percent-decoded (version 1 names without a '%' are taken as they
        // stand: older programs wrote them unencoded).
        public static SolverResults Parse(byte[] data, string name, int version = 1)
        {
            string text;
            try
            {
                text = StrictUtf8.GetString(data);
            }
            catch (DecoderFallbackException)
            {
                throw new InvalidDataException(string.Format(CultureInfo.InvariantCulture,
                    "{0}, line {1}: the file is not UTF-8 text", name, FirstLineNotUtf8(data)));
            }
            var lines = new List<string>(text.Split('\n'));
            if (lines.Count > 0 && lines[lines.Count - 1].Length == 0)
                lines.RemoveAt(lines.Count - 1);
            Func<int, string, InvalidDataException> bad = (number, why) =>
                new InvalidDataException(string.Format(CultureInfo.InvariantCulture, "{0}, line {1}: {2}", name, number, why));
            string header = "NORVEX-RESULTS " + version.ToString(CultureInfo.InvariantCulture);
            if (lines.Count == 0 || lines[0] != header)
                throw bad(1, "not a version " + version.ToString(CultureInfo.InvariantCulture) + " results file");
            var results = new SolverResults { FormatVersion = version };
            var seen = new HashSet<string>();
            bool ended = false;
            LoadCaseResults current = null;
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
                    if (current != null)
                    {
                        if (current.Read(keyword, fields))
                            continue;
                        if (keyword == "END-CASE" && space < 0)
                        {
                            if (current.AppliedLoads == null)
                                throw bad(number, "the " + current.Name + " case has no BALANCE record");
                            current = null;
                            continue;
                        }
                        throw bad(number, "unexpected record '" + line + "'");
                    }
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
                        string file = rest == "-" ? null : FileName(rest, version);
                        if (keyword == "INPUT") results.Input = file;
                        else results.ThermalInput = file;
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
                    else if (version >= 2 && keyword == "ANALYSIS" && fields.Length == 2)
                    {
                        results.Analysis = fields[0];
                        results.BeamTheory = fields[1];
                    }
                    else if (version >= 2 && keyword == "MATERIAL" && fields.Length == 5)
                        results.Material = new Material(Real(fields[0]), Real(fields[1]), Real(fields[2]),
                                                        Real(fields[3]), Real(fields[4]));
                    else if (version >= 2 && keyword == "CASE" && fields.Length == 1 &&
                             Array.IndexOf(CaseNames, fields[0]) >= 0 && !results.Cases.ContainsKey(fields[0]))
                    {
                        current = new LoadCaseResults(fields[0]);
                        results.Cases[fields[0]] = current;
                    }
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
                catch (ArgumentException)
                {
                    throw bad(number, "malformed value in '" + line + "'");
                }
                seen.Add(keyword);
            }
            var missing = new List<string>();
            if (!ended)
                throw bad(lines.Count, "the file ends without END");
            if (version >= 2)
            {
                foreach (string record in new[] { "ANALYSIS", "MATERIAL" })
                {
                    if (!seen.Contains(record))
                        missing.Add(record);
                }
                foreach (string caseName in CaseNames)
                {
                    if (!results.Cases.ContainsKey(caseName))
                        missing.Add("CASE " + caseName);
                }
            }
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

        // The number of the first line of `data` that is not UTF-8 text.
        static int FirstLineNotUtf8(byte[] data)
        {
            int line = 1, start = 0;
            for (int index = 0; index <= data.Length; index++)
            {
                if (index < data.Length && data[index] != (byte)'\n')
                    continue;
                try
                {
                    StrictUtf8.GetString(data, start, index - start);
                }
                catch (DecoderFallbackException)
                {
                    return line;
                }
                line++;
                start = index + 1;
            }
            return 1;
        }

        // A file name of a results file: %XX sequences stand for bytes of its
        // UTF-8 text (a '%' not followed by two hex digits stands for itself).
        static string FileName(string text, int version)
        {
            if (version < 2 && text.IndexOf('%') < 0)
                return text;
            var bytes = new List<byte>();
            int start = 0;
            for (int index = 0; index < text.Length; index++)
            {
                int high, low;
                if (text[index] == '%' && index + 2 < text.Length &&
                    (high = Hex(text[index + 1])) >= 0 && (low = Hex(text[index + 2])) >= 0)
                {
                    bytes.AddRange(StrictUtf8.GetBytes(text.Substring(start, index - start)));
                    bytes.Add((byte)(high * 16 + low));
                    index += 2;
                    start = index + 1;
                }
            }
            bytes.AddRange(StrictUtf8.GetBytes(text.Substring(start)));
            try
            {
                return StrictUtf8.GetString(bytes.ToArray());
            }
            catch (DecoderFallbackException)
            {
                throw new FormatException("the file name is not UTF-8 text");
            }
        }

        static int Hex(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        }

        internal static int Integer(string text)
        {
            return int.Parse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture);
        }

        // A number of the text formats, read as the nearest double; text
        // outside their syntax, and values beyond the largest double, are
        // refused (FormatException, OverflowException).
        internal static double Real(string text)
        {
            return ExactNumber.ParseFinite(text);
        }
    }
}
