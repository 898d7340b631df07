// What both solver adapters share: the run of a solver program as a child
// process and its outcome.
//
// A run starts the program without a shell, in the working directory, with
// the input (and thermal input) as its arguments, waits at most Timeout
// seconds for it and maps its end to a status: 0 success, a positive value
// the program's own failure code, a negative value a failure of the adapter
// (no program, no input, time-out, ...). The program never outlives its
// run: it is killed on time-out and on Dispose, and the system kills it
// when the thread that started it ends (the process's end and Ctrl-C
// included). Every run leaves a run log beside its results file
// ("<results file>.log"), whose end says why a run failed; LastError says
// it too.

using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Norvex.SDK;
using Norvex.Shared;

[assembly: InternalsVisibleTo("Norvex.Aster.Core")]
[assembly: InternalsVisibleTo("Norvex.PipeStress.Core")]

namespace Norvex.Conduvia.Core
{
    public abstract partial class Solver : IDisposable
    {
        // Statuses of Run() and BuildAnalysisModel().
        public const int Success = 0;
        public const int FinishedWithWarnings = 1;
        public const int NoProgram = -1;
        public const int NoInput = -2;
        public const int TimedOut = -3;
        public const int NoResults = -4;
        public const int NotBuilt = -5;
        public const int Ended = -6;
        public const int EmptyModel = -1;
        public const int CannotWrite = -2;

        public const double DefaultTimeout = 600.0;

        readonly string solverPath;
        readonly Model model;
        readonly string workingDirectory;
        readonly string adapterName;
        readonly string resultsExtension;
        readonly object gate = new object();
        double timeout = DefaultTimeout;
        int runningPid;          // the child of the current run until it is reaped; 0 otherwise
        bool cancelled;
        bool disposed;
        int? exitCode;
        string output = "";
        string error = "";
        string resultsFile;
        string runLogFile;
        SolverResults results;

        internal Solver(string adapterName, string resultsExtension, string solverPath, Model model,
                        string workingDirectory)
        {
            RequireCom(adapterName + "..ctor");
            if (solverPath == null)
                throw new ArgumentNullException("solverPath");
            if (model == null)
                throw new ArgumentNullException("model");
            this.adapterName = adapterName;
            this.resultsExtension = resultsExtension;
            this.solverPath = solverPath;
            this.model = model;
            this.workingDirectory = workingDirectory;
        }

        // -- properties -----------------------------------------------------

        // Whether a run that ends with warnings counts as a success.
        public bool IgnoreWarnings { get; set; }

        // Seconds a run may take before the program is ended.
        public double Timeout
        {
            get { return timeout; }
            set
            {
                if (!(value > 0) || double.IsInfinity(value))
                    throw new ArgumentOutOfRangeException("value", "The time-out must be a positive number of seconds.");
                timeout = value;
            }
        }

        public string SolverPath { get { return solverPath; } }

        public string WorkingDirectory { get { return workingDirectory; } }

        // The program's exit code of the last run (minus the signal number
        // when a signal ended it), or null when no program ran.
        public int? ExitCode { get { return exitCode; } }

        // The program's standard output of the last run.
        public string LastOutput { get { return output; } }

        // The program's standard error of the last run, then, for a failed
        // run or build, the adapter's account of the failure.
        public string LastError { get { return error; } }

        // The results file of the last successful run, or null.
        public string ResultsFile { get { return resultsFile; } }

        // The run log of the last run or build, or null when none could be written.
        public string RunLogFile { get { return runLogFile; } }

        public bool IsDisposed { get { return disposed; } }

        internal Model SolvedModel { get { return model; } }

        internal SolverResults Results { get { return disposed ? null : results; } }

        // -- checks ---------------------------------------------------------

        static void RequireCom(string operation)
        {
            ComApartment.RequireInitialized(operation);
        }

        internal void CheckUsable(string operation)
        {
            if (disposed)
                throw new ObjectDisposedException(adapterName);
            RequireCom(adapterName + "." + operation);
        }

        // -- runs -----------------------------------------------------------

        internal void ClearOutcome()
        {
            exitCode = null;
            output = "";
            error = "";
            resultsFile = null;
            results = null;
            runLogFile = null;
        }

        // A failure found before the program runs (no program, no input, a
        // build that failed): recorded in LastError and the run log.
        internal int Fail(int status, string reason, string logBeside)
        {
            error += reason + "\n";
            WriteRunLog(logBeside, null, status, DateTime.UtcNow, DateTime.UtcNow);
            return status;
        }

        internal static string ResultsPathOf(string inputPath, string extension)
        {
            string name = HostPath.BaseName(inputPath);
            return inputPath.Substring(0, inputPath.Length - name.Length) + HostPath.Stem(name) + extension;
        }

        // Run the program on `inputPath` (and `thfPath` when not empty) and
        // return the status.
        internal int RunProgram(string inputPath, string thfPath)
        {
            ClearOutcome();
            string resultsPath = ResultsPathOf(inputPath, resultsExtension);
            string program = solverPath;
            if (program.Length == 0 || !File.Exists(program))
                return Fail(NoProgram, "No solver program at '" + program + "'.", resultsPath);
            if (!File.Exists(inputPath))
                return Fail(NoInput, "No solver input '" + inputPath + "'.", resultsPath);
            string[] arguments = string.IsNullOrEmpty(thfPath)
                ? new[] { HostPath.Absolute(program), inputPath }
                : new[] { HostPath.Absolute(program), inputPath, HostPath.Absolute(thfPath) };

            DateTime started = DateTime.UtcNow;
            int outFd = -1, errFd = -1, status;
            bool timedOut = false, cancelledRun;
            int code;
            try
            {
                outFd = Native.OutputOpen();
                errFd = Native.OutputOpen();
                if (outFd < 0 || errFd < 0)
                    return Fail(NoProgram, "Cannot capture the output of '" + program + "': " +
                                Native.Describe(Math.Min(outFd, errFd)) + ".", resultsPath);
                int pid;
                lock (gate)
                {
                    if (disposed)
                        throw new ObjectDisposedException(adapterName);
                    cancelled = false;
                    pid = Native.Spawn(arguments.Length, arguments, workingDirectory, outFd, errFd);
                    if (pid > 0)
                        runningPid = pid;
                }
                if (pid <= 0)
                    return Fail(NoProgram, "Cannot start '" + program + "': " + Native.Describe(pid) + ".", resultsPath);
                code = Wait(pid, out timedOut);
                lock (gate)
                    cancelledRun = cancelled;
                output = Native.ReadOutput(outFd);
                error = Native.ReadOutput(errFd);
            }
            finally
            {
                if (outFd >= 0) Native.Close(outFd);
                if (errFd >= 0) Native.Close(errFd);
            }
            DateTime finished = DateTime.UtcNow;
            exitCode = code;

            string reason = null;
            if (timedOut)
            {
                status = TimedOut;
                reason = string.Format(System.Globalization.CultureInfo.InvariantCulture,
                    "The solver program did not finish within {0} s and was ended.", timeout);
            }
            else if (cancelledRun)
            {
                status = Ended;
                reason = "The run was cancelled: the solver was disposed while its program ran.";
            }
            else if (code < 0)
            {
                status = Ended;
                reason = "The solver program was ended by signal " + (-code) + ".";
            }
            else if (code == FinishedWithWarnings && IgnoreWarnings)
            {
                status = Success;
            }
            else
            {
                status = code;
                if (code == FinishedWithWarnings)
                    reason = "The solver program finished with warnings (IgnoreWarnings is false).";
                else if (code != Success)
                    reason = "The solver program failed with exit code " + code + ".";
            }
            if (status == Success)
            {
                try
                {
                    results = SolverResults.Parse(File.ReadAllBytes(resultsPath), resultsPath);
                    resultsFile = resultsPath;
                }
                catch (Exception failure) when (failure is IOException || failure is UnauthorizedAccessException ||
                                                failure is InvalidDataException)
                {
                    status = NoResults;
                    reason = "Cannot read the results: " + failure.Message;
                }
            }
            if (reason != null)
                error += reason + "\n";
            WriteRunLog(resultsPath, arguments, status, started, finished);
            return status;
        }

        // Wait for the child, ending it when the time is up; its exit code,
        // or minus the signal number that ended it.
        int Wait(int pid, out bool timedOut)
        {
            timedOut = false;
            var clock = Stopwatch.StartNew();
            int pause = 1;
            while (true)
            {
                int status, state;
                lock (gate)
                {
                    state = Native.TryWait(pid, out status);
                    if (state != 0)
                        runningPid = 0;
                }
                if (state == 1)
                    return status;
                if (state < 0)
                    return -1;      // reaped elsewhere: the outcome is unknown
                if (!timedOut && clock.Elapsed.TotalSeconds >= timeout)
                {
                    timedOut = true;
                    lock (gate)
                    {
                        if (runningPid == pid)
                            Native.Kill(pid);
                    }
                }
                Thread.Sleep(pause);
                pause = Math.Min(pause * 2, 20);
            }
        }

        void WriteRunLog(string resultsPath, string[] arguments, int status, DateTime started, DateTime finished)
        {
            string path = resultsPath + ".log";
            var log = new StringBuilder();
            log.Append("adapter: ").Append(adapterName).Append('\n');
            log.Append("program: ").Append(solverPath).Append('\n');
            if (arguments != null)
            {
                log.Append("arguments:");
                for (int i = 1; i < arguments.Length; i++)
                    log.Append(" '").Append(arguments[i].Replace("'", "'\\''")).Append('\'');
                log.Append('\n');
            }
            log.Append("working directory: ").Append(workingDirectory).Append('\n');
            log.Append("started: ").Append(started.ToString("yyyy-MM-ddTHH:mm:ss.fffZ")).Append('\n');
            log.Append("finished: ").Append(finished.ToString("yyyy-MM-ddTHH:mm:ss.fffZ")).Append('\n');
            log.Append("exit code: ").Append(exitCode.HasValue ? exitCode.Value.ToString() : "none (no program ran)").Append('\n');
            log.Append("status: ").Append(status).Append(status == Success ? " (success)" : " (failure)").Append('\n');
            log.Append("results: ").Append(resultsFile ?? "none").Append('\n');
            string earlier = resultsFile == null ? EarlierResults.Account(resultsPath) : null;
            if (earlier != null)
                log.Append(earlier).Append('\n');
            else if (results != null && results.RunId != null)
                log.Append("run: ").Append(results.RunId).Append('\n');
            log.Append("--- standard output ---\n").Append(output);
            if (output.Length > 0 && !output.EndsWith("\n", StringComparison.Ordinal)) log.Append('\n');
            log.Append("--- standard error and the adapter's account ---\n").Append(error);
            if (error.Length > 0 && !error.EndsWith("\n", StringComparison.Ordinal)) log.Append('\n');
            try
            {
                AtomicFile.WriteAllText(path, log.ToString(), true);
                runLogFile = path;
            }
            catch (Exception failure) when (failure is IOException || failure is UnauthorizedAccessException)
            {
                error += "Cannot write the run log '" + path + "': " + failure.Message + "\n";
            }
        }

        // End a program that still runs and release the run's results.
        // Calling it again does nothing.
        public void Dispose()
        {
            lock (gate)
            {
                disposed = true;
                if (runningPid != 0)
                {
                    cancelled = true;
                    Native.Kill(runningPid);
                }
            }
            results = null;
        }

        public override string ToString()
        {
            return GetType().FullName + " (" + solverPath + ")";
        }

        // The child-process helper of the native PipeStress library, which
        // lies beside the assemblies.
        internal static class Native
        {
            const string Library = "Norvex.PipeStress.lib";

            [DllImport(Library, EntryPoint = "nvx_output_open")]
            public static extern int OutputOpen();

            [DllImport(Library, EntryPoint = "nvx_output_read")]
            static extern long OutputRead(int fd, byte[] buffer, UIntPtr size, long offset);

            [DllImport(Library, EntryPoint = "nvx_close")]
            public static extern int Close(int fd);

            [DllImport(Library, EntryPoint = "nvx_spawn")]
            static extern int NativeSpawn(int argc, IntPtr[] argv, byte[] directory, int outFd, int errFd);

            [DllImport(Library, EntryPoint = "nvx_try_wait")]
            public static extern int TryWait(int pid, out int status);

            [DllImport(Library, EntryPoint = "nvx_kill")]
            public static extern int Kill(int pid);

            static byte[] Utf8Z(string text)
            {
                return Encoding.UTF8.GetBytes(text + "\0");
            }

            // Paths go to the system as UTF-8 bytes, whatever the locale.
            public static int Spawn(int argc, string[] argv, string directory, int outFd, int errFd)
            {
                var handles = new GCHandle[argc];
                var pointers = new IntPtr[argc + 1];
                try
                {
                    for (int i = 0; i < argc; i++)
                    {
                        handles[i] = GCHandle.Alloc(Utf8Z(argv[i]), GCHandleType.Pinned);
                        pointers[i] = handles[i].AddrOfPinnedObject();
                    }
                    return NativeSpawn(argc, pointers, string.IsNullOrEmpty(directory) ? null : Utf8Z(directory),
                                       outFd, errFd);
                }
                finally
                {
                    foreach (GCHandle handle in handles)
                    {
                        if (handle.IsAllocated)
                            handle.Free();
                    }
                }
            }

            public static string ReadOutput(int fd)
            {
                var data = new MemoryStream();
                var buffer = new byte[65536];
                long offset = 0;
                while (true)
                {
                    long count = OutputRead(fd, buffer, (UIntPtr)buffer.Length, offset);
                    if (count <= 0)
                        break;
                    data.Write(buffer, 0, (int)count);
                    offset += count;
                }
                return new UTF8Encoding(false, false).GetString(data.ToArray());
            }

            public static string Describe(int negativeErrno)
            {
                string text = SystemCalls.Current.ErrorText(-negativeErrno);
                return text ?? "error " + (-negativeErrno);
            }
        }
    }
}
