// The lock of a project directory: the system's lock of the directory
// (SystemCalls.cs: flock(2) on the directory itself where there is one), so
// it leaves no file behind, is released by the system when a process dies
// (kill -9 included), and excludes other view models of the same process
// too.
//
// The wait for it is bounded: after WaitSeconds (30 seconds, or what the
// environment variable NORVEX_PROJECT_LOCK_WAIT says) it fails with an
// IOException that names the process holding the lock where the system
// tells (Linux's /proc/locks).  A Ctrl-C ends the wait at once: the host
// interpreter's signal handlers run while it waits, and when one raises
// (KeyboardInterrupt), the wait fails with OperationCanceledException and
// the interrupt reaches the script as the call returns.

using System;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using Norvex.Shared;

namespace Norvex.Conduvia.Project
{
    internal sealed class ProjectLock : IDisposable
    {
        const int PollMilliseconds = 20;
        const double DefaultWaitSeconds = 30;

        IDirectoryLock held;

        ProjectLock(IDirectoryLock held)
        {
            this.held = held;
        }

        // How long a wait for the lock lasts at most.
        public static double WaitSeconds
        {
            get
            {
                string text = Environment.GetEnvironmentVariable("NORVEX_PROJECT_LOCK_WAIT");
                double seconds;
                if (!string.IsNullOrEmpty(text) &&
                    double.TryParse(text, NumberStyles.Float, CultureInfo.InvariantCulture, out seconds) &&
                    seconds >= 0 && !double.IsInfinity(seconds))
                    return seconds;
                return DefaultWaitSeconds;
            }
        }

        // Waits until no other holder has the directory's lock.
        public static ProjectLock Take(string directory)
        {
            ProjectLock taken = TryTake(directory);
            if (taken == null)
                throw new UnauthorizedAccessException("Access to the path '" + directory + "' is denied.");
            return taken;
        }

        // The same, or null when the directory cannot be opened for want of
        // permission (a project that can be read but not changed).
        public static ProjectLock TryTake(string directory)
        {
            IDirectoryLock directoryLock = SystemCalls.Current.DirectoryLock(directory);
            if (directoryLock == null)
                return null;
            try
            {
                Wait(directoryLock, directory);
            }
            catch
            {
                directoryLock.Dispose();
                throw;
            }
            return new ProjectLock(directoryLock);
        }

        static void Wait(IDirectoryLock directoryLock, string directory)
        {
            double seconds = WaitSeconds;
            DateTime deadline = DateTime.UtcNow.AddSeconds(seconds);
            for (;;)
            {
                if (directoryLock.TryTake())
                    return;
                if (DateTime.UtcNow >= deadline)
                    throw new IOException(string.Format(CultureInfo.InvariantCulture,
                        "The project directory '{0}' is locked by {1}: waited {2} seconds.",
                        directory, directoryLock.Holder(), seconds));
                if (Interrupted())
                    throw new OperationCanceledException(
                        "The wait for the lock of the project directory '" + directory + "' was interrupted.");
            }
        }

        // Sleeps one poll interval, then runs the host interpreter's pending
        // signal handlers, when the process is one: true when one raised
        // (Ctrl-C's KeyboardInterrupt), which is then raised again for the
        // host, once this call has returned.
        static bool Interrupted()
        {
            System.Threading.Thread.Sleep(PollMilliseconds);
            return HostSignals.Raised();
        }

        public void Dispose()
        {
            if (held != null)
            {
                held.Dispose();
                held = null;
            }
        }
    }

    // The signal check of the interpreter that hosts this runtime, found by
    // name in the process (none when no interpreter hosts it).
    internal static class HostSignals
    {
        delegate int IntFunction();
        delegate void VoidFunction();
        delegate void ReleaseFunction(int state);

        static readonly IntFunction ensure = Find<IntFunction>("PyGILState_Ensure");
        static readonly ReleaseFunction release = Find<ReleaseFunction>("PyGILState_Release");
        static readonly IntFunction check = Find<IntFunction>("PyErr_CheckSignals");
        static readonly VoidFunction clear = Find<VoidFunction>("PyErr_Clear");
        static readonly VoidFunction interrupt = Find<VoidFunction>("PyErr_SetInterrupt");

        static T Find<T>(string name) where T : class
        {
            IntPtr symbol = SystemCalls.Current.HostSymbol(name);
            return symbol == IntPtr.Zero ? null : Marshal.GetDelegateForFunctionPointer(symbol, typeof(T)) as T;
        }

        // The interpreter's handlers run for the signals that came since
        // its last check (on its main thread only): true when one raised.
        public static bool Raised()
        {
            if (ensure == null || release == null || check == null || clear == null || interrupt == null)
                return false;
            int state = ensure();
            try
            {
                if (check() == 0)
                    return false;
                clear();
                interrupt();
                return true;
            }
            finally
            {
                release(state);
            }
        }
    }
}
