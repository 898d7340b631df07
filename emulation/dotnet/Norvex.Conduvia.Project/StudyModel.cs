// A study of a project, as seen when it was asked for.

using System;
using System.Windows;
using Norvex.Conduvia.Core;
using Norvex.SDK;
using Norvex.Shared;

namespace Norvex.Conduvia.Project
{
    public sealed class StudyModel
    {
        readonly string name;
        readonly NorvexModule module;
        readonly Point position;
        readonly string directory;

        internal StudyModel(string name, NorvexModule module, Point position, string directory)
        {
            this.name = name;
            this.module = module;
            this.position = position;
            this.directory = directory;
        }

        public string Name { get { return name; } }

        public NorvexModule Module { get { return module; } }

        public Point Position { get { return position; } }

        // The study's velm document, beside the project file.
        public string ModelFileName
        {
            get { return HostPath.Join(directory, name + ProjectViewModel.ModelExtension); }
        }

        // The study's model, loaded from its model file.
        public Model LoadModel()
        {
            var model = new Model();
            model.LoadFromFile(ModelFileName);
            return model;
        }

        public override bool Equals(object other)
        {
            var study = other as StudyModel;
            return study != null && study.name == name && study.directory == directory;
        }

        public override int GetHashCode()
        {
            return name.GetHashCode() ^ directory.GetHashCode();
        }

        public override string ToString() { return name; }
    }
}
