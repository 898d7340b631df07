// The short temporaries (".nvxtmp." + 12 hexadecimal digits + ".tmp") of
// the writes that take any name (run logs, Aster inputs): a write killed
// before its rename leaves its temporary behind, and the next such write in
// that folder removes it. Only what is provably such a temporary goes: a
// name of that form, a regular file (no link is followed, no FIFO opened
// for long) of this user, that no live writer holds locked (a writer locks
// its temporary until it is renamed), and that is empty or starts as a run
// log or an Aster input does. Anything else of that name stays.

using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Norvex.Shared
{
    internal static class ShortTemporaries
    {
        public const string Prefix = ".nvxtmp.", Suffix = ".tmp";
        public const int Digits = 12;
        // How the files written through such temporaries start.
        static readonly string[] Starts = { "adapter: ", "NORVEX-ASTER " };

        const int O_RDONLY = 0, O_NONBLOCK = 0x800, O_NOFOLLOW = 0x20000, O_CLOEXEC = 0x80000;
        const int EWOULDBLOCK = 11, LOCK_EX = 2, LOCK_NB = 4, AT_FDCWD = -100, AT_EMPTY_PATH = 0x1000,
                  AT_SYMLINK_NOFOLLOW = 0x100;
        const int StatxBasic = 0x7ff, UidOffset = 20, ModeOffset = 28, InodeOffset = 32,
                  DeviceOffset = 136, S_IFMT = 0xF000, S_IFREG = 0x8000;

        public static bool IsName(string name)
        {
            if (name.Length != Prefix.Length + Digits + Suffix.Length ||
                !name.StartsWith(Prefix, StringComparison.Ordinal) ||
                !name.EndsWith(Suffix, StringComparison.Ordinal))
                return false;
            for (int i = Prefix.Length; i < Prefix.Length + Digits; i++)
            {
                char c = name[i];
                if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f'))
                    return false;
            }
            return true;
        }

        // Removes from `directory` the short temporaries of stopped writes;
        // what cannot be checked stays.
        public static void RemoveStopped(string directory)
        {
            string[] paths;
            try
            {
                paths = Directory.GetFiles(directory, Prefix + "*" + Suffix);
            }
            catch (Exception error) when (error is IOException || error is UnauthorizedAccessException)
            {
                return;
            }
            foreach (string path in paths)
            {
                if (!IsName(Path.GetFileName(path)))
                    continue;
                if (SystemCalls.OnWindows)
                    WindowsTemporaries.RemoveIfStopped(path);
                else
                    RemoveIfStopped(path);
            }
        }

        static void RemoveIfStopped(string path)
        {
            int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return;
            try
            {
                var opened = new byte[256];
                if (statx(fd, "", AT_EMPTY_PATH, StatxBasic, opened) != 0 ||
                    (BitConverter.ToUInt16(opened, ModeOffset) & S_IFMT) != S_IFREG ||
                    BitConverter.ToUInt32(opened, UidOffset) != geteuid() ||
                    flock(fd, LOCK_EX | LOCK_NB) != 0 || !StartsAsOurs(fd))
                    return;
                // Still holding the lock, and the name still this file: no
                // writer can take it over meanwhile.
                if (SameFile(opened, path))
                    unlink(path);
            }
            finally
            {
                close(fd);
            }
        }

        static bool StartsAsOurs(int fd)
        {
            var start = new byte[16];
            return StartsAsOurs(start, (long)pread(fd, start, (UIntPtr)(ulong)start.Length, 0));
        }

        // Whether the first `got` bytes of a file, `start`, are those of an
        // empty file or of one written through such a temporary.
        internal static bool StartsAsOurs(byte[] start, long got)
        {
            if (got == 0)
                return true;
            if (got < 0)
                return false;
            string text = Encoding.ASCII.GetString(start, 0, (int)got);
            foreach (string kind in Starts)
            {
                if (text.Length >= kind.Length && text.StartsWith(kind, StringComparison.Ordinal))
                    return true;
            }
            return false;
        }

        // Whether `path` (its last component not followed) is the file whose
        // statx record is `opened`.
        public static bool SameFile(byte[] opened, string path)
        {
            var named = new byte[256];
            return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, StatxBasic, named) == 0 &&
                   BitConverter.ToUInt64(named, InodeOffset) == BitConverter.ToUInt64(opened, InodeOffset) &&
                   BitConverter.ToUInt64(named, DeviceOffset) == BitConverter.ToUInt64(opened, DeviceOffset);
        }

        // Locks the temporary a write just created at `path` as its fd;
        // false when a clean-up removed it before the lock (another name is
        // then tried).
        public static bool Hold(int fd, string path)
        {
            if (SystemCalls.OnWindows)
                return WindowsTemporaries.Hold(fd);
            // A file system without locks writes unlocked, as before.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 && Marshal.GetLastWin32Error() == EWOULDBLOCK)
                return false;
            var opened = new byte[256];
            return statx(fd, "", AT_EMPTY_PATH, StatxBasic, opened) == 0 && SameFile(opened, path);
        }

        [DllImport("libc", SetLastError = true)]
        static extern int open(string path, int flags);

        [DllImport("libc", SetLastError = true)]
        static extern int close(int fd);

        [DllImport("libc", SetLastError = true)]
        static extern int flock(int fd, int operation);

        [DllImport("libc", SetLastError = true)]
        static extern IntPtr pread(int fd, byte[] buffer, UIntPtr count, long offset);

        [DllImport("libc", SetLastError = true)]
        static extern int unlink(string path);

        [DllImport("libc")]
        static extern uint geteuid();

        [DllImport("libc", SetLastError = true)]
        static extern int statx(int directoryFd, string path, int flags, uint mask, byte[] buffer);
    }

    // Windows: a write's temporary is open with every sharing mode (so that
    // it is renamed while open) and stays open until renamed; the writer's
    // lock is LockFileEx's exclusive lock of one byte far beyond any data
    // (a byte-range lock there bars reads of its range; this one bars none),
    // released by the system when its holder dies. Files have no owner to
    // check here.
    internal static class WindowsTemporaries
    {
        const uint GENERIC_READ = 0x80000000, DELETE = 0x10000, FILE_SHARE_ALL = 7, OPEN_EXISTING = 3;
        const uint FILE_FLAG_OPEN_REPARSE_POINT = 0x200000, FILE_TYPE_DISK = 1;
        const uint FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
        const uint LOCKFILE_FAIL_IMMEDIATELY = 1, LOCKFILE_EXCLUSIVE_LOCK = 2, LockOffsetHigh = 0x7FFFFFFF;
        const int FileStandardInfo = 1, FileDispositionInfo = 4;
        static readonly IntPtr Invalid = new IntPtr(-1);

        [StructLayout(LayoutKind.Sequential)]
        struct Overlapped
        {
            public UIntPtr Internal, InternalHigh;
            public uint Offset, OffsetHigh;
            public IntPtr Event;
        }

        static bool LockNow(IntPtr handle)
        {
            var at = new Overlapped { OffsetHigh = LockOffsetHigh };
            return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, ref at);
        }

        // Locks the temporary just created as `fd` (a file handle's value);
        // false when a clean-up deleted it before the lock.
        public static bool Hold(int fd)
        {
            IntPtr handle = new IntPtr(fd);
            if (!LockNow(handle))
                return false;
            var info = new byte[24];   // FILE_STANDARD_INFO: DeletePending at 20
            return GetFileInformationByHandleEx(handle, FileStandardInfo, info, info.Length) && info[20] == 0;
        }

        public static void RemoveIfStopped(string path)
        {
            IntPtr handle = CreateFileW(path, GENERIC_READ | DELETE, FILE_SHARE_ALL, IntPtr.Zero, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, IntPtr.Zero);
            if (handle == Invalid)
                return;
            try
            {
                var info = new byte[52];   // BY_HANDLE_FILE_INFORMATION: attributes first
                var start = new byte[16];
                uint got;
                var at = new Overlapped();
                if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, info) ||
                    (BitConverter.ToUInt32(info, 0) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
                    !LockNow(handle) || !ReadFile(handle, start, (uint)start.Length, out got, ref at) ||
                    !ShortTemporaries.StartsAsOurs(start, got))
                    return;
                // Deleted through this handle, the lock still held: the very
                // file checked goes, whatever its name is by now.
                var dispose = new byte[] { 1, 0, 0, 0 };
                SetFileInformationByHandle(handle, FileDispositionInfo, dispose, dispose.Length);
            }
            finally
            {
                CloseHandle(handle);
            }
        }

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        static extern IntPtr CreateFileW(string path, uint access, uint share, IntPtr security,
                                         uint disposition, uint attributes, IntPtr template);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool LockFileEx(IntPtr file, uint flags, uint reserved, uint countLow, uint countHigh,
                                      ref Overlapped at);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool ReadFile(IntPtr file, byte[] buffer, uint count, out uint read, ref Overlapped at);

        [DllImport("kernel32")]
        static extern uint GetFileType(IntPtr file);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool GetFileInformationByHandle(IntPtr file, byte[] info);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool GetFileInformationByHandleEx(IntPtr file, int infoClass, byte[] info, int size);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool SetFileInformationByHandle(IntPtr file, int infoClass, byte[] info, int size);

        [DllImport("kernel32", SetLastError = true)]
        static extern bool CloseHandle(IntPtr handle);
    }
}
