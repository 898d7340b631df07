// Custom commands: named edits of a model's content, run by a
// CommandController on its current model.

using System;
using System.Collections.Generic;
using System.Linq;
using Norvex.SDK;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    internal static class CommandSet
    {
        // Nodes closer than this (metres) are one node for MergeCoincidentNodes.
        public const double CoincidenceTolerance = 1e-6;

        public static readonly Dictionary<string, Action<ModelContent>> Commands =
            new Dictionary<string, Action<ModelContent>>(StringComparer.Ordinal)
            {
                { "RenumberNodes", RenumberNodes },
                { "DeleteUnusedNodes", DeleteUnusedNodes },
                { "MergeCoincidentNodes", MergeCoincidentNodes },
                { "AnchorFreeEnds", AnchorFreeEnds },
                { "ClearLoads", ClearLoads },
            };

        // Number the nodes 10, 20, 30... in their order, keeping references.
        static void RenumberNodes(ModelContent content)
        {
            var mapping = new Dictionary<long, long>();
            for (int index = 0; index < content.Nodes.Count; index++)
                mapping[content.Nodes[index].Id] = 10L * (index + 1);
            foreach (Node node in content.Nodes)
                node.Id = mapping[node.Id];
            foreach (Element element in content.Elements)
            {
                element.From = mapping[element.From];
                element.To = mapping[element.To];
            }
            foreach (Support support in content.Supports)
                support.Node = mapping[support.Node];
            foreach (Load load in content.Loads)
                load.Node = mapping[load.Node];
        }

        // Remove the nodes that no element uses, with their supports and loads.
        static void DeleteUnusedNodes(ModelContent content)
        {
            var used = new HashSet<long>(content.Elements.SelectMany(e => new[] { e.From, e.To }));
            content.Nodes = content.Nodes.Where(n => used.Contains(n.Id)).ToList();
            content.Supports = content.Supports.Where(s => used.Contains(s.Node)).ToList();
            content.Loads = content.Loads.Where(l => used.Contains(l.Node)).ToList();
        }

        // Merge nodes at the same place into the first of them; elements that
        // become zero-length are removed.
        static void MergeCoincidentNodes(ModelContent content)
        {
            var kept = new List<Node>();
            var mapping = new Dictionary<long, long>();
            var near = new KeptNodes(kept);
            foreach (Node node in content.Nodes)
            {
                Node same = near.First(node);
                if (same != null)
                {
                    mapping[node.Id] = same.Id;
                }
                else
                {
                    near.Add(node);
                    mapping[node.Id] = node.Id;
                }
            }
            content.Nodes = kept;
            var elements = new List<Element>();
            foreach (Element element in content.Elements)
            {
                element.From = mapping[element.From];
                element.To = mapping[element.To];
                if (element.From != element.To)
                    elements.Add(element);
            }
            content.Elements = elements;
            var supports = new List<Support>();
            var supported = new HashSet<long>();
            foreach (Support support in content.Supports)
            {
                support.Node = mapping[support.Node];
                if (supported.Add(support.Node))
                    supports.Add(support);
            }
            content.Supports = supports;
            foreach (Load load in content.Loads)
                load.Node = mapping[load.Node];
        }

        // The nodes kept so far, found by place: a node within the tolerance
        // of another (in each coordinate) lies in its cell of a grid twice
        // as fine as the tolerance or in a neighbouring one, so that each
        // node is compared with the few kept nodes around it, not with all.
        sealed class KeptNodes
        {
            const double Cell = 2 * CoincidenceTolerance;

            readonly List<Node> kept;
            readonly Dictionary<Tuple<long, long, long>, List<int>> cells =
                new Dictionary<Tuple<long, long, long>, List<int>>();

            public KeptNodes(List<Node> kept) { this.kept = kept; }

            static long CellOf(double coordinate)
            {
                // Beyond +-2^62 cells, far places share the outermost cells:
                // only more comparisons, never a missed node.
                return (long)Math.Max(-4.6e18, Math.Min(4.6e18, Math.Floor(coordinate / Cell)));
            }

            // The first kept node (in the order kept) within the tolerance of `node`, or null.
            public Node First(Node node)
            {
                long x = CellOf(node.X), y = CellOf(node.Y), z = CellOf(node.Z);
                int first = -1;
                for (long i = x - 1; i <= x + 1; i++)
                    for (long j = y - 1; j <= y + 1; j++)
                        for (long k = z - 1; k <= z + 1; k++)
                        {
                            List<int> here;
                            if (!cells.TryGetValue(Tuple.Create(i, j, k), out here))
                                continue;
                            foreach (int at in here)
                            {
                                Node other = kept[at];
                                if ((first < 0 || at < first) &&
                                    Math.Max(Math.Abs(node.X - other.X),
                                             Math.Max(Math.Abs(node.Y - other.Y), Math.Abs(node.Z - other.Z)))
                                    <= CoincidenceTolerance)
                                    first = at;
                            }
                        }
                return first < 0 ? null : kept[first];
            }

            public void Add(Node node)
            {
                var key = Tuple.Create(CellOf(node.X), CellOf(node.Y), CellOf(node.Z));
                List<int> here;
                if (!cells.TryGetValue(key, out here))
                    cells[key] = here = new List<int>(1);
                here.Add(kept.Count);
                kept.Add(node);
            }
        }

        // Anchor every node that ends exactly one element and has no support.
        static void AnchorFreeEnds(ModelContent content)
        {
            var degree = new Dictionary<long, int>();
            foreach (Element element in content.Elements)
            {
                foreach (long node in new[] { element.From, element.To })
                {
                    int count;
                    degree.TryGetValue(node, out count);
                    degree[node] = count + 1;
                }
            }
            var supported = new HashSet<long>(content.Supports.Select(s => s.Node));
            foreach (Node node in content.Nodes)
            {
                int count;
                if (degree.TryGetValue(node.Id, out count) && count == 1 && !supported.Contains(node.Id))
                    content.Supports.Add(new Support { Node = node.Id, Type = "ANCHOR", Angle = 0.0 });
            }
        }

        // Remove every extra load.
        static void ClearLoads(ModelContent content)
        {
            content.Loads = new List<Load>();
        }
    }

    /// <summary>A named command of the object model, to be run by a CommandController.</summary>
    public class CustomCommand
    {
        readonly Model model;
        readonly string name;

        public CustomCommand(Model model, string commandName)
        {
            if (model == null)
                throw new ArgumentNullException("model");
            Check.NotEmpty(commandName, "commandName");
            if (!CommandSet.Commands.ContainsKey(commandName))
                throw new ArgumentException("Unknown command '" + commandName + "'. Known commands: " +
                                            string.Join(", ", GetCommandNames()) + ".", "commandName");
            this.model = model;
            name = commandName;
            NeedToReloadModelAfterCommand = true;
            NeedToSaveModelAfterCommand = true;
        }

        public string Name { get { return name; } }

        public Model Model { get { return model; } }

        /// <summary>Whether the controller reloads the model from its file after the command.</summary>
        public bool NeedToReloadModelAfterCommand { get; set; }

        /// <summary>Whether the controller saves the model to its file after the command.</summary>
        public bool NeedToSaveModelAfterCommand { get; set; }

        public static string[] GetCommandNames()
        {
            return CommandSet.Commands.Keys.OrderBy(key => key, StringComparer.Ordinal).ToArray();
        }

        public override string ToString() { return "CustomCommand " + name; }
    }

    /// <summary>Runs custom commands on its current model.</summary>
    public class CommandController
    {
        NorvexApplication application;
        readonly List<string> history = new List<string>();

        public void SetApplication(NorvexApplication application)
        {
            if (application == null)
                throw new ArgumentNullException("application");
            this.application = application;
        }

        /// <summary>The model that the next commands act on.</summary>
        public Model model { get; set; }

        /// <summary>The names of the commands run so far, in order.</summary>
        public string[] ExecutedCommands { get { return history.ToArray(); } }

        /// <summary>Run the command on the controller's current model; then
        /// save the model to its file and reload it, as the command's flags ask.</summary>
        public void AddCommand(CustomCommand command)
        {
            if (command == null)
                throw new ArgumentNullException("command");
            if (application == null)
                throw new InvalidOperationException("The command controller has no application.");
            Model current = model;
            if (current == null)
                throw new InvalidOperationException("The command controller has no model.");
            current.Content.Rewrite(CommandSet.Commands[command.Name]);
            history.Add(command.Name);
            if (!string.IsNullOrEmpty(current.FileName))
            {
                if (command.NeedToSaveModelAfterCommand)
                    current.SaveToFile(current.FileName);
                if (command.NeedToReloadModelAfterCommand)
                    current.LoadFromFile(current.FileName);
            }
        }
    }
}
