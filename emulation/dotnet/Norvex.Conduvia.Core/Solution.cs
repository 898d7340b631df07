// The results of a finished solver run, read back from its results file
// (the summary) and, when asked for, from the full results file beside it
// (same name, extension .psfull or .asfull); both stay open until Dispose().

using System;
using System.Collections.Generic;
using System.IO;

namespace Norvex.Conduvia.Core
{
    public sealed class Solution : IDisposable
    {
        readonly object owner;
        readonly Solver solver;
        readonly string resultsFile;
        readonly string fullResultsFile;
        readonly object gate = new object();
        FileStream stream;
        FileStream fullStream;
        SolverResults results;
        SolverResults full;
        bool disposed;

        public Solution(object owner, Solver solver)
        {
            if (solver == null)
                throw new ArgumentNullException("solver");
            if (solver.IsDisposed || solver.ResultsFile == null)
                throw new InvalidOperationException("The solver has no results: it has not run successfully.");
            this.owner = owner;
            this.solver = solver;
            resultsFile = solver.ResultsFile;
            try
            {
                stream = new FileStream(resultsFile, FileMode.Open, FileAccess.Read,
                                        FileShare.ReadWrite | FileShare.Delete);
            }
            catch (Exception error) when (error is IOException || error is UnauthorizedAccessException)
            {
                throw new FileNotFoundException("Cannot open the results file '" + resultsFile + "': " + error.Message,
                                                resultsFile);
            }
            try
            {
                var data = new MemoryStream();
                stream.CopyTo(data);
                results = SolverResults.Parse(data.ToArray(), resultsFile);
            }
            catch
            {
                stream.Dispose();
                throw;
            }
            // The programs write both files together: when the summary was
            // read, its full results are beside it (unless another program
            // wrote only a summary).
            fullResultsFile = SolverResults.FullResultsPathOf(resultsFile);
            try
            {
                fullStream = new FileStream(fullResultsFile, FileMode.Open, FileAccess.Read,
                                            FileShare.ReadWrite | FileShare.Delete);
            }
            catch (Exception error) when (error is IOException || error is UnauthorizedAccessException)
            {
                fullStream = null;
            }
        }

        // The full results, read on first use.
        SolverResults Full()
        {
            lock (gate)
            {
                Read();
                if (full != null)
                    return full;
                if (fullStream == null)
                    throw new InvalidOperationException("The solver wrote no full results ('" + fullResultsFile +
                                                        "' could not be opened).");
                var data = new MemoryStream();
                fullStream.Position = 0;
                fullStream.CopyTo(data);
                byte[] bytes = data.ToArray();
                SolverResults read = SolverResults.Parse(bytes, fullResultsFile, 2);
                SolverResults.RequireSameRun(results, resultsFile, read, bytes, fullResultsFile);
                full = read;
                return full;
            }
        }

        SolverResults Read()
        {
            SolverResults current = results;
            if (disposed || current == null)
                throw new ObjectDisposedException("Solution");
            return current;
        }

        public Solver Solver { get { return solver; } }

        public object Owner { get { return owner; } }

        public string ResultsFile { get { return resultsFile; } }

        public bool IsDisposed { get { return disposed; } }

        public string Program { get { return Read().Program; } }

        public string Module { get { return Read().Module; } }

        /// <summary>The input file name the program recorded (no directory).</summary>
        public string Input { get { return Read().Input; } }

        /// <summary>The thermal input file name the program recorded, or null.</summary>
        public string ThermalInput { get { return Read().ThermalInput; } }

        public string Status { get { return Read().Status; } }

        public int NodeCount { get { return Read().NodeCount; } }

        public int ElementCount { get { return Read().ElementCount; } }

        public int SupportCount { get { return Read().SupportCount; } }

        public double TotalLength { get { return Read().TotalLength; } }

        public double TotalMass { get { return Read().TotalMass; } }

        public double TotalWeight { get { return Read().TotalWeight; } }

        // The program's warnings, in its order.
        public List<string> Warnings { get { return new List<string>(Read().Warnings); } }

        // Per element: "id", "length" (m), "mass" (kg), "growth" (thermal, m).
        public List<Dictionary<string, object>> Elements
        {
            get
            {
                var list = new List<Dictionary<string, object>>();
                foreach (double[] e in Read().Elements)
                {
                    list.Add(new Dictionary<string, object> {
                        { "id", (int)e[0] }, { "length", e[1] }, { "mass", e[2] }, { "growth", e[3] } });
                }
                return list;
            }
        }

        // Per support: "node", "type", "angle" (rad), "fx", "fy", "fz" (N).
        public List<Dictionary<string, object>> Reactions
        {
            get
            {
                var list = new List<Dictionary<string, object>>();
                foreach (SolverResults.Reaction r in Read().Reactions)
                {
                    list.Add(new Dictionary<string, object> {
                        { "node", r.Node }, { "type", r.Type }, { "angle", r.Angle },
                        { "fx", r.Fx }, { "fy", r.Fy }, { "fz", r.Fz } });
                }
                return list;
            }
        }

        // -- full results ----------------------------------------------------

        /// <summary>Path of the full results file (whether or not it exists).</summary>
        public string FullResultsFile { get { return fullResultsFile; } }

        /// <summary>True when the full results file was there when the
        /// solution was made.</summary>
        public bool HasFullResults { get { Read(); return fullStream != null; } }

        /// <summary>The kind of analysis ("FRAME-3D").</summary>
        public string Analysis { get { return Full().Analysis; } }

        /// <summary>The beam theory of the elements ("TIMOSHENKO").</summary>
        public string BeamTheory { get { return Full().BeamTheory; } }

        /// <summary>The material the analysis used (its expansion coefficient
        /// that of the thermal input when it gave one).</summary>
        public Material Material { get { return Full().Material; } }

        /// <summary>The names of the load cases, as the results list them
        /// ("SUS", "EXP", "OPE").</summary>
        public string[] LoadCaseNames { get { return (string[])Full().CaseNames.Clone(); } }

        /// <summary>The load case of that name ("SUS", "EXP", "OPE"); any other
        /// name raises ArgumentException.</summary>
        public LoadCaseResults GetLoadCase(string name)
        {
            if (name == null)
                throw new ArgumentNullException("name");
            SolverResults results = Full();
            LoadCaseResults result;
            if (!results.Cases.TryGetValue(name, out result))
                throw new ArgumentException("Unknown load case '" + name + "': " + Alternatives(results.CaseNames) + ".",
                                            "name");
            return result;
        }

        // "SUS, EXP or OPE".
        static string Alternatives(string[] names)
        {
            if (names.Length == 1)
                return names[0];
            return string.Join(", ", names, 0, names.Length - 1) + " or " + names[names.Length - 1];
        }

        /// <summary>Sustained case: weights of pipes and contents, extra loads.</summary>
        public LoadCaseResults Sustained { get { return GetLoadCase("SUS"); } }

        /// <summary>Expansion case: temperatures against the installation temperature.</summary>
        public LoadCaseResults Expansion { get { return GetLoadCase("EXP"); } }

        /// <summary>Operating case: both.</summary>
        public LoadCaseResults Operating { get { return GetLoadCase("OPE"); } }

        // Close the results files and free the results; disposes the solver.
        // Calling it again does nothing.
        public void Dispose()
        {
            lock (gate)
            {
                if (disposed)
                    return;
                disposed = true;
                stream.Dispose();
                if (fullStream != null)
                    fullStream.Dispose();
                results = null;
                full = null;
            }
            solver.Dispose();
        }

        public override string ToString()
        {
            return "Norvex.Conduvia.Core.Solution (" + resultsFile + ")";
        }
    }

    // The analysed model of a finished run, as the program reported it.
    public sealed class AnalysisModel
    {
        readonly SolverResults results;

        internal AnalysisModel(SolverResults results)
        {
            this.results = results;
        }

        public int NodeCount { get { return results.NodeCount; } }

        public int ElementCount { get { return results.ElementCount; } }

        public int SupportCount { get { return results.SupportCount; } }

        public double TotalLength { get { return results.TotalLength; } }

        public double TotalMass { get { return results.TotalMass; } }

        public string Module { get { return results.Module; } }

        public override string ToString()
        {
            return "AnalysisModel (" + NodeCount + " nodes, " + ElementCount + " elements)";
        }
    }
}
