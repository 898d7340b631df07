// The lock of a project directory: flock(2) on the directory itself, so it
// leaves no file behind, is released by the system when a process dies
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

namespace Norvex.Conduvia.Project
{
    internal sealed class ProjectLock : IDisposable
    {
        const int O_RDONLY = 0, O_CLOEXEC = 0x80000, LOCK_EX = 2, LOCK_NB = 4;
        const int EINTR = 4, EAGAIN = 11, EPERM = 1, EACCES = 13;
        const int PollMilliseconds = 20;
        const double DefaultWaitSeconds = 30;

        int fd;

        ProjectLock(int fd)
        {
            this.fd = fd;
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
            int fd;
            while ((fd = open(directory, O_RDONLY | O_CLOEXEC)) < 0)
            {
                int error = Marshal.GetLastWin32Error();
                if (error == EACCES || error == EPERM)
                    return null;
                if (error != EINTR)
                    throw new IOException("Cannot lock the project directory '" + directory + "' (error " + error + ").");
            }
            try
            {
                Wait(fd, directory);
            }
            catch
            {
                close(fd);
                throw;
            }
            return new ProjectLock(fd);
        }

        static void Wait(int fd, string directory)
        {
            double seconds = WaitSeconds;
            DateTime deadline = DateTime.UtcNow.AddSeconds(seconds);
            for (;;)
            {
                if (flock(fd, LOCK_EX | LOCK_NB) == 0)
                    return;
                int error = Marshal.GetLastWin32Error();
                if (error != EAGAIN && error != EINTR)
                    throw new IOException("Cannot lock the project directory '" + directory + "' (error " + error + ").");
                if (DateTime.UtcNow >= deadline)
                    throw new IOException(string.Format(CultureInfo.InvariantCulture,
                        "The project directory '{0}' is locked by {1}: waited {2} seconds.",
                        directory, Holder(fd), seconds));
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

        // "process N" for the process /proc/locks says holds the lock, else
        // "another process".
        static string Holder(int fd)
        {
            try
            {
                var buffer = new byte[256];   // struct statx
                if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, buffer) != 0)
                    return "another process";
                ulong inode = BitConverter.ToUInt64(buffer, 32);
                uint major = BitConverter.ToUInt32(buffer, 136), minor = BitConverter.ToUInt32(buffer, 140);
                string file = string.Format(CultureInfo.InvariantCulture, "{0:x2}:{1:x2}:{2}", major, minor, inode);
                foreach (string line in File.ReadAllLines("/proc/locks"))
                {
                    string[] fields = line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
                    if (fields.Length >= 6 && fields[1] == "FLOCK" && fields[5] == file)
                        return "process " + fields[4];
                }
            }
            catch (IOException)
            {
            }
            catch (UnauthorizedAccessException)
            {
            }
            return "another process";
        }

        public void Dispose()
        {
            if (fd >= 0)
            {
                close(fd);
                fd = -1;
            }
        }

        const int AT_EMPTY_PATH = 0x1000;
        const uint STATX_INO = 0x100;

        [DllImport("libc", SetLastError = true)]
        static extern int open(string path, int flags);

        [DllImport("libc", SetLastError = true)]
        static extern int flock(int fd, int operation);

        [DllImport("libc", SetLastError = true)]
        static extern int close(int fd);

        [DllImport("libc", SetLastError = true)]
        static extern int statx(int directoryFd, string path, int flags, uint mask, byte[] buffer);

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
            try
            {
                IntPtr symbol = dlsym(dlopen(null, RTLD_NOW), name);
                return symbol == IntPtr.Zero ? null : Marshal.GetDelegateForFunctionPointer(symbol, typeof(T)) as T;
            }
            catch (DllNotFoundException)
            {
                return null;
            }
            catch (EntryPointNotFoundException)
            {
                return null;
            }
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

        const int RTLD_NOW = 2;

        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string file, int mode);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlsym(IntPtr handle, string name);
    }
}
