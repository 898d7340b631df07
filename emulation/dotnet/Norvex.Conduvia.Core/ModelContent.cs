// Engineering content of a model with its invariants: unique ids, references
// to existing nodes and layers, sensible section properties. SI units:
// metres, kilograms per cubic metre, newtons, radians.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    // A reason why content is invalid; turned into the caller's exception.
    internal sealed class InvalidContentException : Exception
    {
        public InvalidContentException(string message) : base(message) { }
    }

    internal sealed class Node
    {
        public long Id;
        public double X, Y, Z;
        public Node Copy() { return (Node)MemberwiseClone(); }
    }

    internal sealed class Element
    {
        public long Id, From, To;
        public string Layer;
        public double OuterDiameter, WallThickness, Density;
        public Element Copy() { return (Element)MemberwiseClone(); }
    }

    internal sealed class Support
    {
        public long Node;
        public string Type;
        public double Angle;
        public Support Copy() { return (Support)MemberwiseClone(); }
    }

    internal sealed class Load
    {
        public long Node;
        public double Fx, Fy, Fz;
        public Load Copy() { return (Load)MemberwiseClone(); }
    }

    internal sealed class ModelContent
    {
        public static readonly string[] SupportTypes = FormatRules.SupportKinds;

        public List<Node> Nodes = new List<Node>();
        public List<Element> Elements = new List<Element>();
        public List<Support> Supports = new List<Support>();
        public List<Load> Loads = new List<Load>();

        public ModelContent Copy()
        {
            return new ModelContent
            {
                Nodes = Nodes.Select(n => n.Copy()).ToList(),
                Elements = Elements.Select(e => e.Copy()).ToList(),
                Supports = Supports.Select(s => s.Copy()).ToList(),
                Loads = Loads.Select(l => l.Copy()).ToList(),
            };
        }

        static string Show(object value)
        {
            if (value == null) return "None";
            if (value is string) return "'" + value + "'";
            if (value is bool) return (bool)value ? "True" : "False";
            if (value is double) return Json.FormatDouble((double)value);
            return Convert.ToString(value, CultureInfo.InvariantCulture);
        }

        static long Integer(object value, string what)
        {
            if (value is long) return (long)value;
            if (value is int) return (int)value;
            throw new InvalidContentException(what + " must be an integer");
        }

        static double Number(object value, string what, bool positive = false, bool notNegative = false)
        {
            double number;
            if (value is long) number = (long)value;
            else if (value is int) number = (int)value;
            else if (value is double) number = (double)value;
            else throw new InvalidContentException(what + " must be a finite number");
            if (double.IsNaN(number) || double.IsInfinity(number))
                throw new InvalidContentException(what + " must be a finite number");
            if (positive && number <= 0)
                throw new InvalidContentException(what + " must be positive");
            if (notNegative && number < 0)
                throw new InvalidContentException(what + " must not be negative");
            return number;
        }

        // The ids in use, for checks: built from the lists on the first edit
        // after they changed by other means (Rewrite), then kept up to date
        // by each edit, so that building a model item by item stays linear.
        sealed class Ids
        {
            public readonly HashSet<long> Nodes, Elements, Supported;

            public Ids(ModelContent content)
            {
                Nodes = new HashSet<long>(content.Nodes.Select(n => n.Id));
                Elements = new HashSet<long>(content.Elements.Select(e => e.Id));
                Supported = new HashSet<long>(content.Supports.Select(s => s.Node));
            }
        }

        Ids ids;

        Ids CurrentIds { get { return ids ?? (ids = new Ids(this)); } }

        // Runs a change of the lists made outside the edits below (a
        // command renumbers, merges or replaces them in place); the ids are
        // taken from the lists again afterwards, also when it fails halfway.
        public void Rewrite(Action<ModelContent> change)
        {
            try
            {
                change(this);
            }
            finally
            {
                ids = null;
            }
        }

        public void AddNode(object id, object x, object y, object z)
        {
            AddNode(id, x, y, z, CurrentIds);
        }

        void AddNode(object id, object x, object y, object z, Ids ids)
        {
            long nodeId = Integer(id, "node id");
            if (ids.Nodes.Contains(nodeId))
                throw new InvalidContentException("node " + nodeId + " exists already");
            Nodes.Add(new Node { Id = nodeId, X = Number(x, "node x"), Y = Number(y, "node y"), Z = Number(z, "node z") });
            ids.Nodes.Add(nodeId);
        }

        public void AddElement(object id, object start, object end, object layer, object od, object wt, object density,
                               LayerCollection layers)
        {
            AddElement(id, start, end, layer, od, wt, density, layers, CurrentIds);
        }

        void AddElement(object id, object start, object end, object layer, object od, object wt, object density,
                        LayerCollection layers, Ids ids)
        {
            long elementId = Integer(id, "element id");
            if (ids.Elements.Contains(elementId))
                throw new InvalidContentException("element " + elementId + " exists already");
            long from = Integer(start, "element from");
            long to = Integer(end, "element to");
            foreach (long node in new[] { from, to })
            {
                if (!ids.Nodes.Contains(node))
                    throw new InvalidContentException("element " + elementId + " refers to unknown node " + node);
            }
            if (from == to)
                throw new InvalidContentException("element " + elementId + " starts and ends at node " + from);
            var layerName = layer as string;
            if (layerName == null || !layers.Contains(layerName))
                throw new InvalidContentException("element " + elementId + " is on unknown layer " + Show(layer));
            double outer = Number(od, "outer diameter", true);
            double wall = Number(wt, "wall thickness", true);
            if (wall > outer / 2)
                throw new InvalidContentException("element " + elementId +
                                                  ": wall thickness exceeds half the outer diameter");
            Elements.Add(new Element
            {
                Id = elementId, From = from, To = to, Layer = layerName,
                OuterDiameter = outer, WallThickness = wall, Density = Number(density, "density", notNegative: true),
            });
            ids.Elements.Add(elementId);
        }

        public void AddSupport(object node, object type, object angle)
        {
            AddSupport(node, type, angle, CurrentIds);
        }

        void AddSupport(object node, object type, object angle, Ids ids)
        {
            long nodeId = Integer(node, "support node");
            if (!ids.Nodes.Contains(nodeId))
                throw new InvalidContentException("support on unknown node " + nodeId);
            if (ids.Supported.Contains(nodeId))
                throw new InvalidContentException("node " + nodeId + " has a support already");
            var kind = type as string;
            if (kind == null || Array.IndexOf(SupportTypes, kind) < 0)
                throw new InvalidContentException("support type must be one of " + string.Join(", ", SupportTypes));
            Supports.Add(new Support { Node = nodeId, Type = kind, Angle = Number(angle, "support angle") });
            ids.Supported.Add(nodeId);
        }

        public void AddLoad(object node, object fx, object fy, object fz)
        {
            AddLoad(node, fx, fy, fz, CurrentIds);
        }

        void AddLoad(object node, object fx, object fy, object fz, Ids ids)
        {
            long nodeId = Integer(node, "load node");
            if (!ids.Nodes.Contains(nodeId))
                throw new InvalidContentException("load on unknown node " + nodeId);
            Loads.Add(new Load { Node = nodeId, Fx = Number(fx, "fx"), Fy = Number(fy, "fy"), Fz = Number(fz, "fz") });
        }

        // The content of a velm document's "nodes", "elements", "supports"
        // and "loads" (each may be missing: empty).
        public static ModelContent FromDocument(JsonObject document, LayerCollection layers)
        {
            var content = new ModelContent();
            var lists = new Dictionary<string, List<JsonObject>>();
            foreach (string key in new[] { "nodes", "elements", "supports", "loads" })
            {
                object items = document.Get(key, new List<object>());
                var list = items as List<object>;
                if (list == null || list.Any(item => !(item is JsonObject)))
                    throw new InvalidContentException("'" + key + "' must be an array of objects");
                lists[key] = list.Cast<JsonObject>().ToList();
            }
            Ids ids = content.CurrentIds;
            foreach (JsonObject n in lists["nodes"])
                At(n, () => content.AddNode(Member(n, "id"), Member(n, "x"), Member(n, "y"), Member(n, "z"), ids));
            foreach (JsonObject e in lists["elements"])
                At(e, () => content.AddElement(Member(e, "id"), Member(e, "from"), Member(e, "to"), Member(e, "layer"),
                                               Member(e, "outerDiameter"), Member(e, "wallThickness"),
                                               Member(e, "density"), layers, ids));
            foreach (JsonObject s in lists["supports"])
                At(s, () => content.AddSupport(Member(s, "node"), Member(s, "type"), Member(s, "angle"), ids));
            foreach (JsonObject f in lists["loads"])
                At(f, () => content.AddLoad(Member(f, "node"), Member(f, "fx"), Member(f, "fy"), Member(f, "fz"), ids));
            return content;
        }

        // A refused item names the line where it starts in the document.
        static void At(JsonObject item, Action read)
        {
            try
            {
                read();
            }
            catch (InvalidContentException reason)
            {
                throw new InvalidContentException(item.Where + reason.Message);
            }
        }

        static object Member(JsonObject item, string name)
        {
            object value;
            if (!item.TryGet(name, out value))
                throw new InvalidContentException("member '" + name + "' missing");
            return value;
        }

        // The content as document members, in the velm document's order.
        public void WriteTo(JsonObject document)
        {
            document["nodes"] = Nodes.Select(n =>
            {
                var o = new JsonObject();
                o["id"] = n.Id; o["x"] = n.X; o["y"] = n.Y; o["z"] = n.Z;
                return (object)o;
            }).ToList();
            document["elements"] = Elements.Select(e =>
            {
                var o = new JsonObject();
                o["id"] = e.Id; o["from"] = e.From; o["to"] = e.To; o["layer"] = e.Layer;
                o["outerDiameter"] = e.OuterDiameter; o["wallThickness"] = e.WallThickness; o["density"] = e.Density;
                return (object)o;
            }).ToList();
            document["supports"] = Supports.Select(s =>
            {
                var o = new JsonObject();
                o["node"] = s.Node; o["type"] = s.Type; o["angle"] = s.Angle;
                return (object)o;
            }).ToList();
            document["loads"] = Loads.Select(l =>
            {
                var o = new JsonObject();
                o["node"] = l.Node; o["fx"] = l.Fx; o["fy"] = l.Fy; o["fz"] = l.Fz;
                return (object)o;
            }).ToList();
        }
    }
}
