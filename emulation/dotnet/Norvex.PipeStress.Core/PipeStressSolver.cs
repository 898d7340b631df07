// Runs the PipeStress program on a model's fre file.

using System;
using System.IO;
using Norvex.Conduvia.Core;
using Norvex.Shared;

namespace Norvex.PipeStress.Core
{
    public sealed class PipeStressSolver : Solver
    {
        // Status of Run() for a fre file that was not written from the model
        // being solved.
        public const int StaleInput = -7;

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

        // Run the program on the fre file; 0 on success. A fre file that
        // records another model than the one of this solver (a save killed
        // between the model and its deck, a deck another program changed)
        // is not solved: its results would silently belong to another model.
        public int Run()
        {
            CheckUsable("Run");
            byte[] deck = null;
            try
            {
                if (File.Exists(freFile))
                    deck = File.ReadAllBytes(freFile);
            }
            catch (Exception failure) when (failure is IOException || failure is UnauthorizedAccessException)
            {
                deck = null;     // the program reports what it cannot read
            }
            if (deck != null && FreDeck.OriginOf(deck, SolvedModel) == FreDeck.Origin.OtherModel)
            {
                ClearOutcome();
                return Fail(StaleInput, "The fre file '" + freFile + "' was not written from the model being solved " +
                            "(it is stale, or another program changed it): write it again from the model " +
                            "(Model.WriteFreFile) before solving.", ResultsPathOf(freFile, ".psres"));
            }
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
