// The few operating-system calls the object model needs that .NET has no
// portable API for, behind one interface: the C library's on Linux, the
// Win32 API's on Windows.  Callers see POSIX conventions on both: a file is
// an int descriptor, a failed call answers -1 (or false, or null) and leaves
// an errno value where Marshal.GetLastWin32Error() reads it.
// Compiled into each assembly that uses it, as an internal helper.

using System;
using System.ComponentModel;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;
using System.Threading;

namespace Norvex.Shared
{
    internal interface ISystemCalls
    {
        // Files, as open(2), write(2), fchmod(2), fsync(2), close(2),
        // unlink(2) and rename(2) (which replaces an existing target).
        int Open(string path, int flags, int mode);
        IntPtr Write(int fd, IntPtr buffer, UIntPtr count);
        int SetMode(int fd, int mode);
        int Sync(int fd);
        int Close(int fd);
        int Unlink(string path);
        int Rename(string source, string target);
        // The permission bits of an existing file, or false (also where
        // files have none).
        bool ModeOf(string path, out int mode);
        // strerror(3).
        string ErrorText(int error);

        // The exclusive lock of a directory, not taken yet (TryTake), held
        // until disposed, released by the system when the process dies.
        // Null when the directory cannot be opened for want of permission.
        IDirectoryLock DirectoryLock(string directory);

        // An entry point of the interpreter that hosts this process, or
        // IntPtr.Zero when none does.
        IntPtr HostSymbol(string name);

        // A native library loaded from exactly this path (the same handle
        // for every path naming the same file), or IntPtr.Zero with the
        // loader's reason; an entry point of it, or IntPtr.Zero.
        IntPtr LoadLibrary(string path, out string reason);
        IntPtr Symbol(IntPtr library, string name);
    }

    internal interface IDirectoryLock : IDisposable
    {
        // Takes the lock unless another holder, in this process or another,
        // has it: false then.
        bool TryTake();
        // "process N" for the holder where the system tells, else "another
        // process".
        string Holder();
    }

    internal static class SystemCalls
    {
        public static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;

        public static readonly ISystemCalls Current =
            OnWindows ? (ISystemCalls)new WindowsCalls() : new PosixCalls();
    }

    internal sealed class PosixCalls : ISystemCalls
    {
        const int O_RDONLY = 0, O_CLOEXEC = 0x80000, LOCK_EX = 2, LOCK_NB = 4, EINTR = 4, EAGAIN = 11, EPERM = 1, EACCES = 13;
        const int AT_FDCWD = -100, STATX_MODE = 0x2, StatxModeOffset = 28, RTLD_NOW = 2;

        public int Open(string path, int flags, int mode) { return open(path, flags, mode); }
        public IntPtr Write(int fd, IntPtr buffer, UIntPtr count) { return write(fd, buffer, count); }
        public int SetMode(int fd, int mode) { return fchmod(fd, mode); }
        public int Sync(int fd) { return fsync(fd); }
        public int Close(int fd) { return close(fd); }
        public int Unlink(string path) { return unlink(path); }
        public int Rename(string source, string target) { return rename(source, target); }

        public bool ModeOf(string path, out int mode)
        {
            mode = 0;
            var buffer = new byte[256];   // struct statx, 256 bytes on every architecture
            if (statx(AT_FDCWD, path, 0, STATX_MODE, buffer) != 0)
                return false;
            mode = BitConverter.ToUInt16(buffer, StatxModeOffset);
            return true;
        }

        public string ErrorText(int error)
        {
            IntPtr text = strerror(error);
            return text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text);
        }

        // flock(2) on the directory itself: it leaves no file behind, and
        // excludes other descriptors of the same process too.
        public IDirectoryLock DirectoryLock(string directory)
        {
            int fd;
            while ((fd = open(directory, O_RDONLY | O_CLOEXEC, 0)) < 0)
            {
                int error = Marshal.GetLastWin32Error();
                if (error == EACCES || error == EPERM)
                    return null;
                if (error != EINTR)
                    throw new IOException("Cannot lock the project directory '" + directory + "' (error " + error + ").");
            }
            return new Flock(fd, directory);
        }

        sealed class Flock : IDirectoryLock
        {
            const int AT_EMPTY_PATH = 0x1000;
            const uint STATX_INO = 0x100;
            int fd;
            readonly string directory;

            public Flock(int fd, string directory)
            {
                this.fd = fd;
                this.directory = directory;
            }

            public bool TryTake()
            {
                if (flock(fd, LOCK_EX | LOCK_NB) == 0)
                    return true;
                int error = Marshal.GetLastWin32Error();
                if (error != EAGAIN && error != EINTR)
                    throw new IOException("Cannot lock the project directory '" + directory + "' (error " + error + ").");
                return false;
            }

            // The process Linux's /proc/locks says holds the lock.
            public string Holder()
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
        }

        public IntPtr HostSymbol(string name)
        {
            try
            {
                return dlsym(dlopen(null, RTLD_NOW), name);
            }
            catch (DllNotFoundException)
            {
                return IntPtr.Zero;
            }
            catch (EntryPointNotFoundException)
            {
                return IntPtr.Zero;
            }
        }

        public IntPtr LoadLibrary(string path, out string reason)
        {
            IntPtr handle = dlopen(path, RTLD_NOW);
            reason = null;
            if (handle == IntPtr.Zero)
            {
                IntPtr text = dlerror();
                reason = text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text);
            }
            return handle;
        }

        public IntPtr Symbol(IntPtr library, string name) { return dlsym(library, name); }

        [DllImport("libc", SetLastError = true)]
        static extern int open(string path, int flags, int mode);

        [DllImport("libc", SetLastError = true)]
        static extern IntPtr write(int fd, IntPtr buffer, UIntPtr count);

        [DllImport("libc", SetLastError = true)]
        static extern int fchmod(int fd, int mode);

        [DllImport("libc", SetLastError = true)]
        static extern int fsync(int fd);

        [DllImport("libc", SetLastError = true)]
        static extern int close(int fd);

        [DllImport("libc", SetLastError = true)]
        static extern int unlink(string path);

        [DllImport("libc", SetLastError = true)]
        static extern int statx(int directoryFd, string path, int flags, uint mask, byte[] buffer);

        [DllImport("libc")]
        static extern IntPtr strerror(int error);

        [DllImport("libc", SetLastError = true)]
        static extern int rename(string source, string target);

        [DllImport("libc", SetLastError = true)]
        static extern int flock(int fd, int operation);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string file, int mode);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlsym(IntPtr handle, string name);

        [DllImport("libdl.so.2")]
        static extern IntPtr dlerror();
    }

    // Windows: a descriptor is a file handle's value (handles fit in 32
    // bits); Win32 errors become the errno values the callers test.
    internal sealed class WindowsCalls : ISystemCalls
    {
        const int O_ACCMODE = 0x3, O_WRONLY = 0x1, O_RDWR = 0x2, O_CREAT = 0x40, O_EXCL = 0x80;
        const int EPERM = 1, ENOENT = 2, EIO = 5, EBADF = 9, EACCES = 13, EEXIST = 17, ENOTDIR = 20,
                  EISDIR = 21, EINVAL = 22, ENOSPC = 28, EROFS = 30, ENAMETOOLONG = 38;
        const uint GENERIC_READ = 0x80000000, GENERIC_WRITE = 0x40000000;
        const uint FILE_SHARE_READ = 1, FILE_SHARE_WRITE = 2, FILE_SHARE_DELETE = 4;
        const uint CREATE_NEW = 1, OPEN_EXISTING = 3, OPEN_ALWAYS = 4, FILE_ATTRIBUTE_NORMAL = 0x80;
        const uint MOVEFILE_REPLACE_EXISTING = 1, MOVEFILE_WRITE_THROUGH = 8;
        const uint LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
        static readonly IntPtr Invalid = new IntPtr(-1);

        static IntPtr HandleOf(int fd) { return new IntPtr(fd); }

        // -1 (or false) with the errno value of the last Win32 error left
        // for Marshal.GetLastWin32Error().
        static int Failed()
        {
            SetLastError((uint)ErrnoOf(Marshal.GetLastWin32Error()));
            return -1;
        }

        static int ErrnoOf(int error)
        {
            switch (error)
            {
                case 2: case 3: case 15: case 53: case 123: case 161: return ENOENT;
                case 5: case 32: case 33: return EACCES;
                case 6: return EBADF;
                case 19: return EROFS;
                case 80: case 183: return EEXIST;
                case 87: return EINVAL;
                case 112: return ENOSPC;
                case 206: return ENAMETOOLONG;
                case 267: return ENOTDIR;
                default: return EIO;
            }
        }

        public int Open(string path, int flags, int mode)
        {
            int access = flags & O_ACCMODE;
            uint desired = access == O_WRONLY ? GENERIC_WRITE
                         : access == O_RDWR ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
            uint disposition = (flags & O_CREAT) == 0 ? OPEN_EXISTING
                             : (flags & O_EXCL) != 0 ? CREATE_NEW : OPEN_ALWAYS;
            IntPtr handle = CreateFileW(path, desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        IntPtr.Zero, disposition, FILE_ATTRIBUTE_NORMAL, IntPtr.Zero);
            if (handle == Invalid)
            {
                // A directory in the way reads as on the other systems.
                if (Marshal.GetLastWin32Error() == 5 && Directory.Exists(path))
                {
                    SetLastError(EISDIR);
                    return -1;
                }
                return Failed();
            }
            return (int)handle.ToInt64();
        }

        public IntPtr Write(int fd, IntPtr buffer, UIntPtr count)
        {
            uint want = (ulong)count > 0x40000000UL ? 0x40000000u : (uint)(ulong)count;
            uint written;
            if (!WriteFile(HandleOf(fd), buffer, want, out written, IntPtr.Zero))
                return new IntPtr(Failed());
            return new IntPtr(written);
        }

        // Files have no permission bits here.
        public int SetMode(int fd, int mode) { return 0; }

        public bool ModeOf(string path, out int mode)
        {
            mode = 0;
            return false;
        }

        public int Sync(int fd) { return FlushFileBuffers(HandleOf(fd)) ? 0 : Failed(); }
        public int Close(int fd) { return CloseHandle(HandleOf(fd)) ? 0 : Failed(); }
        public int Unlink(string path) { return DeleteFileW(path) ? 0 : Failed(); }

        public int Rename(string source, string target)
        {
            return MoveFileExW(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : Failed();
        }

        public string ErrorText(int error)
        {
            IntPtr text = strerror(error);
            return text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text);
        }

        // A directory cannot be locked itself here: the lock is a named
        // mutex of the session, named by the directory's full path (case
        // folded, as the file system compares names).  The system releases
        // a mutex whose owner died; the next holder takes it over.  A mutex
        // belongs to a thread, so the lock is released on the thread that
        // took it, as the using blocks that hold it do.
        public IDirectoryLock DirectoryLock(string directory)
        {
            string full = Path.GetFullPath(directory).TrimEnd('\\', '/').ToUpperInvariant();
            if (!Directory.Exists(full))
                throw new IOException("Cannot lock the project directory '" + directory + "' (error " + ENOENT + ").");
            string name;
            using (SHA256 sha = SHA256.Create())
            {
                var text = new StringBuilder("Local\\Norvex.ProjectLock.");
                foreach (byte b in sha.ComputeHash(Encoding.UTF8.GetBytes(full)))
                    text.Append(b.ToString("x2"));
                name = text.ToString();
            }
            return new NamedMutex(new Mutex(false, name));
        }

        sealed class NamedMutex : IDirectoryLock
        {
            Mutex mutex;
            bool held;
            public NamedMutex(Mutex mutex) { this.mutex = mutex; }

            public bool TryTake()
            {
                try
                {
                    held = mutex.WaitOne(0);
                }
                catch (AbandonedMutexException)
                {
                    // Its holder died: the lock is this thread's now.
                    held = true;
                }
                return held;
            }

            public string Holder() { return "another process"; }

            public void Dispose()
            {
                if (mutex != null)
                {
                    if (held)
                        mutex.ReleaseMutex();
                    mutex.Dispose();
                    mutex = null;
                }
            }
        }

        // The interpreter's DLL among the process's modules (python3X.dll;
        // python3.dll only forwards).
        public IntPtr HostSymbol(string name)
        {
            var modules = new IntPtr[1024];
            int needed;
            if (!K32EnumProcessModules(GetCurrentProcess(), modules, modules.Length * IntPtr.Size, out needed))
                return IntPtr.Zero;
            var text = new StringBuilder(260);
            for (int i = 0; i < Math.Min(needed / IntPtr.Size, modules.Length); i++)
            {
                text.Length = 0;
                if (GetModuleBaseNameW(GetCurrentProcess(), modules[i], text, text.Capacity) == 0)
                    continue;
                string module = text.ToString().ToLowerInvariant();
                if (module.StartsWith("python3", StringComparison.Ordinal) && module.EndsWith(".dll", StringComparison.Ordinal) &&
                    module != "python3.dll")
                {
                    IntPtr symbol = GetProcAddress(modules[i], name);
                    if (symbol != IntPtr.Zero)
                        return symbol;
                }
            }
            return IntPtr.Zero;
        }

        [DllImport("kernel32")]
        static extern IntPtr GetCurrentProcess();

        [DllImport("kernel32", SetLastError = true)]
        static extern bool K32EnumProcessModules(IntPtr process, [Out] IntPtr[] modules, int size, out int needed);

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode, EntryPoint = "K32GetModuleBaseNameW")]
        static extern int GetModuleBaseNameW(IntPtr process, IntPtr module, StringBuilder name, int size);

        public IntPtr LoadLibrary(string path, out string reason)
        {
            IntPtr handle = LoadLibraryExW(path, IntPtr.Zero, LOAD_WITH_ALTERED_SEARCH_PATH);
            reason = handle == IntPtr.Zero ? new Win32Exception(Marshal.GetLastWin32Error()).Message : null;
            return handle;
        }

        public IntPtr Symbol(IntPtr library, string name) { return GetProcAddress(library, name); }

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern IntPtr CreateFileW(string path, uint access, uint share, IntPtr security,
                                         uint disposition, uint attributes, IntPtr template);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool WriteFile(IntPtr file, IntPtr buffer, uint count, out uint written, IntPtr overlapped);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool FlushFileBuffers(IntPtr file);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool CloseHandle(IntPtr handle);

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern bool DeleteFileW(string path);

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern bool MoveFileExW(string source, string target, uint flags);

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern IntPtr LoadLibraryExW(string path, IntPtr reserved, uint flags);

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Ansi, BestFitMapping = false)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);

        // Called with SetLastError so that the runtime keeps the value set.
        [DllImport("kernel32", SetLastError = true)]
        static extern void SetLastError(uint error);

        // The system's C runtime, for the texts of errno values.
        [DllImport("msvcrt", CallingConvention = CallingConvention.Cdecl)]
        static extern IntPtr strerror(int error);
    }
}
