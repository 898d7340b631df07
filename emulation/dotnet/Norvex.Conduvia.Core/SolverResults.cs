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
        // The load cases of full results without a CASES record: files of
        // earlier programs, which always held these three.
        public static readonly string[] DefaultCaseNames = { "SUS", "EXP", "OPE" };

        public int FormatVersion;
        public string Program, Version, Input, ThermalInput, Module, Status;
        public int NodeCount, ElementCount, SupportCount;
        public double TotalLength, TotalMass, TotalWeight;
        public readonly List<string> Warnings = new List<string>();
        public readonly List<double[]> Elements = new List<double[]>();     // id, length, mass, growth
        public readonly List<Reaction> Reactions = new List<Reaction>();
        // The identifier of the run that wrote the file (null in files of
        // earlier programs) and the number of its line.
        public string RunId;
        public int RunLine;
        // Version 2 only.
        public string Analysis, BeamTheory;
        public Material Material;
        public string[] CaseNames;
        public readonly Dictionary<string, LoadCaseResults> Cases = new Dictionary<string, LoadCaseResults>();

        public sealed class Reaction
        {
            public int Node;
            public string Type;
            public double Angle, Fx, Fy, Fz;
        }

        static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);
        static readonly string[] Required = { "PROGRAM", "INPUT", "MODULE", "STATUS", "NODES", "ELEMENTS",
                                              "SUPPORTS", "TOTAL-LENGTH", "TOTAL-MASS", "TOTAL-WEIGHT" };

        // The results in `data`, the bytes of the file `name`; anything that is
        // not a complete results file of `version` raises InvalidDataException.
        // File names in INPUT and THERMAL-INPUT are the rest of their line,
        // percent-decoded (version 1 names without a '%' are taken as they
        // stand: older programs wrote them unencoded).
        public static SolverResults Parse(byte[] data, string name, int version = 1)
        {
            string text = Text(data, name);
            var reading = new Reading(name, version);
            // Lines end in LF; the text after the last LF, when there is any,
            // is a last line of its own.
            int first = text.IndexOf('\n');
            string header = "NORVEX-RESULTS " + version.ToString(CultureInfo.InvariantCulture);
            if (text.Length == 0 || string.CompareOrdinal(text, 0, header, 0, header.Length) != 0 ||
                (first < 0 ? text.Length : first) != header.Length)
                throw reading.Bad(1, "not a version " + version.ToString(CultureInfo.InvariantCulture) + " results file");
            int number = 1;
            for (int start = first + 1; first >= 0 && start < text.Length; number++)
            {
                int end = text.IndexOf('\n', start);
                if (end < 0)
                    end = text.Length;
                reading.Line(number + 1, text, start, end);
                start = end + 1;
            }
            return reading.Finish(number);
        }

        // The text of a results file.
        static string Text(byte[] data, string name)
        {
            try
            {
                return StrictUtf8.GetString(data);
            }
            catch (DecoderFallbackException)
            {
                throw new InvalidDataException(string.Format(CultureInfo.InvariantCulture,
                    "{0}, line {1}: the file is not UTF-8 text", name, FirstLineNotUtf8(data)));
            }
        }

        // One pass over the lines: each record goes to the step of the part
        // it belongs to (the summary's records, the analysis's, a load case).
        sealed class Reading
        {
            readonly string name;
            readonly int version;
            readonly SolverResults results;
            readonly HashSet<string> seen = new HashSet<string>();
            readonly LineFields lineFields = new LineFields();
            LoadCaseResults current;
            bool ended;

            public Reading(string name, int version)
            {
                this.name = name;
                this.version = version;
                results = new SolverResults { FormatVersion = version };
            }

            public InvalidDataException Bad(int number, string why)
            {
                return new InvalidDataException(string.Format(CultureInfo.InvariantCulture, "{0}, line {1}: {2}",
                                                              name, number, why));
            }

            // The line text[start, end).
            public void Line(int number, string text, int start, int end)
            {
                if (ended)
                    throw Bad(number, "text after END");
                if (current != null)
                    CaseRecord(number, text, start, end);
                else
                    Record(number, text.Substring(start, end - start));
            }

            // A record outside the load case blocks.
            void Record(int number, string line)
            {
                int space = line.IndexOf(' ');
                string keyword = space < 0 ? line : line.Substring(0, space);
                try
                {
                    string rest = space < 0 ? "" : line.Substring(space + 1);
                    if (keyword == "END" && space < 0)
                        ended = true;
                    else if (keyword == "WARNING")
                        results.Warnings.Add(rest);
                    else if (!ListRecord(keyword, line, space))
                    {
                        string[] fields = rest.Split((char[])null, StringSplitOptions.RemoveEmptyEntries);
                        if (!SummaryRecord(number, keyword, rest, fields) &&
                            !(version >= 2 && AnalysisRecord(keyword, fields)))
                            throw Bad(number, "unexpected record '" + line + "'");
                    }
                }
                catch (FormatException)
                {
                    throw Bad(number, "malformed number in '" + line + "'");
                }
                catch (OverflowException)
                {
                    throw Bad(number, "malformed number in '" + line + "'");
                }
                catch (ArgumentException)
                {
                    throw Bad(number, "malformed value in '" + line + "'");
                }
                seen.Add(keyword);
            }

            // A record of the summary's lists, one per element and per support
            // (read where its fields stand); false when the record is neither.
            bool ListRecord(string keyword, string line, int space)
            {
                if (keyword != "ELEMENT" && keyword != "REACTION")
                    return false;
                LineFields fields = lineFields;
                fields.Split(line, space < 0 ? line.Length : space + 1);
                if (keyword == "ELEMENT" && fields.Count == 4)
                    results.Elements.Add(new double[] {
                        fields.Integer(0), fields.Real(1), fields.Real(2), fields.Real(3) });
                else if (keyword == "REACTION" && fields.Count == 6)
                    results.Reactions.Add(new Reaction {
                        Node = fields.Integer(0), Type = fields.Text(1), Angle = fields.Real(2),
                        Fx = fields.Real(3), Fy = fields.Real(4), Fz = fields.Real(5) });
                else
                    return false;
                return true;
            }

            // A record of the summary's head (both versions hold them); false
            // when the record is none of them.
            bool SummaryRecord(int number, string keyword, string rest, string[] fields)
            {
                if (keyword == "PROGRAM" && fields.Length == 2)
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
                else if (keyword == "RUN" && fields.Length == 1 && results.RunId == null)
                {
                    if (!IsRunId(fields[0]))
                        throw new ArgumentException("not a run identifier");
                    results.RunId = fields[0];
                    results.RunLine = number;
                }
                else
                    return false;
                return true;
            }

            // A record of the full results' analysis part, the opening of a
            // load case block included; false when the record is none of them.
            bool AnalysisRecord(string keyword, string[] fields)
            {
                if (keyword == "ANALYSIS" && fields.Length == 2)
                {
                    results.Analysis = fields[0];
                    results.BeamTheory = fields[1];
                }
                else if (keyword == "MATERIAL" && fields.Length == 5)
                    results.Material = new Material(Real(fields[0]), Real(fields[1]), Real(fields[2]),
                                                    Real(fields[3]), Real(fields[4]));
                else if (keyword == "CASES" && fields.Length > 0 && results.CaseNames == null &&
                         new HashSet<string>(fields).Count == fields.Length)
                {
                    foreach (string field in fields)
                    {
                        if (!IsCaseName(field))
                            throw new ArgumentException("not a load case name");
                    }
                    results.CaseNames = fields;
                }
                else if (keyword == "CASE" && fields.Length == 1 &&
                         Array.IndexOf(CaseNamesOf(results), fields[0]) >= 0 && !results.Cases.ContainsKey(fields[0]))
                {
                    current = new LoadCaseResults(fields[0]);
                    results.Cases[fields[0]] = current;
                }
                else
                    return false;
                return true;
            }

            // A record of the open load case block, text[start, end), read
            // where it stands.
            void CaseRecord(int number, string text, int start, int end)
            {
                int space = text.IndexOf(' ', start, end - start);
                string keyword = LoadCaseResults.KeywordAt(text, start, (space < 0 ? end : space) - start);
                try
                {
                    if (keyword != null)
                    {
                        lineFields.Split(text, space < 0 ? end : space + 1, end);
                        if (current.Read(keyword, lineFields))
                            return;
                    }
                }
                catch (Exception error) when (error is FormatException || error is OverflowException)
                {
                    throw Bad(number, "malformed number in '" + text.Substring(start, end - start) + "'");
                }
                catch (ArgumentException)
                {
                    throw Bad(number, "malformed value in '" + text.Substring(start, end - start) + "'");
                }
                if (keyword == "END-CASE" && space < 0)
                {
                    if (current.AppliedLoads == null)
                        throw Bad(number, "the " + current.Name + " case has no BALANCE record");
                    current = null;
                    return;
                }
                throw Bad(number, "unexpected record '" + text.Substring(start, end - start) + "'");
            }

            // The results, once every line is read; a missing record raises
            // InvalidDataException naming the last line.
            public SolverResults Finish(int last)
            {
                if (!ended)
                    throw Bad(last, "the file ends without END");
                var missing = new List<string>();
                if (version >= 2)
                {
                    foreach (string record in new[] { "ANALYSIS", "MATERIAL" })
                    {
                        if (!seen.Contains(record))
                            missing.Add(record);
                    }
                    foreach (string caseName in CaseNamesOf(results))
                    {
                        if (!results.Cases.ContainsKey(caseName))
                            missing.Add("CASE " + caseName);
                    }
                }
                foreach (string record in Required)
                {
                    if (!seen.Contains(record))
                        missing.Add(record);
                }
                if (missing.Count > 0)
                    throw Bad(last, "missing records: " + string.Join(", ", missing));
                return results;
            }
        }

        // The file's load cases: those of its CASES record, fixed from the
        // first case block on (without the record, the three of earlier
        // programs).
        static string[] CaseNamesOf(SolverResults results)
        {
            if (results.CaseNames == null)
                results.CaseNames = DefaultCaseNames;
            return results.CaseNames;
        }

        // 32 lower-case hexadecimal digits.
        static bool IsRunId(string text)
        {
            if (text.Length != 32)
                return false;
            foreach (char c in text)
            {
                if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f'))
                    return false;
            }
            return true;
        }

        // An upper-case letter, then upper-case letters, digits and '-'.
        static bool IsCaseName(string text)
        {
            for (int i = 0; i < text.Length; i++)
            {
                char c = text[i];
                bool letter = c >= 'A' && c <= 'Z';
                if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '-')))
                    return false;
            }
            return text.Length > 0;
        }

        // Full results `full` (the bytes `data` of the file `fullName`) must be
        // of the run of `summary` (the file `summaryName`): a run stopped
        // between its two renames leaves its full results beside the summary
        // of an earlier run. Files of earlier programs have no identifier and
        // pair as before.
        internal static void RequireSameRun(SolverResults summary, string summaryName, SolverResults full,
                                            byte[] data, string fullName)
        {
            if (full.RunId == summary.RunId)
                return;
            int line = full.RunLine;
            if (full.RunId == null)
            {
                line = data.Length > 0 && data[data.Length - 1] == (byte)'\n' ? 0 : 1;
                foreach (byte b in data)
                {
                    if (b == (byte)'\n')
                        line++;
                }
            }
            throw new InvalidDataException(string.Format(CultureInfo.InvariantCulture,
                "{0}, line {1}: the full results are not of the run of the summary beside them ({2}): " +
                "a run stopped while it replaced them", fullName, line, summaryName));
        }

        // The full results beside a summary: .asres gives .asfull, any other
        // name .psfull.
        internal static string FullResultsPathOf(string summary)
        {
            return Path.ChangeExtension(summary, summary.EndsWith(".asres", StringComparison.Ordinal)
                                                 ? ".asfull" : ".psfull");
        }

        // The run identifier at the end of a results file ("RUN <id>" just
        // before "END"), read from its last bytes; null when the file is not
        // there or ends otherwise.
        internal static string RunIdAtEnd(string path)
        {
            const int Tail = 4 + 32 + 1 + 4;
            try
            {
                using (var stream = new FileStream(path, FileMode.Open, FileAccess.Read,
                                                   FileShare.ReadWrite | FileShare.Delete))
                {
                    if (stream.Length < Tail + 1)
                        return null;
                    var bytes = new byte[Tail + 1];
                    stream.Position = stream.Length - bytes.Length;
                    int got = 0, n;
                    while (got < bytes.Length && (n = stream.Read(bytes, got, bytes.Length - got)) > 0)
                        got += n;
                    string text = Encoding.ASCII.GetString(bytes, 0, got);
                    if (got != bytes.Length || !text.StartsWith("\nRUN ", StringComparison.Ordinal) ||
                        !text.EndsWith("\nEND\n", StringComparison.Ordinal))
                        return null;
                    string id = text.Substring(5, 32);
                    return IsRunId(id) ? id : null;
                }
            }
            catch (Exception error) when (error is IOException || error is UnauthorizedAccessException)
            {
                return null;
            }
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
