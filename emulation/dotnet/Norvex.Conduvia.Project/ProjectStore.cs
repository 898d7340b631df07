// How a project's files change safely: under the project directory's lock,
// with a record of the change written before any file is touched.
//
// The lock is the system's lock of the project directory (SystemCalls.cs:
// flock(2) on the directory itself where there is one), so it leaves no
// file behind, is released by the system when a process dies (kill -9
// included), and excludes other view models of the same process too.
//
// The change record ".<project file name>.pending" names the model files a
// change makes, moves and removes, and the digest of the project document
// that completes it. The record is written atomically before the first file
// operation and removed after the last; the next operation on the project
// finds a record only when a process died in between, and finishes the
// change when the stored project is the completing document, else undoes
// it: it removes only the files the change made, moves back what it moved.

using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;
using Norvex.Shared;

namespace Norvex.Conduvia.Project
{
    internal sealed class ProjectLock : IDisposable
    {
        IDisposable held;

        ProjectLock(IDisposable held)
        {
            this.held = held;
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
            IDisposable held = SystemCalls.Current.LockDirectory(directory);
            return held == null ? null : new ProjectLock(held);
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

    // One change of a project's model files, recorded before it is made.
    internal sealed class FileChange
    {
        internal const string Format = "norvex-project-change";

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
            AtomicFile.WriteAllText(RecordPath(), Json.Document(record));
        }

        public void Forget()
        {
            File.Delete(RecordPath());
        }

        // Undoes the file operations of a change that was not stored.
        public void Undo()
        {
            for (int i = Moved.Count - 1; i >= 0; i--)
            {
                // Nothing was at the target before the change: what is there
                // now is the moved file, or a second link of it (the runtime
                // moves by link and unlink).
                string from = InDirectory(Moved[i].Key), to = InDirectory(Moved[i].Value);
                if (!File.Exists(to))
                    continue;
                if (HostPath.Exists(from))
                    File.Delete(to);
                else
                    File.Move(to, from);
            }
            foreach (string name in Made)
                File.Delete(InDirectory(name));
        }

        // After the project was stored: the files the change let go.
        public void Finish()
        {
            foreach (string name in Removed)
                File.Delete(InDirectory(name));
        }

        // Finishes or undoes the change a process that died left recorded,
        // with the temporaries of its atomic writes.
        public static void Recover(string directory, string projectFile)
        {
            string path = RecordPath(directory, projectFile);
            // Temporaries of the project file and of the record are only
            // written under the lock this caller holds: any there is a dead one.
            var written = new List<string> { HostPath.BaseName(projectFile), HostPath.BaseName(path) };
            if (File.Exists(path))
            {
                FileChange change = Read(path, directory, projectFile);
                bool stored = File.Exists(projectFile) &&
                              Digest(File.ReadAllBytes(projectFile)) == change.storedDigest;
                if (stored)
                    change.Finish();
                else
                    change.Undo();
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

        static FileChange Read(string path, string directory, string projectFile)
        {
            JsonObject record = JsonDocument.Read(path, "project change record", Format, 1);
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
}
