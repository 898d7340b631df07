// The PipeStress input deck (fre file) of a model: one record a line, its
// numbers formatted by the native library (emulation/docs/solver-formats.md).

using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Runtime.ExceptionServices;
using System.Text;
using System.Threading;
using Norvex.SDK;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    internal sealed class FreDeck
    {
        public const int FormatVersion = 2;
        const int NumberWidth = 16;   // widest number field of a deck
        // The unit factors are the format rules' (generated from the rules file).
        const double Foot = FormatRules.Foot;
        const double Inch = FormatRules.Inch;
        const double PoundPerCubicFoot = FormatRules.PoundPerCubicFoot;
        const double PoundForce = FormatRules.PoundForce;

        readonly NativeLibrary library;
        readonly int maxLength;
        readonly byte[] separatorText;      // NUL-terminated UTF-8, as the library takes it
        readonly byte[] numberText = new byte[64];
        readonly StringBuilder body = new StringBuilder();
        readonly StringBuilder line = new StringBuilder();

        FreDeck(NativeLibrary library, int maxLength, string separator)
        {
            this.library = library;
            this.maxLength = maxLength;
            separatorText = NativeLibrary.Terminated(separator);
        }

        static string Repr(double value)
        {
            return ExactNumber.Format(value);
        }

        static readonly double[] NoValues = new double[0];

        // `values` appended to `line`, each after a blank, in at most `width`
        // characters. What a value is, for the message of a value that does
        // not fit: `what`, followed by `id` when there is one.
        void AppendNumbers(double[] values, int width, string what, object id)
        {
            for (int i = 0; i < values.Length; i++)
            {
                string error;
                line.Append(' ');
                if (!library.AppendNumber(line, values[i], width, separatorText, numberText, out error))
                    throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                        "Cannot write {0} = {1} in a field of {2} characters: {3}.",
                        id == null ? what : what + Convert.ToString(id, CultureInfo.InvariantCulture),
                        Repr(values[i]), width, error));
            }
        }

        // A record: its fixed fields, then its numbers. Numbers get at most
        // NumberWidth characters each; when the record would be longer than
        // the maximum, they share the room left equally (with fewer digits,
        // as long as the native library can keep enough).
        void Add(object[] fields, double[] values, string what, object id = null)
        {
            values = values ?? NoValues;
            line.Clear();
            for (int i = 0; i < fields.Length; i++)
            {
                if (i > 0)
                    line.Append(' ');
                AppendField(fields[i]);
            }
            int head = line.Length;
            AppendNumbers(values, Math.Min(maxLength, NumberWidth), what, id);
            if (line.Length > maxLength && values.Length > 0)
            {
                int room = maxLength - head - values.Length;
                if (room >= values.Length)
                {
                    line.Length = head;
                    AppendNumbers(values, room / values.Length, what, id);
                }
            }
            if (line.Length > maxLength)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "The fre record '{0}' is {1} characters long; the maximum field length is {2}.",
                    line, line.Length, maxLength));
            body.Append(line).Append('\n');
        }

        void Add(params object[] fields) { Add(fields, null, ""); }

        void AppendField(object field)
        {
            if (field is string)
                line.Append((string)field);
            else if (field is long)
                Json.AppendInteger(line, (long)field);
            else if (field is int)
                Json.AppendInteger(line, (int)field);
            else
                line.Append(Convert.ToString(field, CultureInfo.InvariantCulture));
        }

        // `identity`: the hash with the model's text written into it.
        byte[] Text(Sha256Stream identity)
        {
            byte[] bytes = new UTF8Encoding(false).GetBytes(body.ToString());
            identity.Write(bytes, 0, bytes.Length);
            string record = Record(identity);
            if (record.Length <= maxLength)
                bytes = Joined(bytes, Encoding.ASCII.GetBytes(record + "\n"));
            string end = "END " + library.Crc32(bytes).ToString("X8", CultureInfo.InvariantCulture);
            if (end.Length > maxLength)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "The fre record '{0}' does not fit the maximum field length {1}.", end, maxLength));
            byte[] tail = Encoding.ASCII.GetBytes(end + "\n");
            return Joined(bytes, tail);
        }

        static byte[] Joined(byte[] first, byte[] second)
        {
            var joined = new byte[first.Length + second.Length];
            Buffer.BlockCopy(first, 0, joined, 0, first.Length);
            Buffer.BlockCopy(second, 0, joined, first.Length, second.Length);
            return joined;
        }

        static string Indicator(int connections)
        {
            if (connections == 0) return "I";
            if (connections == 1) return "E";
            return connections == 2 ? "R" : "T";
        }

        // The material record is written when the material differs from the
        // default one (the programs assume the same defaults without it), so
        // that the decks of default models keep fitting narrow record widths.
        // Its values are SI in imperial decks too.
        public static byte[] Build(NativeLibrary library, NorvexModule module, ModelContent content, Material material,
                                   int maxFieldLength, int rotationUnits, bool imperial, bool inlineRestraints,
                                   bool inlineDlcs, bool inlineIndi, string decimalSeparator)
        {
            if (maxFieldLength < 1)
                throw new ArgumentOutOfRangeException("maxFieldLength", "The maximum field length must be a positive integer.");
            double rotation;
            switch (rotationUnits)
            {
                case 0: rotation = 1.0; break;
                case 1: rotation = 1.0 / FormatRules.Degree; break;
                case 2: rotation = 1.0 / FormatRules.Milliradian; break;
                default:
                    throw new ArgumentOutOfRangeException("rotationUnits", "The rotation units must be 0, 1 or 2.");
            }
            if (string.IsNullOrEmpty(decimalSeparator))
                throw new ArgumentException("The decimal separator cannot be empty.", "decimalSeparator");

            // The model's text is hashed on a thread of its own while this one
            // writes the body: the two are independent, the record needs both.
            // The thread is joined before anything leaves this call.
            using (var identity = new Sha256Stream(library))
            {
                Exception failure = null;
                var hashing = new Thread(() =>
                {
                    try
                    {
                        WriteModelIdentity(identity, module, content, material);
                    }
                    catch (Exception error)
                    {
                        failure = error;
                    }
                });
                hashing.IsBackground = true;
                hashing.Start();
                FreDeck deck;
                try
                {
                    deck = Body(library, module, content, material, maxFieldLength, rotationUnits, rotation,
                                imperial, inlineRestraints, inlineDlcs, inlineIndi, decimalSeparator);
                }
                finally
                {
                    hashing.Join();
                }
                if (failure != null)
                    ExceptionDispatchInfo.Capture(failure).Throw();
                return deck.Text(identity);
            }
        }

        static FreDeck Body(NativeLibrary library, NorvexModule module, ModelContent content, Material material,
                            int maxFieldLength, int rotationUnits, double rotation, bool imperial,
                            bool inlineRestraints, bool inlineDlcs, bool inlineIndi, string decimalSeparator)
        {
            double length = imperial ? 1.0 / Foot : 1.0;
            double section = imperial ? 1.0 / Inch : 1.0;
            double density = imperial ? 1.0 / PoundPerCubicFoot : 1.0;
            double force = imperial ? 1.0 / PoundForce : 1.0;

            var connections = new Dictionary<long, int>();
            foreach (Node node in content.Nodes)
                connections[node.Id] = 0;
            foreach (Element element in content.Elements)
            {
                Connect(connections, element.From);
                if (element.To != element.From)
                    Connect(connections, element.To);
            }

            var deck = new FreDeck(library, maxFieldLength, decimalSeparator);
            Action<Support> restraint = s => deck.Add(new object[] { "RESTRAINT", s.Node, s.Type }, new[] { s.Angle * rotation },
                                                      "the angle of the support at node ", s.Node);
            Action<Load> dlc = l => deck.Add(new object[] { "DLC", l.Node }, new[] { l.Fx * force, l.Fy * force, l.Fz * force },
                                             "the load at node ", l.Node);
            Action<long> indi = id => deck.Add("INDI", id, Indicator(connections[id]), connections[id]);
            Func<bool, string> placement = inline => inline ? "INLINE" : "SECTION";

            deck.Add("NORVEX-FRE", FormatVersion);
            deck.Add("OPTION", "MAXFIELD", maxFieldLength);
            deck.Add("OPTION", "ROTATION", rotationUnits);
            deck.Add("OPTION", "UNITS", imperial ? "IMPERIAL" : "SI");
            deck.Add("OPTION", "RESTRAINTS", placement(inlineRestraints));
            deck.Add("OPTION", "DLCS", placement(inlineDlcs));
            deck.Add("OPTION", "INDI", placement(inlineIndi));
            deck.Add("MODULE", module.ToString());
            if (!material.IsDefault)
                deck.Add(new object[] { "MATERIAL" }, material.Values, "a material value");
            deck.Add("NODES", content.Nodes.Count);
            // Inline records follow their node, in the order of their lists.
            Dictionary<long, List<Support>> supportsAt = inlineRestraints ? ByNode(content.Supports, s => s.Node) : null;
            Dictionary<long, List<Load>> loadsAt = inlineDlcs ? ByNode(content.Loads, l => l.Node) : null;
            foreach (Node node in content.Nodes)
            {
                deck.Add(new object[] { "NODE", node.Id }, new[] { node.X * length, node.Y * length, node.Z * length },
                         "a coordinate of node ", node.Id);
                List<Support> supports;
                if (inlineRestraints && supportsAt.TryGetValue(node.Id, out supports))
                {
                    foreach (Support s in supports)
                        restraint(s);
                }
                List<Load> loads;
                if (inlineDlcs && loadsAt.TryGetValue(node.Id, out loads))
                {
                    foreach (Load l in loads)
                        dlc(l);
                }
                if (inlineIndi)
                    indi(node.Id);
            }
            deck.Add("ELEMENTS", content.Elements.Count);
            foreach (Element e in content.Elements)
                deck.Add(new object[] { "ELEM", e.Id, e.From, e.To },
                         new[] { e.OuterDiameter * section, e.WallThickness * section, e.Density * density },
                         "a property of element ", e.Id);
            if (!inlineRestraints)
            {
                deck.Add("RESTRAINTS", content.Supports.Count);
                foreach (Support s in content.Supports)
                    restraint(s);
            }
            if (!inlineDlcs)
            {
                deck.Add("DLCS", content.Loads.Count);
                foreach (Load l in content.Loads)
                    dlc(l);
            }
            if (!inlineIndi)
            {
                deck.Add("INDI", content.Nodes.Count);
                foreach (Node node in content.Nodes)
                    indi(node.Id);
            }
            return deck;
        }

        static void Connect(Dictionary<long, int> connections, long node)
        {
            int count;
            if (connections.TryGetValue(node, out count))
                connections[node] = count + 1;
        }

        static Dictionary<long, List<T>> ByNode<T>(List<T> items, Func<T, long> nodeOf)
        {
            var byNode = new Dictionary<long, List<T>>();
            foreach (T item in items)
            {
                List<T> list;
                if (!byNode.TryGetValue(nodeOf(item), out list))
                    byNode[nodeOf(item)] = list = new List<T>(1);
                list.Add(item);
            }
            return byNode;
        }

        // -- the model record ------------------------------------------------
        //
        // The line before END records which model the deck was written from:
        // "#" and 11 characters, the first 64 bits of a SHA-256 over the
        // model's analysis content and the deck's bytes before the line, in
        // base64url without padding. The programs read it as a comment (the
        // checksum covers it); it is as long as the END record, so it fits
        // wherever that fits. A deck whose model or body changed after it was
        // written no longer matches it.

        const int RecordLength = 12;

        // The model's content as the deck and the analysis see it, written
        // into `hash`: "norvex-fre-model 1", a newline, the one-line JSON text
        // of module, nodes, elements, supports, loads and material (as the
        // document writer writes these values), a newline. Streamed item by
        // item: a large model never holds the text whole.
        static void WriteModelIdentity(Sha256Stream hash, NorvexModule module, ModelContent content,
                                       Material material)
        {
            var text = new StringBuilder(256);
            text.Append("norvex-fre-model 1\n{\"module\": ");
            Json.AppendString(text, module.ToString());
            text.Append(", \"nodes\": [");
            for (int i = 0; i < content.Nodes.Count; i++)
            {
                Node n = content.Nodes[i];
                Separate(text, i).Append("{\"id\": ");
                Integer(text, n.Id).Append(", \"x\": ");
                Json.AppendNumber(text, n.X);
                text.Append(", \"y\": ");
                Json.AppendNumber(text, n.Y);
                text.Append(", \"z\": ");
                Json.AppendNumber(text, n.Z);
                text.Append('}');
                Flush(hash, text);
            }
            text.Append("], \"elements\": [");
            for (int i = 0; i < content.Elements.Count; i++)
            {
                Element e = content.Elements[i];
                Separate(text, i).Append("{\"id\": ");
                Integer(text, e.Id).Append(", \"from\": ");
                Integer(text, e.From).Append(", \"to\": ");
                Integer(text, e.To).Append(", \"layer\": ");
                Json.AppendString(text, e.Layer);
                text.Append(", \"outerDiameter\": ");
                Json.AppendNumber(text, e.OuterDiameter);
                text.Append(", \"wallThickness\": ");
                Json.AppendNumber(text, e.WallThickness);
                text.Append(", \"density\": ");
                Json.AppendNumber(text, e.Density);
                text.Append('}');
                Flush(hash, text);
            }
            text.Append("], \"supports\": [");
            for (int i = 0; i < content.Supports.Count; i++)
            {
                Support s = content.Supports[i];
                Separate(text, i).Append("{\"node\": ");
                Integer(text, s.Node).Append(", \"type\": ");
                Json.AppendString(text, s.Type);
                text.Append(", \"angle\": ");
                Json.AppendNumber(text, s.Angle);
                text.Append('}');
                Flush(hash, text);
            }
            text.Append("], \"loads\": [");
            for (int i = 0; i < content.Loads.Count; i++)
            {
                Load l = content.Loads[i];
                Separate(text, i).Append("{\"node\": ");
                Integer(text, l.Node).Append(", \"fx\": ");
                Json.AppendNumber(text, l.Fx);
                text.Append(", \"fy\": ");
                Json.AppendNumber(text, l.Fy);
                text.Append(", \"fz\": ");
                Json.AppendNumber(text, l.Fz);
                text.Append('}');
                Flush(hash, text);
            }
            text.Append("], \"material\": [");
            double[] values = material.Values;
            for (int i = 0; i < values.Length; i++)
                Json.AppendNumber(Separate(text, i), values[i]);
            text.Append("]}\n");
            Flush(hash, text);
        }

        static StringBuilder Separate(StringBuilder text, int index)
        {
            return index > 0 ? text.Append(", ") : text;
        }

        static StringBuilder Integer(StringBuilder text, long value)
        {
            Json.AppendInteger(text, value);
            return text;
        }

        static void Flush(Sha256Stream hash, StringBuilder text)
        {
            hash.WriteText(text);
            text.Clear();
        }

        // The record of everything written into `hash`, which is spent.
        static string Record(Sha256Stream hash)
        {
            string text = Convert.ToBase64String(hash.Finish(), 0, 8).TrimEnd('=').Replace('+', '-').Replace('/', '_');
            return "#" + text;
        }

        static bool IsRecord(byte[] deck, int start, int end)
        {
            if (end - start != RecordLength || deck[start] != (byte)'#')
                return false;
            for (int i = start + 1; i < end; i++)
            {
                char c = (char)deck[i];
                if (!(c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == '-' || c == '_'))
                    return false;
            }
            return true;
        }

        internal enum Origin { NoRecord, ThisModel, OtherModel }

        // Whether `deck` records that it was written from `model` as it is
        // now. A deck without the record (written before decks carried it,
        // or by another program) cannot tell.
        internal static Origin OriginOf(byte[] deck, Model model)
        {
            // The END line: the last line that is not blank.
            int end = deck.Length;
            while (end > 0 && (deck[end - 1] == (byte)'\n' || deck[end - 1] == (byte)'\r' ||
                               deck[end - 1] == (byte)' ' || deck[end - 1] == (byte)'\t'))
                end--;
            if (end < 3)
                return Origin.NoRecord;
            int endLine = Array.LastIndexOf(deck, (byte)'\n', end - 1) + 1;
            if (endLine < 2 || end - endLine < 3 || deck[endLine] != (byte)'E' || deck[endLine + 1] != (byte)'N' ||
                deck[endLine + 2] != (byte)'D')
                return Origin.NoRecord;
            int recordEnd = endLine - 1;
            int recordStart = Array.LastIndexOf(deck, (byte)'\n', recordEnd - 1) + 1;
            if (!IsRecord(deck, recordStart, recordEnd))
                return Origin.NoRecord;
            string expected;
            using (var hash = new Sha256Stream(PSLibrary.IsInitialized() ? PSLibrary.Current() : null))
            {
                WriteModelIdentity(hash, model.Module, model.Content, model.CurrentMaterial);
                hash.Write(deck, 0, recordStart);
                expected = Record(hash);
            }
            string found = Encoding.ASCII.GetString(deck, recordStart, RecordLength);
            return found == expected ? Origin.ThisModel : Origin.OtherModel;
        }
    }
}
