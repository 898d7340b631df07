// Atomic file writes of the object model's documents: a temporary file in
// the target's folder is filled, flushed to disk and renamed over the
// target, so the target is either the complete new content or untouched.
// Compiled into each assembly that stores files, as an internal helper.

using System;
using System.IO;
using System.Text;

namespace Norvex.Shared
{
    internal static class AtomicFile
    {
        static readonly UTF8Encoding Utf8 = new UTF8Encoding(false);

        public static void WriteAllText(string path, string text)
        {
            WriteAllBytes(path, Utf8.GetBytes(text));
        }

        public static void Copy(string source, string target)
        {
            WriteAllBytes(target, File.ReadAllBytes(source));
        }

        public static void WriteAllBytes(string path, byte[] data)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            string full = Path.GetFullPath(path);
            string directory = Path.GetDirectoryName(full);
            if (string.IsNullOrEmpty(directory) || !Directory.Exists(directory))
                throw new DirectoryNotFoundException("Could not find a part of the path '" + path + "'.");
            if (Directory.Exists(full))
                throw new UnauthorizedAccessException("Access to the path '" + path + "' is denied.");
            string temporary = Path.Combine(directory, "." + Path.GetFileName(full) + "." +
                                            Guid.NewGuid().ToString("N").Substring(0, 12) + ".tmp");
            try
            {
                // A replaced file keeps its permissions: the temporary file
                // starts as a copy of it (the runtime copies the mode), then
                // takes the new content.
                FileMode mode = FileMode.CreateNew;
                if (File.Exists(full))
                {
                    File.Copy(full, temporary, false);
                    mode = FileMode.Truncate;
                }
                using (var stream = new FileStream(temporary, mode, FileAccess.Write, FileShare.None))
                {
                    stream.Write(data, 0, data.Length);
                    stream.Flush(true);
                }
                Rename(temporary, full);
            }
            catch
            {
                try
                {
                    File.Delete(temporary);
                }
                catch (IOException)
                {
                }
                catch (UnauthorizedAccessException)
                {
                }
                throw;
            }
        }

        [System.Runtime.InteropServices.DllImport("libc", SetLastError = true, EntryPoint = "rename")]
        static extern int rename(string source, string target);

        // rename(2): replaces the target in one step (File.Move refuses an
        // existing target on this runtime).
        static void Rename(string source, string target)
        {
            if (rename(source, target) != 0)
            {
                int error = System.Runtime.InteropServices.Marshal.GetLastWin32Error();
                throw new IOException(string.Format("Cannot replace '{0}' (error {1}).", target, error));
            }
        }
    }
}
