// A project and its current study.
//
// A project lives in its project directory as "<directory name without its
// last extension>.project" (UTF-8 JSON). Each study owns a model file
// "<study name>.velm" beside it. Every operation that changes the project
// stores it before returning, atomically; when storing fails, the view
// model and the study files are as they were before the operation.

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
            document["currentStudy"] = current;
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

        void Store()
        {
            AtomicFile.WriteAllText(path, Json.Document(ToDocument()));
        }

        // Apply an in-memory change and store the project; when storing
        // fails, restore the previous state and undo the file operations.
        void Change(Action apply, Action undoFiles)
        {
            var savedStudies = new List<Study>(studies);
            string savedCurrent = current;
            apply();
            try
            {
                Store();
            }
            catch
            {
                studies = savedStudies;
                current = savedCurrent;
                if (undoFiles != null)
                    undoFiles();
                throw;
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
            if (HostPath.Exists(projectFile))
                throw new IOException("The directory '" + projectDirectory + "' holds a project already.");
            if (!FileNameHelper.IsValidFileName(studyName))
                throw new ArgumentException("'" + studyName + "' is not a valid study name.", "studyName");
            string modelFile = HostPath.Join(projectDirectory, studyName + ModelExtension);
            if (HostPath.Exists(modelFile))
                throw new IOException("The file '" + modelFile + "' exists already.");
            EmptyModel(module).SaveToFile(modelFile);
            path = projectFile;
            name = HostPath.Stem(HostPath.BaseName(projectDirectory));
            this.description = description ?? "";
            this.position = position;
            studies = new List<Study> { new Study(studyName, module, position) };
            current = studyName;
            try
            {
                Store();
            }
            catch
            {
                File.Delete(modelFile);
                path = null;
                name = null;
                studies = new List<Study>();
                current = null;
                throw;
            }
        }

        // Load the project stored in `path`; anything that is no valid
        // project file raises and leaves the view model as it was.
        public void LoadFromFile(string path)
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
            this.path = path;
            name = loadedName;
            description = loadedDescription;
            position = loadedPosition;
            studies = loaded;
            current = loadedCurrent;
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
            RequireProject();
            if (!Usable(studyName))
                throw new ArgumentException("The study name '" + studyName + "' is taken or is no valid file name.",
                                            "studyName");
            string modelFile = ModelFile(studyName);
            EmptyModel(module).SaveToFile(modelFile);
            var study = new Study(studyName, module, position);
            Change(() => studies.Add(study), () => File.Delete(modelFile));
        }

        public void SetCurrentStudy(string studyName)
        {
            RequireProject();
            if (Find(studyName) == null)
                throw new ArgumentException("The project has no study named '" + studyName + "'.", "studyName");
            Change(() => current = studyName, null);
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
            Study study = CurrentStudy();
            if (studies.Count == 1)
                throw new InvalidOperationException("The study '" + study.Name +
                                                    "' is the last study of the project and cannot be deleted.");
            int index = studies.IndexOf(study);
            Change(() =>
            {
                studies = studies.FindAll(s => s != study);
                current = studies[Math.Max(index - 1, 0)].Name;
            }, null);
            File.Delete(ModelFile(study.Name));   // no error when it is gone already
        }

        // Copy the current study under a new unique name; the copy becomes
        // the current study.
        public void DuplicateCurrentStudy()
        {
            Study study = CurrentStudy();
            string baseName = study.Name + " - Copy";
            string copyName = baseName;
            for (int number = 2; !Usable(copyName); number++)
                copyName = baseName + " (" + number + ")";
            string source = ModelFile(study.Name), target = ModelFile(copyName);
            if (HostPath.Exists(source))
                AtomicFile.Copy(source, target);
            else
                EmptyModel(study.Module).SaveToFile(target);
            var copy = new Study(copyName, study.Module, study.Position);
            int index = studies.IndexOf(study);
            Change(() =>
            {
                studies.Insert(index + 1, copy);
                current = copyName;
            }, () => File.Delete(target));
        }

        // Rename the current study and its model file. A name that is empty,
        // taken or no valid file name leaves the study as it is (false).
        public bool RenameCurrentStudy(string newName)
        {
            Study study = CurrentStudy();
            if (string.IsNullOrEmpty(newName) || !Usable(newName))
                return false;
            string source = ModelFile(study.Name), target = ModelFile(newName);
            bool moved = File.Exists(source);
            if (moved)
                File.Move(source, target);
            var renamed = new Study(newName, study.Module, study.Position);
            Change(() =>
            {
                studies = studies.ConvertAll(s => s == study ? renamed : s);
                current = newName;
            }, () =>
            {
                if (moved)
                    File.Move(target, source);
            });
            return true;
        }

        public override string ToString()
        {
            return path == null ? GetType().FullName : "ProjectViewModel (" + path + ")";
        }
    }
}
