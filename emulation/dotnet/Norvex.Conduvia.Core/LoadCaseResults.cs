// The results of one load case of a frame analysis, as the solver program
// wrote them into its full results file. SI units: metres, radians,
// newtons, newton metres, pascals.

using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;

namespace Norvex.Conduvia.Core
{
    /// <summary>Translations (m) and rotations (rad) of a node, global axes.</summary>
    public sealed class NodeDisplacement
    {
        internal NodeDisplacement(int node, double[] v)
        {
            Node = node;
            Ux = v[0]; Uy = v[1]; Uz = v[2]; Rx = v[3]; Ry = v[4]; Rz = v[5];
        }

        public int Node { get; private set; }
        public double Ux { get; private set; }
        public double Uy { get; private set; }
        public double Uz { get; private set; }
        public double Rx { get; private set; }
        public double Ry { get; private set; }
        public double Rz { get; private set; }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "node {0}: u ({1}, {2}, {3}) m, r ({4}, {5}, {6}) rad",
                                 Node, Ux, Uy, Uz, Rx, Ry, Rz);
        }
    }

    /// <summary>A force (N) and a moment (N m), global axes.</summary>
    public sealed class ForceAndMoment
    {
        internal ForceAndMoment(double[] v, int offset)
        {
            Fx = v[offset]; Fy = v[offset + 1]; Fz = v[offset + 2];
            Mx = v[offset + 3]; My = v[offset + 4]; Mz = v[offset + 5];
        }

        public double Fx { get; private set; }
        public double Fy { get; private set; }
        public double Fz { get; private set; }
        public double Mx { get; private set; }
        public double My { get; private set; }
        public double Mz { get; private set; }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "F ({0}, {1}, {2}) N, M ({3}, {4}, {5}) N m",
                                 Fx, Fy, Fz, Mx, My, Mz);
        }
    }

    /// <summary>What a support exerts on the pipe at its node: force (N)
    /// and moment (N m), global axes; zero in the directions it leaves free.</summary>
    public sealed class SupportReaction
    {
        internal SupportReaction(int node, double[] v)
        {
            Node = node;
            Force = new ForceAndMoment(v, 0);
        }

        public int Node { get; private set; }
        public ForceAndMoment Force { get; private set; }
        public double Fx { get { return Force.Fx; } }
        public double Fy { get { return Force.Fy; } }
        public double Fz { get { return Force.Fz; } }
        public double Mx { get { return Force.Mx; } }
        public double My { get { return Force.My; } }
        public double Mz { get { return Force.Mz; } }

        public override string ToString()
        {
            return "node " + Node.ToString(CultureInfo.InvariantCulture) + ": " + Force;
        }
    }

    /// <summary>What a node exerts on an element at one of its ends, in the
    /// element's local axes (x from its from node to its to node): axial
    /// force N, shear forces Vy and Vz (N), torsion T, bending moments My
    /// and Mz (N m).</summary>
    public sealed class EndForces
    {
        internal EndForces(double[] v, int offset)
        {
            N = v[offset]; Vy = v[offset + 1]; Vz = v[offset + 2];
            T = v[offset + 3]; My = v[offset + 4]; Mz = v[offset + 5];
        }

        public double N { get; private set; }
        public double Vy { get; private set; }
        public double Vz { get; private set; }
        public double T { get; private set; }
        public double My { get; private set; }
        public double Mz { get; private set; }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "N {0}, V ({1}, {2}) N, T {3}, M ({4}, {5}) N m",
                                 N, Vy, Vz, T, My, Mz);
        }
    }

    /// <summary>The end forces of an element at its from and to ends.</summary>
    public sealed class ElementEndForces
    {
        internal ElementEndForces(int element, double[] v)
        {
            Element = element;
            AtFrom = new EndForces(v, 0);
            AtTo = new EndForces(v, 6);
        }

        public int Element { get; private set; }
        public EndForces AtFrom { get; private set; }
        public EndForces AtTo { get; private set; }

        public override string ToString()
        {
            return "element " + Element.ToString(CultureInfo.InvariantCulture) + ": from " + AtFrom + "; to " + AtTo;
        }
    }

    /// <summary>Longitudinal stress (Pa, positive in tension) at the two ends
    /// of an element: axial plus bending, the larger in magnitude.</summary>
    public sealed class ElementStress
    {
        internal ElementStress(int element, double[] v)
        {
            Element = element;
            AtFrom = v[0];
            AtTo = v[1];
        }

        public int Element { get; private set; }
        public double AtFrom { get; private set; }
        public double AtTo { get; private set; }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "element {0}: {1} Pa, {2} Pa", Element, AtFrom, AtTo);
        }
    }

    /// <summary>One load case: "SUS" (sustained: weights and extra loads),
    /// "EXP" (expansion: temperatures) or "OPE" (operating: both).</summary>
    public sealed class LoadCaseResults
    {
        readonly string name;
        readonly List<NodeDisplacement> displacements = new List<NodeDisplacement>();
        readonly List<SupportReaction> reactions = new List<SupportReaction>();
        readonly List<ElementEndForces> endForces = new List<ElementEndForces>();
        readonly List<ElementStress> stresses = new List<ElementStress>();
        readonly Dictionary<int, NodeDisplacement> displacementOf = new Dictionary<int, NodeDisplacement>();
        readonly Dictionary<int, SupportReaction> reactionOf = new Dictionary<int, SupportReaction>();
        readonly Dictionary<int, ElementEndForces> endForcesOf = new Dictionary<int, ElementEndForces>();
        readonly Dictionary<int, ElementStress> stressOf = new Dictionary<int, ElementStress>();
        ForceAndMoment applied, reacted;
        double imbalance;

        internal LoadCaseResults(string name)
        {
            this.name = name;
        }

        public string Name { get { return name; } }

        /// <summary>Per analysed node, in the file's order.</summary>
        public IList<NodeDisplacement> Displacements { get { return displacements.AsReadOnly(); } }

        /// <summary>Per support node, in the file's order.</summary>
        public IList<SupportReaction> Reactions { get { return reactions.AsReadOnly(); } }

        /// <summary>Per analysed element, in the file's order.</summary>
        public IList<ElementEndForces> EndForces { get { return endForces.AsReadOnly(); } }

        /// <summary>Per analysed element, in the file's order.</summary>
        public IList<ElementStress> Stresses { get { return stresses.AsReadOnly(); } }

        /// <summary>Resultant of the applied loads: force, and moment about the origin.</summary>
        public ForceAndMoment AppliedLoads { get { return applied; } }

        /// <summary>Resultant of the support reactions: force, and moment about the origin.</summary>
        public ForceAndMoment ReactionLoads { get { return reacted; } }

        /// <summary>The largest relative imbalance the program's equilibrium
        /// check found (the program fails a run above 1e-6).</summary>
        public double Imbalance { get { return imbalance; } }

        // Lookups by id; an id the case does not hold raises KeyNotFoundException.
        public NodeDisplacement GetDisplacement(int node) { return Find(displacementOf, node, "node"); }

        public SupportReaction GetReaction(int node) { return Find(reactionOf, node, "support node"); }

        public ElementEndForces GetEndForces(int element) { return Find(endForcesOf, element, "element"); }

        public ElementStress GetStress(int element) { return Find(stressOf, element, "element"); }

        T Find<T>(Dictionary<int, T> items, int id, string what)
        {
            T item;
            if (!items.TryGetValue(id, out item))
                throw new KeyNotFoundException(string.Format(CultureInfo.InvariantCulture,
                    "The {0} results hold no {1} {2}.", name, what, id));
            return item;
        }

        // False for a second record of the same id.
        static bool Add<T>(List<T> list, Dictionary<int, T> index, int id, T item)
        {
            if (index.ContainsKey(id))
                return false;
            index.Add(id, item);
            list.Add(item);
            return true;
        }

        static readonly string[] Keywords = { "DISPLACEMENT", "SUPPORT-REACTION", "END-FORCES", "STRESS", "BALANCE",
                                              "END-CASE" };

        // The keyword of a case block's record at text[start, start + length),
        // or null for any other text.
        internal static string KeywordAt(string text, int start, int length)
        {
            foreach (string keyword in Keywords)
            {
                if (keyword.Length == length && string.CompareOrdinal(text, start, keyword, 0, length) == 0)
                    return keyword;
            }
            return null;
        }

        // One record of the case block (its fields from the line); false when
        // it is none of its records (or repeats one).
        internal bool Read(string keyword, LineFields fields)
        {
            int count = fields.Count;
            if (keyword == "DISPLACEMENT" && count == 7)
            {
                int id = fields.Integer(0);
                return Add(displacements, displacementOf, id, new NodeDisplacement(id, fields.Reals(1)));
            }
            if (keyword == "SUPPORT-REACTION" && count == 7)
            {
                int id = fields.Integer(0);
                return Add(reactions, reactionOf, id, new SupportReaction(id, fields.Reals(1)));
            }
            if (keyword == "END-FORCES" && count == 13)
            {
                int id = fields.Integer(0);
                return Add(endForces, endForcesOf, id, new ElementEndForces(id, fields.Reals(1)));
            }
            if (keyword == "STRESS" && count == 3)
            {
                int id = fields.Integer(0);
                return Add(stresses, stressOf, id, new ElementStress(id, fields.Reals(1)));
            }
            if (keyword == "BALANCE" && count == 13 && applied == null)
            {
                double[] values = fields.Reals(0);
                applied = new ForceAndMoment(values, 0);
                reacted = new ForceAndMoment(values, 6);
                imbalance = values[12];
                return true;
            }
            return false;
        }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture,
                "LoadCaseResults {0} ({1} nodes, {2} supports, {3} elements)",
                name, displacements.Count, reactions.Count, endForces.Count);
        }
    }
}
