// Runs the PipeStress program on a model's fre file.

using System;
using Norvex.Conduvia.Core;
using Norvex.Shared;

namespace Norvex.PipeStress.Core
{
    public sealed class PipeStressSolver : Solver
    {
        readonly string freFile;
        readonly string thfFile;

        // `thfFile` null or "" runs without thermal input.
        public PipeStressSolver(string solverPath, Model model, string freFile, string thfFile)
            : base("PipeStressSolver", ".psres", solverPath, model, WorkingDirectoryOf(freFile, "freFile"))
        {
            this.freFile = HostPath.Absolute(freFile);
            this.thfFile = thfFile ?? "";
        }

        internal static string WorkingDirectoryOf(string input, string parameter)
        {
            Check.NotEmpty(input, parameter);
            return HostPath.DirName(HostPath.Absolute(input));
        }

        public string FreFile { get { return freFile; } }

        public string ThfFile { get { return thfFile; } }

        // Run the program on the fre file; 0 on success.
        public int Run()
        {
            CheckUsable("Run");
            return RunProgram(freFile, thfFile);
        }

        // The analysis model of the last successful run, else null.
        public AnalysisModel GetAnalysisModel()
        {
            SolverResults results = Results;
            return results == null || ResultsFile == null ? null : new AnalysisModel(results);
        }
    }
}
