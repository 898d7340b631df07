// The results of a finished solver run, read back from its results file,
// which stays open until Dispose().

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
        FileStream stream;
        SolverResults results;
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

        // Close the results file and free the results; disposes the solver.
        // Calling it again does nothing.
        public void Dispose()
        {
            if (disposed)
                return;
            disposed = true;
            stream.Dispose();
            results = null;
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
