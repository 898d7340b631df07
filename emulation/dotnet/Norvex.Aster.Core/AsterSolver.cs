// Builds the Aster input of a model and runs the Aster program on it.

using System;
using Norvex.Conduvia.Core;
using Norvex.Shared;

namespace Norvex.Aster.Core
{
    public sealed class AsterSolver : Solver
    {
        readonly string velmFilename;
        readonly string thfFile;
        readonly bool keepDistantModels;
        readonly string inputFile;
        bool built;

        // The input is written beside the velm file, named after it:
        // "<study>.aster". `thfFile` null or "" runs without thermal input.
        public AsterSolver(string solverPath, Model model, string velmFilename, string thfFile,
                           bool keepDistantModels)
            : base("AsterSolver", ".asres", solverPath, model, WorkingDirectoryOf(velmFilename))
        {
            this.velmFilename = HostPath.Absolute(velmFilename);
            this.thfFile = thfFile ?? "";
            this.keepDistantModels = keepDistantModels;
            inputFile = HostPath.Join(WorkingDirectory, HostPath.Stem(HostPath.BaseName(this.velmFilename)) + ".aster");
        }

        static string WorkingDirectoryOf(string velmFilename)
        {
            Check.NotEmpty(velmFilename, "velmFilename");
            return HostPath.DirName(HostPath.Absolute(velmFilename));
        }

        public string VelmFilename { get { return velmFilename; } }

        // The Aster input that BuildAnalysisModel writes.
        public string InputFile { get { return inputFile; } }

        public string ThfFile { get { return thfFile; } }

        public bool KeepDistantModels { get { return keepDistantModels; } }

        // Write the Aster input from the model with the current thread's
        // culture. 0 on success; -1 when the model has no elements, -2 when
        // the input cannot be written. Distant parts (reaching no support)
        // are kept when `keepDistantModels` or the constructor's flag is true.
        public int BuildAnalysisModel(bool keepDistantModels)
        {
            CheckUsable("BuildAnalysisModel");
            built = false;
            int status = WriteAsterInput(inputFile, keepDistantModels || this.keepDistantModels);
            built = status == Success;
            return status;
        }

        // Run the program on the built input; 0 on success.
        public int Run()
        {
            CheckUsable("Run");
            if (!built)
            {
                ClearOutcome();
                return Fail(NotBuilt, "BuildAnalysisModel has not succeeded.", ResultsPathOf(inputFile, ".asres"));
            }
            return RunProgram(inputFile, thfFile);
        }
    }
}
