// The PipeStress input deck (fre file) of a model: one record a line, its
// numbers formatted by the native library (emulation/docs/solver-formats.md).

using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;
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
        string[] texts = new string[8];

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

        // What a value is, for the message of a value that does not fit:
        // `what`, followed by `id` when there is one.
        string Number(double value, int width, string what, object id)
        {
            string error;
            string text = library.FormatNumber(value, width, separatorText, numberText, out error);
            if (text == null)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "Cannot write {0} = {1} in a field of {2} characters: {3}.",
                    id == null ? what : what + Convert.ToString(id, CultureInfo.InvariantCulture), Repr(value),
                    width, error));
            return text;
        }

        // `line` set to the head and the values' texts, each after a blank.
        void Compose(string head, int count)
        {
            line.Clear().Append(head);
            for (int i = 0; i < count; i++)
                line.Append(' ').Append(texts[i]);
        }

        // A record: its fixed fields, then its numbers. Numbers get at most
        // NumberWidth characters each; when the record would be longer than
        // the maximum, they share the room left equally (with fewer digits,
        // as long as the native library can keep enough).
        void Add(object[] fields, double[] values, string what, object id = null)
        {
            values = values ?? new double[0];
            string head = Head(fields);
            int width = Math.Min(maxLength, NumberWidth);
            if (texts.Length < values.Length)
                texts = new string[values.Length];
            for (int i = 0; i < values.Length; i++)
                texts[i] = Number(values[i], width, what, id);
            Compose(head, values.Length);
            if (line.Length > maxLength && values.Length > 0)
            {
                int room = maxLength - head.Length - values.Length;
                if (room >= values.Length)
                {
                    width = room / values.Length;
                    for (int i = 0; i < values.Length; i++)
                        texts[i] = Number(values[i], width, what, id);
                    Compose(head, values.Length);
                }
            }
            if (line.Length > maxLength)
                throw new ArgumentException(string.Format(CultureInfo.InvariantCulture,
                    "The fre record '{0}' is {1} characters long; the maximum field length is {2}.",
                    line, line.Length, maxLength));
            body.Append(line).Append('\n');
        }

        void Add(params object[] fields) { Add(fields, null, ""); }

        static string Head(object[] fields)
        {
            if (fields.Length == 1)
                return Field(fields[0]);
            var head = new StringBuilder();
            for (int i = 0; i < fields.Length; i++)
            {
                if (i > 0)
                    head.Append(' ');
                head.Append(Field(fields[i]));
            }
            return head.ToString();
        }

        static string Field(object field)
        {
            if (field is string)
                return (string)field;
            if (field is long)
                return ((long)field).ToString(CultureInfo.InvariantCulture);
            return Convert.ToString(field, CultureInfo.InvariantCulture);
        }

        byte[] Text(byte[] model)
        {
            byte[] bytes = new UTF8Encoding(false).GetBytes(body.ToString());
            string record = ModelRecord(model, bytes);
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
            return deck.Text(ModelIdentity(module, content, material));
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

        // The model's content as the deck and the analysis see it: module,
        // nodes, elements, supports, loads and material.
        internal static byte[] ModelIdentity(NorvexModule module, ModelContent content, Material material)
        {
            var identity = new JsonObject();
            identity["module"] = module.ToString();
            content.WriteTo(identity);
            identity["material"] = material.Values.Select(v => (object)v).ToList();
            return new UTF8Encoding(false).GetBytes("norvex-fre-model 1\n" + Json.Write(identity, false) + "\n");
        }

        internal static byte[] ModelIdentity(Model model)
        {
            return ModelIdentity(model.Module, model.Content, model.CurrentMaterial);
        }

        static string ModelRecord(byte[] model, byte[] body)
        {
            byte[] hash;
            using (var sha = System.Security.Cryptography.SHA256.Create())
            {
                sha.TransformBlock(model, 0, model.Length, null, 0);
                sha.TransformFinalBlock(body, 0, body.Length);
                hash = sha.Hash;
            }
            string text = Convert.ToBase64String(hash, 0, 8).TrimEnd('=').Replace('+', '-').Replace('/', '_');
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
            byte[] body = new byte[recordStart];
            Array.Copy(deck, body, recordStart);
            string expected = ModelRecord(ModelIdentity(model), body);
            string found = Encoding.ASCII.GetString(deck, recordStart, RecordLength);
            return found == expected ? Origin.ThisModel : Origin.OtherModel;
        }
    }
}
