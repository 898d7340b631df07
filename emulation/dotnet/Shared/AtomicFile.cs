// Atomic file writes of the object model's documents: a temporary file in
// the target's folder is filled, flushed to disk and renamed over the
// target, so the target is either the complete new content or untouched.
// The temporary file is created exclusively (O_CREAT | O_EXCL): a name that
// exists, a planted symbolic link included, is never opened or followed.
// Compiled into each assembly that stores files, as an internal helper.

using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Norvex.Shared
{
    internal static class AtomicFile
    {
        static readonly UTF8Encoding Utf8 = new UTF8Encoding(false);

        // Linux's generic open(2) flags and errno values (x86-64, ARM).
        const int O_WRONLY = 0x1, O_CREAT = 0x40, O_EXCL = 0x80, O_CLOEXEC = 0x80000;
        const int EINTR = 4, ENOENT = 2, EACCES = 13, EEXIST = 17, ENOTDIR = 20, EPERM = 1, EROFS = 30;

        public static void WriteAllText(string path, string text, bool anyName = false)
        {
            WriteAllBytes(path, Utf8.GetBytes(text), anyName);
        }

        // The same, the file then having the permission bits `mode`.
        public static void WriteAllText(string path, string text, int mode)
        {
            WriteAllBytes(path, Utf8.GetBytes(text), mode, false);
        }

        // The copy has the source's permission bits.
        public static void Copy(string source, string target)
        {
            int mode;
            byte[] data = File.ReadAllBytes(source);
            if (ModeOf(Path.GetFullPath(source), out mode))
                WriteAllBytes(target, data, mode & Convert.ToInt32("7777", 8), false);
            else
                WriteAllBytes(target, data);
        }

        // The temporary names a write of `path` uses: "." + name + "." + 12
        // hexadecimal digits + ".tmp", in the target's folder.
        public static bool IsTemporaryOf(string fileName, string targetName)
        {
            string head = "." + targetName + ".";
            if (!fileName.StartsWith(head, StringComparison.Ordinal) ||
                !fileName.EndsWith(".tmp", StringComparison.Ordinal) ||
                fileName.Length != head.Length + 12 + 4)
                return false;
            for (int i = head.Length; i < head.Length + 12; i++)
            {
                if (Uri.IsHexDigit(fileName[i]) == false || char.IsUpper(fileName[i]))
                    return false;
            }
            return true;
        }

        // The longest file name the file system takes, in bytes.
        const int NameMax = 255;

        // A temporary's name beside a target named `targetName`. With
        // `anyName`, a name too long to take the temporary's 18 extra bytes
        // gets a short one of fixed length (".nvxtmp." + 12 digits + ".tmp"),
        // so that any name the file system takes can be written.
        static string TemporaryName(string targetName, bool anyName)
        {
            string digits = Guid.NewGuid().ToString("N").Substring(0, 12);
            string name = "." + targetName + "." + digits + ".tmp";
            return !anyName || Utf8.GetByteCount(name) <= NameMax ? name : ".nvxtmp." + digits + ".tmp";
        }

        public static void WriteAllBytes(string path, byte[] data, bool anyName = false)
        {
            WriteAllBytes(path, data, -1, anyName);
        }

        // `newMode` >= 0: the permission bits the file gets, new or replaced.
        static void WriteAllBytes(string path, byte[] data, int newMode, bool anyName = false)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            string full = Path.GetFullPath(path);
            string directory = Path.GetDirectoryName(full);
            if (string.IsNullOrEmpty(directory) || !Directory.Exists(directory))
                throw new DirectoryNotFoundException("Could not find a part of the path '" + path + "'.");
            if (Directory.Exists(full))
                throw new UnauthorizedAccessException("Access to the path '" + path + "' is denied.");
            // A replaced file keeps its permission bits; a new one gets the
            // umask's, as any file the user writes.
            int mode;
            bool replacing = ModeOf(full, out mode);
            if (newMode >= 0)
            {
                mode = newMode;
                replacing = true;
            }
            if (anyName)
                ShortTemporaries.RemoveStopped(directory);
            string temporary = null;
            int fd = -1;
            try
            {
                for (int attempt = 0; fd < 0; attempt++)
                {
                    temporary = Path.Combine(directory, TemporaryName(Path.GetFileName(full), anyName));
                    // Created with the replaced file's bits already, so that the
                    // new content is never more readable than the old was.
                    fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              replacing ? mode & Convert.ToInt32("777", 8) : Convert.ToInt32("666", 8));
                    if (fd < 0)
                    {
                        int error = Marshal.GetLastWin32Error();
                        temporary = null;
                        if (error == EINTR || (error == EEXIST && attempt < 100))
                            continue;
                        throw Failure(error, path);
                    }
                    // Held until renamed, so that no clean-up takes it for
                    // a stopped write's; removed before the lock by one, it
                    // is given up for another name.
                    if (!ShortTemporaries.Hold(fd, temporary))
                    {
                        close(fd);
                        fd = -1;
                        temporary = null;
                        if (attempt >= 100)
                            throw Failure(EEXIST, path);
                    }
                }
                if (replacing && fchmod(fd, mode & Convert.ToInt32("7777", 8)) != 0)
                    throw Failure(Marshal.GetLastWin32Error(), path);
                WriteAll(fd, data, path);
                if (fsync(fd) != 0)
                    throw Failure(Marshal.GetLastWin32Error(), path);
                Rename(temporary, full);
                temporary = null;
                int closing = fd;
                fd = -1;
                close(closing);     // the data is on disk: fsync said so
            }
            catch
            {
                if (fd >= 0)
                    close(fd);
                if (temporary != null)
                    unlink(temporary);
                throw;
            }
        }

        static void WriteAll(int fd, byte[] data, string path)
        {
            GCHandle pinned = GCHandle.Alloc(data, GCHandleType.Pinned);
            try
            {
                IntPtr start = pinned.AddrOfPinnedObject();
                long done = 0;
                while (done < data.Length)
                {
                    long written = (long)write(fd, IntPtr.Add(start, (int)done), (UIntPtr)(ulong)(data.Length - done));
                    if (written < 0)
                    {
                        int error = Marshal.GetLastWin32Error();
                        if (error == EINTR)
                            continue;
                        throw Failure(error, path);
                    }
                    done += written;
                }
            }
            finally
            {
                pinned.Free();
            }
        }

        // The permission bits of an existing file (a link is followed, as the
        // target of a rename is the link's own name), or false.
        static bool ModeOf(string path, out int mode)
        {
            return Calls.ModeOf(path, out mode);
        }

        // The runtime's exception for a system error of a write to `path`.
        static Exception Failure(int error, string path)
        {
            if (error == EACCES || error == EPERM || error == EROFS)
                return new UnauthorizedAccessException("Access to the path '" + path + "' is denied.");
            if (error == ENOENT || error == ENOTDIR)
                return new DirectoryNotFoundException("Could not find a part of the path '" + path + "'.");
            return new IOException(string.Format("{0} (error {1}): '{2}'.",
                                                 Calls.ErrorText(error), error, path));
        }

        // The system's calls (SystemCalls.cs), with the C library's names.
        static readonly ISystemCalls Calls = SystemCalls.Current;
        static int open(string path, int flags, int mode) { return Calls.Open(path, flags, mode); }
        static IntPtr write(int fd, IntPtr buffer, UIntPtr count) { return Calls.Write(fd, buffer, count); }
        static int fchmod(int fd, int mode) { return Calls.SetMode(fd, mode); }
        static int fsync(int fd) { return Calls.Sync(fd); }
        static int close(int fd) { return Calls.Close(fd); }
        static int unlink(string path) { return Calls.Unlink(path); }
        static int rename(string source, string target) { return Calls.Rename(source, target); }

        // rename(2): replaces the target in one step (File.Move refuses an
        // existing target on this runtime).
        static void Rename(string source, string target)
        {
            if (rename(source, target) != 0)
            {
                int error = Marshal.GetLastWin32Error();
                throw new IOException(string.Format("Cannot replace '{0}' (error {1}).", target, error));
            }
        }
    }
}
