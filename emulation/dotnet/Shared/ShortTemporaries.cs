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
                if (IsName(Path.GetFileName(path)))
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
            long got = (long)pread(fd, start, (UIntPtr)(ulong)start.Length, 0);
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
}
