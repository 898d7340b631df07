// How a project's files change safely: under the project directory's lock
// (ProjectLock.cs), with a record of the change written before any file is
// touched.
//
// The change record ".<project file name>.pending" names the model files a
// change makes, moves and removes, and the digest of the project document
// that completes it. The record is written atomically before the first file
// operation and removed after the last; the next operation on the project
// finds a record only when a process died in between, and finishes the
// change when the stored project is the completing document, else undoes
// it: it removes only the files the change made, moves back what it moved.
// A file the stored project names as a study's model is never removed or
// moved by a recovery: no change makes such a file, so a record that names
// one did not make it.  The record is written readable by its owner only,
// and only a regular file is read as a record (RegularFile).

using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;
using Norvex.Shared;

namespace Norvex.Conduvia.Project
{
    // One change of a project's model files, recorded before it is made.
    internal sealed class FileChange
    {
        internal const string Format = "norvex-project-change";
        static readonly int RecordMode = Convert.ToInt32("600", 8);

        readonly string directory;
        readonly string projectFile;
        // File names inside the project directory.
        public readonly List<string> Made = new List<string>();
        public readonly List<KeyValuePair<string, string>> Moved = new List<KeyValuePair<string, string>>();
        public readonly List<string> Removed = new List<string>();

        public FileChange(string directory, string projectFile)
        {
            this.directory = directory;
            this.projectFile = projectFile;
        }

        public static string RecordPath(string directory, string projectFile)
        {
            return HostPath.Join(directory, "." + HostPath.BaseName(projectFile) + ".pending");
        }

        string RecordPath() { return RecordPath(directory, projectFile); }

        string InDirectory(string name) { return HostPath.Join(directory, name); }

        static string Digest(byte[] data)
        {
            using (SHA256 sha = SHA256.Create())
            {
                var text = new StringBuilder();
                foreach (byte b in sha.ComputeHash(data))
                    text.Append(b.ToString("x2"));
                return text.ToString();
            }
        }

        // Written before the first file operation of a change whose
        // completing project document is `document`.
        public void Record(string document)
        {
            var record = new JsonObject();
            record["format"] = Format;
            record["version"] = 1L;
            record["project"] = Digest(Encoding.UTF8.GetBytes(document));
            record["made"] = Made.ConvertAll(name => (object)name);
            record["moved"] = Moved.ConvertAll(pair => (object)new List<object> { pair.Key, pair.Value });
            record["removed"] = Removed.ConvertAll(name => (object)name);
            AtomicFile.WriteAllText(RecordPath(), Json.Document(record), RecordMode);
        }

        public void Forget()
        {
            File.Delete(RecordPath());
        }

        // Undoes the file operations of a change that was not stored; the
        // files in `kept` stay as they are.
        public void Undo(ICollection<string> kept)
        {
            for (int i = Moved.Count - 1; i >= 0; i--)
            {
                // Nothing was at the target before the change: what is there
                // now is the moved file, or a second link of it (the runtime
                // moves by link and unlink).
                // (moving back to a name the stored project gives is what
                // restores it; a file under a name it gives stays)
                if (kept.Contains(Moved[i].Value))
                    continue;
                string from = InDirectory(Moved[i].Key), to = InDirectory(Moved[i].Value);
                if (!File.Exists(to))
                    continue;
                if (HostPath.Exists(from))
                    File.Delete(to);
                else
                    File.Move(to, from);
            }
            foreach (string name in Made)
            {
                if (!kept.Contains(name))
                    File.Delete(InDirectory(name));
            }
        }

        public void Undo()
        {
            Undo(new string[0]);
        }

        // After the project was stored: the files the change let go.
        public void Finish(ICollection<string> kept)
        {
            foreach (string name in Removed)
            {
                if (!kept.Contains(name))
                    File.Delete(InDirectory(name));
            }
        }

        public void Finish()
        {
            Finish(new string[0]);
        }

        // Finishes or undoes the change a process that died left recorded,
        // with the temporaries of its atomic writes.
        public static void Recover(string directory, string projectFile)
        {
            string path = RecordPath(directory, projectFile);
            // Temporaries of the project file and of the record are only
            // written under the lock this caller holds: any there is a dead one.
            var written = new List<string> { HostPath.BaseName(projectFile), HostPath.BaseName(path) };
            byte[] recorded = RegularFile.Read(path);
            if (recorded != null)
            {
                FileChange change = Parse(recorded, path, directory, projectFile);
                byte[] project = RegularFile.Read(projectFile);
                HashSet<string> kept = StoredModels(project);
                if (kept == null)
                    return;   // a project file that is no project: nothing is touched, its reading fails
                if (project != null && Digest(project) == change.storedDigest)
                {
                    change.Finish(kept);
                }
                else
                {
                    change.Undo(kept);
                }
                written.AddRange(change.Made);
                foreach (KeyValuePair<string, string> pair in change.Moved)
                    written.Add(pair.Value);
                RemoveTemporaries(directory, written);
                change.Forget();
            }
            else
            {
                RemoveTemporaries(directory, written);
            }
        }

        string storedDigest;

        // The model files a stored project names; none without a project
        // file, null for one that is no project.
        static HashSet<string> StoredModels(byte[] project)
        {
            var names = new HashSet<string>();
            if (project == null)
                return names;
            try
            {
                var document = Json.ParseUtf8(project) as JsonObject;
                var studies = document == null ? null : document.Get("studies") as List<object>;
                if (studies == null)
                    return null;
                foreach (object item in studies)
                {
                    var study = item as JsonObject;
                    if (study == null)
                        return null;
                    var model = study.Get("model") as string;
                    if (model != null)
                        names.Add(model);
                }
            }
            catch (FormatException)
            {
                return null;
            }
            return names;
        }

        static FileChange Parse(byte[] data, string path, string directory, string projectFile)
        {
            JsonObject record = JsonDocument.Parse(data, path, "project change record", Format, 1);
            var change = new FileChange(directory, projectFile);
            try
            {
                foreach (object name in Names(record.Get("made")))
                    change.Made.Add((string)name);
                foreach (object name in Names(record.Get("removed")))
                    change.Removed.Add((string)name);
                var moved = record.Get("moved") as List<object>;
                if (moved == null)
                    throw new FormatException("'moved' must be an array");
                foreach (object item in moved)
                {
                    var pair = item as List<object>;
                    if (pair == null || pair.Count != 2)
                        throw new FormatException("a move is a pair of names");
                    change.Moved.Add(new KeyValuePair<string, string>(Name(pair[0]), Name(pair[1])));
                }
                change.storedDigest = record.Get("project") as string;
                if (change.storedDigest == null)
                    throw new FormatException("'project' must be a string");
            }
            catch (FormatException error)
            {
                throw new InvalidDataException("'" + path + "' is not a valid project change record: " + error.Message);
            }
            return change;
        }

        static void RemoveTemporaries(string directory, List<string> targets)
        {
            foreach (string file in Directory.GetFiles(directory.Length == 0 ? "." : directory))
            {
                string name = Path.GetFileName(file);
                if (targets.Exists(target => AtomicFile.IsTemporaryOf(name, target)))
                    File.Delete(file);
            }
        }

        static List<object> Names(object value)
        {
            var names = value as List<object>;
            if (names == null)
                throw new FormatException("the file lists must be arrays");
            foreach (object name in names)
                Name(name);
            return names;
        }

        // A plain file name: the record never reaches outside the project directory.
        static string Name(object value)
        {
            var name = value as string;
            if (string.IsNullOrEmpty(name) || name.IndexOf('/') >= 0 || name == "." || name == "..")
                throw new FormatException("invalid file name " + Json.Write(value, false));
            return name;
        }
    }

    // Reading a file only when it is a regular one: a link is not followed,
    // a FIFO or device not waited on.
    internal static class RegularFile
    {
        const int O_RDONLY = 0, O_NONBLOCK = 0x800, O_CLOEXEC = 0x80000, EINTR = 4, ENOENT = 2, ENOTDIR = 20, ELOOP = 40;
        const int AT_EMPTY_PATH = 0x1000, STATX_TYPE = 0x1, StatxModeOffset = 28, S_IFMT = 0xF000, S_IFREG = 0x8000;

        static int O_NOFOLLOW
        {
            get
            {
                Architecture machine = RuntimeInformation.ProcessArchitecture;
                return machine == Architecture.Arm || machine == Architecture.Arm64 ? 0x8000 : 0x20000;
            }
        }

        // The whole file, or null when nothing is at `path`, or no regular file.
        public static byte[] Read(string path)
        {
            if (SystemCalls.OnWindows)
                return ReadOnWindows(path);
            int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                int error = Marshal.GetLastWin32Error();
                if (error == ENOENT || error == ENOTDIR || error == ELOOP)
                    return null;
                throw new IOException("Cannot open '" + path + "' (error " + error + ").");
            }
            try
            {
                var buffer = new byte[256];   // struct statx
                if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, buffer) != 0)
                    throw new IOException("Cannot examine '" + path + "' (error " + Marshal.GetLastWin32Error() + ").");
                if ((BitConverter.ToUInt16(buffer, StatxModeOffset) & S_IFMT) != S_IFREG)
                    return null;
                using (var data = new MemoryStream())
                {
                    var chunk = new byte[65536];
                    for (;;)
                    {
                        long count = (long)read(fd, chunk, (UIntPtr)(ulong)chunk.Length);
                        if (count < 0)
                        {
                            int error = Marshal.GetLastWin32Error();
                            if (error == EINTR)
                                continue;
                            throw new IOException("Cannot read '" + path + "' (error " + error + ").");
                        }
                        if (count == 0)
                            return data.ToArray();
                        data.Write(chunk, 0, (int)count);
                    }
                }
            }
            finally
            {
                close(fd);
            }
        }

        // Windows has no FIFOs in the file system: a link (a reparse point)
        // is not followed, a directory is no file.
        static byte[] ReadOnWindows(string path)
        {
            FileAttributes attributes;
            try
            {
                attributes = File.GetAttributes(path);
            }
            catch (Exception error) when (error is FileNotFoundException || error is DirectoryNotFoundException)
            {
                return null;
            }
            if ((attributes & (FileAttributes.Directory | FileAttributes.ReparsePoint)) != 0)
                return null;
            return File.ReadAllBytes(path);
        }

        [DllImport("libc", SetLastError = true)]
        static extern IntPtr read(int fd, byte[] buffer, UIntPtr count);

        [DllImport("libc", SetLastError = true)]
        static extern int close(int fd);

        [DllImport("libc", SetLastError = true)]
        static extern int open(string path, int flags);

        [DllImport("libc", SetLastError = true)]
        static extern int statx(int directoryFd, string path, int flags, uint mask, byte[] buffer);
    }
}
