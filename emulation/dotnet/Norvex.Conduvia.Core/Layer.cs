using System;
using System.Collections;
using System.Collections.Generic;
using System.Linq;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    /// <summary>A named layer of a model.</summary>
    public class Layer
    {
        readonly string name;

        public Layer(string name)
        {
            Check.NotEmpty(name, "name");
            this.name = name;
        }

        public string Name { get { return name; } }

        public override string ToString() { return name; }
    }

    /// <summary>The layers of a model; names are unique.</summary>
    public class LayerCollection : IEnumerable<Layer>
    {
        readonly List<Layer> layers = new List<Layer>();
        readonly HashSet<string> names = new HashSet<string>(StringComparer.Ordinal);   // every element's check asks

        internal LayerCollection() { }

        public void Add(Layer layer)
        {
            if (layer == null)
                throw new ArgumentNullException("layer");
            if (Contains(layer.Name))
                throw new ArgumentException("A layer named '" + layer.Name + "' already exists.", "layer");
            layers.Add(layer);
            names.Add(layer.Name);
        }

        public bool Contains(string name)
        {
            return name != null && names.Contains(name);
        }

        public int Count { get { return layers.Count; } }

        public Layer this[int index] { get { return layers[index]; } }

        public IEnumerator<Layer> GetEnumerator() { return layers.ToList().GetEnumerator(); }
        IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }

        public override string ToString()
        {
            return string.Join(", ", layers.Select(layer => layer.Name));
        }
    }

    /// <summary>Base of the design codes a model is checked against.</summary>
    public class CalculationCode
    {
        readonly string name;

        public CalculationCode() { name = ""; }

        public CalculationCode(string name)
        {
            Check.NotEmpty(name, "name");
            this.name = name;
        }

        public string Name { get { return name; } }

        public override string ToString() { return GetType().Name + " (" + name + ")"; }
    }

    /// <summary>The design code of a piping (Conduvia) model.</summary>
    public class PipingCode : CalculationCode
    {
        public const string DefaultName = "B31.3";
        public PipingCode() : base(DefaultName) { }
        public PipingCode(string name) : base(name) { }
    }

    /// <summary>The design code of a structure (Framvia) model.</summary>
    public class StructureCode : CalculationCode
    {
        public const string DefaultName = "EN 1993-1-1";
        public StructureCode() : base(DefaultName) { }
        public StructureCode(string name) : base(name) { }
    }
}
