// A project and its current study.
//
// A project lives in its project directory as "<directory name without its
// last extension>.project" (UTF-8 JSON). Each study owns a model file
// "<study name>.velm" beside it. Every operation that changes the project
// stores it before returning, atomically; when storing fails, the view
// model and the study files are as they were before the operation.
//
// Every change is a read-modify-write under the project directory's lock:
// the project is read afresh first, so that changes other view models and
// processes stored meanwhile are kept, and a change a killed process left
// half-made is finished or undone (ProjectStore.cs).

using System;
using System.Collections.Generic;
using System.IO;
using System.Windows;
using Norvex.Conduvia.Core;
using Norvex.Helper;
using Norvex.SDK;
using Norvex.Shared;

namespace Norvex.Conduvia.Project
{
    public sealed class ProjectViewModel
    {
        internal const string ProjectFormat = "norvex-project";
        internal const long ProjectVersion = 1;
        internal const string ModelExtension = ".velm";

        sealed class Study
        {
            public readonly string Name;
            public readonly NorvexModule Module;
            public readonly Point Position;

            public Study(string name, NorvexModule module, Point position)
            {
                Name = name;
                Module = module;
                Position = position;
            }
        }

        readonly object owner;
        string path;
        string name;
        string description = "";
        Point position = new Point(0, 0);
        List<Study> studies = new List<Study>();
        string current;
        string storedCurrent;   // the current study the project file names

        public ProjectViewModel(object owner)
        {
            this.owner = owner;
        }

        public object Owner { get { return owner; } }

        public string ProjectFileName { get { return path; } }

        public string ProjectName { get { return name; } }

        public string Description { get { return description; } }

        // The names of the studies, in the project's order.
        public string[] StudyNames
        {
            get { return studies.ConvertAll(s => s.Name).ToArray(); }
        }

        // -- helpers --------------------------------------------------------

        string ProjectDirectory { get { return HostPath.DirName(path); } }

        void RequireProject()
        {
            if (path == null)
                throw new InvalidOperationException("No project is loaded.");
        }

        Study Find(string studyName)
        {
            return studies.Find(s => s.Name == studyName);
        }

        string ModelFile(string studyName)
        {
            return HostPath.Join(ProjectDirectory, studyName + ModelExtension);
        }

        // A name the project can give a new or renamed study.
        bool Usable(string studyName)
        {
            return FileNameHelper.IsValidFileName(studyName) && Find(studyName) == null &&
                   !HostPath.Exists(ModelFile(studyName));
        }

        static Model EmptyModel(NorvexModule module)
        {
            var model = new Model(module);
            model.Layers.Add(new Layer("0"));
            return model;
        }

        static JsonObject PointEntry(Point point)
        {
            var entry = new JsonObject();
            entry["x"] = point.X;
            entry["y"] = point.Y;
            return entry;
        }

        JsonObject ToDocument()
        {
            var document = new JsonObject();
            document["format"] = ProjectFormat;
            document["version"] = ProjectVersion;
            document["name"] = name;
            document["description"] = description;
            document["position"] = PointEntry(position);
            document["currentStudy"] = current ?? storedCurrent;
            var entries = new List<object>();
            foreach (Study s in studies)
            {
                var entry = new JsonObject();
                entry["name"] = s.Name;
                entry["module"] = s.Module.ToString();
                entry["position"] = PointEntry(s.Position);
                entry["model"] = s.Name + ModelExtension;
                entries.Add(entry);
            }
            document["studies"] = entries;
            return document;
        }

        string LockDirectory
        {
            get
            {
                string directory = ProjectDirectory;
                return directory.Length == 0 ? "." : directory;
            }
        }

        // Runs one change under the project's lock, on the project as stored
        // now: this view model keeps its current study while the project
        // still has it (else it has none, so that no other study is acted on).
        void Locked(Action change)
        {
            RequireProject();
            using (ProjectLock.Take(LockDirectory))
            {
                FileChange.Recover(ProjectDirectory, path);
                Stored stored = Read(path);
                string selected = current;
                Take(stored);
                current = stored.Studies.Exists(s => s.Name == selected) ? selected : null;
                change();
            }
        }

        FileChange NewChange()
        {
            return new FileChange(ProjectDirectory, path);
        }

        // Apply an in-memory change, make its files and store the project;
        // when a step fails, restore the previous state and undo the file
        // operations. The change's record lets the next operation do the
        // same when the process dies in between.
        void Change(Action apply, FileChange files, Action makeFiles)
        {
            var savedStudies = new List<Study>(studies);
            string savedCurrent = current;
            apply();
            string document = Json.Document(ToDocument());
            bool recorded = false;
            try
            {
                if (files != null)
                {
                    files.Record(document);
                    recorded = true;
                    if (makeFiles != null)
                        makeFiles();
                }
                AtomicFile.WriteAllText(path, document);
            }
            catch
            {
                studies = savedStudies;
                current = savedCurrent;
                if (recorded)
                    UndoQuietly(files);
                throw;
            }
            storedCurrent = current;
            if (files != null)
            {
                files.Finish();
                files.Forget();
            }
        }

        // An undo that fails leaves the record: the next operation retries it.
        static void UndoQuietly(FileChange files)
        {
            try
            {
                files.Undo();
                files.Forget();
            }
            catch (IOException)
            {
            }
            catch (UnauthorizedAccessException)
            {
            }
        }

        Study CurrentStudy()
        {
            RequireProject();
            Study study = Find(current);
            if (study == null)
                throw new InvalidOperationException("There is no current study.");
            return study;
        }

        static void RequireText(string value, string parameter)
        {
            Check.NotEmpty(value, parameter);
        }

        // -- operations -----------------------------------------------------

        // Create a project in an existing, project-less directory, with a
        // first study of the given name and module, and store it.
        public void CreateNewProject(string projectDirectory, Point position, string description,
                                     string studyName, NorvexModule module)
        {
            RequireText(projectDirectory, "projectDirectory");
            if (!Directory.Exists(projectDirectory))
                throw new DirectoryNotFoundException("Could not find a part of the path '" + projectDirectory + "'.");
            string projectFile = FileNameHelper.GetProjectFileName(projectDirectory);
            using (ProjectLock.Take(projectDirectory))
            {
                string directory = HostPath.DirName(projectFile);
                FileChange.Recover(directory, projectFile);
                if (HostPath.Exists(projectFile))
                    throw new IOException("The directory '" + projectDirectory + "' holds a project already.");
                if (!FileNameHelper.IsValidFileName(studyName))
                    throw new ArgumentException("'" + studyName + "' is not a valid study name.", "studyName");
                string modelFile = HostPath.Join(projectDirectory, studyName + ModelExtension);
                if (HostPath.Exists(modelFile))
                    throw new IOException("The file '" + modelFile + "' exists already.");
                path = projectFile;
                name = HostPath.Stem(HostPath.BaseName(projectDirectory));
                this.description = description ?? "";
                this.position = position;
                studies = new List<Study>();
                current = null;
                storedCurrent = null;
                FileChange files = NewChange();
                files.Made.Add(studyName + ModelExtension);
                try
                {
                    Change(() =>
                    {
                        studies.Add(new Study(studyName, module, position));
                        current = studyName;
                    }, files, () => EmptyModel(module).SaveToFile(modelFile));
                }
                catch
                {
                    path = null;
                    name = null;
                    studies = new List<Study>();
                    current = null;
                    throw;
                }
            }
        }

        sealed class Stored
        {
            public string Name, Description, Current;
            public Point Position;
            public List<Study> Studies;
        }

        // Load the project stored in `path`; anything that is no valid
        // project file raises and leaves the view model as it was. A change
        // a killed process left half-made is finished or undone first.
        public void LoadFromFile(string path)
        {
            Check.NotEmpty(path, "path");
            string directory = HostPath.DirName(path);
            Stored stored;
            ProjectLock taken = Directory.Exists(directory.Length == 0 ? "." : directory)
                ? ProjectLock.TryTake(directory.Length == 0 ? "." : directory) : null;
            if (taken != null)
            {
                using (taken)
                {
                    FileChange.Recover(directory, path);
                    stored = Read(path);
                }
            }
            else
            {
                stored = Read(path);   // no such directory, or one this process may not change
            }
            this.path = path;
            Take(stored);
            current = stored.Current;
        }

        void Take(Stored stored)
        {
            name = stored.Name;
            description = stored.Description;
            position = stored.Position;
            studies = stored.Studies;
            storedCurrent = stored.Current;
        }

        static Stored Read(string path)
        {
            JsonObject document = JsonDocument.Read(path, "project file", ProjectFormat, ProjectVersion);
            var loaded = new List<Study>();
            string loadedCurrent, loadedName, loadedDescription;
            Point loadedPosition;
            try
            {
                var entries = document.Get("studies") as List<object>;
                if (entries == null)
                    throw new FormatException("'studies' must be an array");
                foreach (object item in entries)
                {
                    var entry = item as JsonObject;
                    if (entry == null)
                        throw new FormatException("a study must be an object");
                    string studyName = entry.Get("name") as string;
                    if (!FileNameHelper.IsValidFileName(studyName) || loaded.Exists(s => s.Name == studyName))
                        throw new FormatException("invalid or repeated study name " + Json.Write(entry.Get("name"), false));
                    loaded.Add(new Study(studyName, ReadModule(entry.Get("module")), ReadPoint(entry.Get("position"))));
                }
                if (loaded.Count == 0)
                    throw new FormatException("a project holds at least one study");
                loadedCurrent = document.Get("currentStudy") as string;
                if (loadedCurrent == null || !loaded.Exists(s => s.Name == loadedCurrent))
                    loadedCurrent = loaded[0].Name;
                loadedName = document.Get("name") as string;
                loadedDescription = document.Get("description", "") as string;
                if (loadedName == null || loadedDescription == null)
                    throw new FormatException("name and description must be strings");
                loadedPosition = ReadPoint(document.Get("position"));
            }
            catch (FormatException error)
            {
                throw new InvalidDataException("'" + path + "' is not a valid project file: " + error.Message);
            }
            return new Stored
            {
                Name = loadedName, Description = loadedDescription, Current = loadedCurrent,
                Position = loadedPosition, Studies = loaded
            };
        }

        static NorvexModule ReadModule(object value)
        {
            var text = value as string;
            if (text != null)
            {
                foreach (NorvexModule module in Enum.GetValues(typeof(NorvexModule)))
                {
                    if (module.ToString() == text)
                        return module;
                }
            }
            throw new FormatException("unknown module " + Json.Write(value, false));
        }

        static Point ReadPoint(object value)
        {
            var entry = value as JsonObject;
            if (entry == null)
                throw new FormatException("position must be an object");
            return new Point(Coordinate(entry, "x"), Coordinate(entry, "y"));
        }

        // A finite number: the document would not store again otherwise.
        static double Coordinate(JsonObject entry, string name)
        {
            object value = entry.Get(name);
            string where = "line " + entry.LineOf(name).ToString(System.Globalization.CultureInfo.InvariantCulture) + ": ";
            if (value is long)
                return (long)value;
            if (!(value is double))
                throw new FormatException(where + "a position coordinate must be a number");
            if (double.IsNaN((double)value) || double.IsInfinity((double)value))
                throw new FormatException(where + "a position coordinate must be a finite number");
            return (double)value;
        }

        // The study of that name, or null.
        public StudyModel GetStudy(string studyName)
        {
            RequireProject();
            Study study = Find(studyName);
            return study == null ? null : new StudyModel(study.Name, study.Module, study.Position, ProjectDirectory);
        }

        // Add an empty study (a model with layer "0") and store the project.
        // A name that is taken or no valid file name raises ArgumentException.
        public void AddEmptyStudy(Point position, NorvexModule module, string studyName)
        {
            RequireText(studyName, "studyName");
            Locked(() =>
            {
                if (!Usable(studyName))
                    throw new ArgumentException("The study name '" + studyName + "' is taken or is no valid file name.",
                                                "studyName");
                string modelFile = ModelFile(studyName);
                var study = new Study(studyName, module, position);
                FileChange files = NewChange();
                files.Made.Add(studyName + ModelExtension);
                Change(() => studies.Add(study), files, () => EmptyModel(module).SaveToFile(modelFile));
            });
        }

        public void SetCurrentStudy(string studyName)
        {
            Locked(() =>
            {
                if (Find(studyName) == null)
                    throw new ArgumentException("The project has no study named '" + studyName + "'.", "studyName");
                Change(() => current = studyName, null, null);
            });
        }

        public string GetCurrentStudyName()
        {
            RequireProject();
            return current;
        }

        // Delete the current study and its model file; the last study of a
        // project cannot be deleted (InvalidOperationException).
        public void DeleteCurrentStudy()
        {
            Locked(() =>
            {
                Study study = CurrentStudy();
                if (studies.Count == 1)
                    throw new InvalidOperationException("The study '" + study.Name +
                                                        "' is the last study of the project and cannot be deleted.");
                int index = studies.IndexOf(study);
                FileChange files = NewChange();
                files.Removed.Add(study.Name + ModelExtension);   // no error when it is gone already
                Change(() =>
                {
                    studies = studies.FindAll(s => s != study);
                    current = studies[Math.Max(index - 1, 0)].Name;
                }, files, null);
            });
        }

        // Copy the current study under a new unique name; the copy becomes
        // the current study.
        public void DuplicateCurrentStudy()
        {
            Locked(() =>
            {
                Study study = CurrentStudy();
                string baseName = study.Name + " - Copy";
                string copyName = baseName;
                for (int number = 2; !Usable(copyName); number++)
                    copyName = baseName + " (" + number + ")";
                string source = ModelFile(study.Name), target = ModelFile(copyName);
                var copy = new Study(copyName, study.Module, study.Position);
                int index = studies.IndexOf(study);
                FileChange files = NewChange();
                files.Made.Add(copyName + ModelExtension);
                Change(() =>
                {
                    studies.Insert(index + 1, copy);
                    current = copyName;
                }, files, () =>
                {
                    if (HostPath.Exists(source))
                        AtomicFile.Copy(source, target);
                    else
                        EmptyModel(study.Module).SaveToFile(target);
                });
            });
        }

        // Rename the current study and its model file. A name that is empty,
        // taken or no valid file name leaves the study as it is (false).
        public bool RenameCurrentStudy(string newName)
        {
            bool renamedStudy = false;
            Locked(() =>
            {
                Study study = CurrentStudy();
                if (string.IsNullOrEmpty(newName) || !Usable(newName))
                    return;
                string source = ModelFile(study.Name), target = ModelFile(newName);
                bool moved = File.Exists(source);
                FileChange files = NewChange();
                if (moved)
                    files.Moved.Add(new KeyValuePair<string, string>(study.Name + ModelExtension, newName + ModelExtension));
                var renamed = new Study(newName, study.Module, study.Position);
                Change(() =>
                {
                    studies = studies.ConvertAll(s => s == study ? renamed : s);
                    current = newName;
                }, files, () =>
                {
                    if (moved)
                        File.Move(source, target);
                });
                renamedStudy = true;
            });
            return renamedStudy;
        }

        public override string ToString()
        {
            return path == null ? GetType().FullName : "ProjectViewModel (" + path + ")";
        }
    }
}
