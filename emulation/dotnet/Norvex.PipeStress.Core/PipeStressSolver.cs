// Runs the PipeStress program on a model's fre file.

using System;
using System.Collections.Generic;
using System.IO;
using System.Text;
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
                return Fail(StaleInput, StaleDeckReason(), ResultsPathOf(freFile, ".psres"));
            }
            return RunProgram(freFile, thfFile);
        }

        const string SharedDeck = "conception.fre";

        // Names the call that writes this study's deck, and the studies that
        // share a conception.fre with it: saving any of them writes the
        // deck of all.
        string StaleDeckReason()
        {
            string modelFile = SolvedModel.FileName;
            string study = string.IsNullOrEmpty(modelFile) ? null : HostPath.Stem(HostPath.BaseName(modelFile));
            var reason = new StringBuilder();
            reason.Append("The fre file '").Append(freFile).Append("' was not written from the model being solved");
            if (study != null)
                reason.Append(", study '").Append(study).Append('\'');
            reason.Append(" (it is stale, or another program changed it): write it again for this study with " +
                          "writeFreFile(velm, velmFilename) (saveVelm does it too) before solving.");
            if (study == null || HostPath.BaseName(freFile) != SharedDeck)
                return reason.ToString();
            var others = new List<string>();
            try
            {
                foreach (string path in Directory.GetFiles(HostPath.DirName(freFile), "*.velm"))
                {
                    string other = HostPath.Stem(HostPath.BaseName(path));
                    if (other != study)
                        others.Add(other);
                }
            }
            catch (Exception failure) when (failure is IOException || failure is UnauthorizedAccessException)
            {
                return reason.ToString();
            }
            if (others.Count == 0)
                return reason.ToString();
            others.Sort(StringComparer.Ordinal);
            reason.Append(" Warning: the studies '").Append(study).Append("', '").Append(string.Join("', '", others))
                  .Append("' share this " + SharedDeck + ": writing the deck of one replaces the deck of the others. " +
                          "Give each study a deck of its own: a directory of its own, or a '").Append(study)
                  .Append(".fre' beside its velm document (writeFreFile then rewrites that file instead).");
            return reason.ToString();
        }

        // The analysis model of the last successful run, else null.
        public AnalysisModel GetAnalysisModel()
        {
            SolverResults results = Results;
            return results == null || ResultsFile == null ? null : new AnalysisModel(results);
        }
    }
}
