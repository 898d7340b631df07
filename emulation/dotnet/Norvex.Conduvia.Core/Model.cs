// Models and their velm documents (UTF-8 JSON, format "norvex-velm",
// versions 1 and 2; emulation/README.md documents them).

using System;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Threading;
using Norvex.SDK;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    /// <summary>A piping (Conduvia) or structure (Framvia) model.</summary>
    public class Model
    {
        public const string VelmFormat = "norvex-velm";
        // Documents are written in the lowest version that holds the model:
        // 1 while the material is the default one, else 2 (with "material").
        public const int VelmVersion = 2;

        NorvexModule module;
        CalculationCode code;
        LayerCollection layers;
        ModelContent content;
        Material material = new Material();
        string fileName;

        /// <summary>An empty piping model.</summary>
        public Model() : this(NorvexModule.Conduvia) { }

        /// <summary>An empty model of <paramref name="module"/>.</summary>
        public Model(NorvexModule module)
        {
            if (!Enum.IsDefined(typeof(NorvexModule), module))
                throw new ArgumentOutOfRangeException("module", "Unknown module " + (int)module + ".");
            this.module = module;
            code = CodeOf(module, null);
            layers = new LayerCollection();
            content = new ModelContent();
        }

        static CalculationCode CodeOf(NorvexModule module, string name)
        {
            if (module == NorvexModule.Framvia)
                return name == null ? new StructureCode() : new StructureCode(name);
            return name == null ? new PipingCode() : new PipingCode(name);
        }

        public NorvexModule Module { get { return module; } }

        public LayerCollection Layers { get { return layers; } }

        public CalculationCode CalculationCode { get { return code; } }

        /// <summary>The file last loaded or saved, or null.</summary>
        public string FileName { get { return fileName; } }

        public int NodeCount { get { return content.Nodes.Count; } }

        public int ElementCount { get { return content.Elements.Count; } }

        public int SupportCount { get { return content.Supports.Count; } }

        public int LoadCount { get { return content.Loads.Count; } }

        internal ModelContent Content { get { return content; } }

        /// <summary>Young's modulus of the elements, Pa (above 0).</summary>
        public double YoungModulus
        {
            get { return material.YoungModulus; }
            set { material = material.With(0, Material.CheckYoungModulus(value, "value")); }
        }

        /// <summary>Poisson's ratio of the elements (above -1, below 0.5).</summary>
        public double PoissonRatio
        {
            get { return material.PoissonRatio; }
            set { material = material.With(1, Material.CheckPoissonRatio(value, "value")); }
        }

        /// <summary>Thermal expansion coefficient, 1/K (0 or more).</summary>
        public double ThermalExpansion
        {
            get { return material.ThermalExpansion; }
            set { material = material.With(2, Material.CheckThermalExpansion(value, "value")); }
        }

        /// <summary>Installation (reference) temperature, K (above 0): the
        /// temperature at which the pipes carry no thermal load.</summary>
        public double InstallationTemperature
        {
            get { return material.InstallationTemperature; }
            set { material = material.With(3, Material.CheckInstallationTemperature(value, "value")); }
        }

        /// <summary>Density of what the pipes hold, kg/m3 (0 or more; 0: empty).</summary>
        public double ContentsDensity
        {
            get { return material.ContentsDensity; }
            set { material = material.With(4, Material.CheckContentsDensity(value, "value")); }
        }

        internal Material CurrentMaterial { get { return material; } }

        static void Edit(Action action)
        {
            try
            {
                action();
            }
            catch (InvalidContentException reason)
            {
                throw new ArgumentException(reason.Message);
            }
        }

        /// <summary>Add a node at (x, y, z), in metres.</summary>
        public void AddNode(int id, double x, double y, double z)
        {
            Edit(() => content.AddNode((long)id, x, y, z));
        }

        /// <summary>Add a tube element between two nodes, on a layer of the
        /// model (diameter and thickness in metres, density in kg/m3).</summary>
        public void AddElement(int id, int fromNode, int toNode, string layer,
                               double outerDiameter, double wallThickness, double density)
        {
            Edit(() => content.AddElement((long)id, (long)fromNode, (long)toNode, layer,
                                          outerDiameter, wallThickness, density, layers));
        }

        /// <summary>Add a support (ANCHOR, REST or GUIDE) at a node; angle in radians.</summary>
        public void AddSupport(int node, string type, double angle)
        {
            Edit(() => content.AddSupport((long)node, type, angle));
        }

        /// <summary>Add a force (newtons) at a node.</summary>
        public void AddLoad(int node, double fx, double fy, double fz)
        {
            Edit(() => content.AddLoad((long)node, fx, fy, fz));
        }

        /// <summary>The engineering content (SI units), to be written at once:
        /// "module", then "nodes", "elements", "supports" and "loads" as in a
        /// velm document.</summary>
        internal JsonObject EngineeringContent()
        {
            var result = new JsonObject();
            result["module"] = module.ToString();
            content.WriteTo(result);
            return result;
        }

        /// <summary>The engineering content (SI units) as JSON text: "module",
        /// "nodes", "elements", "supports" and "loads" as in a velm document.</summary>
        public string GetEngineeringContent()
        {
            return Json.Write(EngineeringContent(), false);
        }

        internal JsonObject ToDocument()
        {
            var document = new JsonObject();
            document["format"] = VelmFormat;
            document["version"] = material.IsDefault ? 1L : 2L;
            document["module"] = module.ToString();
            var codeEntry = new JsonObject();
            codeEntry["type"] = code.GetType().Name;
            codeEntry["name"] = code.Name;
            document["calculationCode"] = codeEntry;
            document["units"] = "SI";
            if (!material.IsDefault)
                document["material"] = material.ToJson();
            document["layers"] = layers.Select(layer =>
            {
                var entry = new JsonObject();
                entry["name"] = layer.Name;
                return (object)entry;
            }).ToList();
            content.WriteTo(document);
            return document;
        }

        /// <summary>Load a velm document into this model. Anything that is no
        /// valid velm document raises, and leaves the model as it was.</summary>
        public void LoadFromFile(string path)
        {
            JsonObject document = JsonDocument.Read(path, "velm document", VelmFormat, VelmVersion);
            NorvexModule loadedModule;
            CalculationCode loadedCode;
            LayerCollection loadedLayers;
            ModelContent loadedContent;
            Material loadedMaterial;
            try
            {
                FromDocument(document, out loadedModule, out loadedCode, out loadedLayers, out loadedContent);
                // Version 1 documents hold no material: carbon steel.
                object entry;
                loadedMaterial = (long)document.Get("version") >= 2 && document.TryGet("material", out entry)
                    ? Material.FromJson(entry) : new Material();
            }
            catch (InvalidContentException reason)
            {
                throw new InvalidDataException("'" + path + "' is not a valid velm document: " + reason.Message);
            }
            module = loadedModule;
            code = loadedCode;
            layers = loadedLayers;
            content = loadedContent;
            material = loadedMaterial;
            fileName = path;
        }

        static void FromDocument(JsonObject document, out NorvexModule module, out CalculationCode code,
                                 out LayerCollection layers, out ModelContent content)
        {
            object moduleName = document.Get("module");
            if (moduleName as string == "Conduvia")
                module = NorvexModule.Conduvia;
            else if (moduleName as string == "Framvia")
                module = NorvexModule.Framvia;
            else
                throw new InvalidContentException("unknown module " + Quote(moduleName));
            object units = document.Get("units", "SI");
            if (!(units is string) || (string)units != "SI")
                throw new InvalidContentException("units must be SI");
            string codeType = module == NorvexModule.Framvia ? "StructureCode" : "PipingCode";
            var codeEntry = document.Get("calculationCode") as JsonObject;
            if (codeEntry == null || !(codeEntry.Get("type") is string) || (string)codeEntry.Get("type") != codeType)
                throw new InvalidContentException("a " + module + " model needs a " + codeType + " calculation code");
            object codeName = codeEntry.Get("name", CodeOf(module, null).Name);
            if (!(codeName is string) || ((string)codeName).Length == 0)
                throw new InvalidContentException("calculation code name must be a non-empty string");
            code = CodeOf(module, (string)codeName);
            layers = new LayerCollection();
            var entries = document.Get("layers", new System.Collections.Generic.List<object>())
                as System.Collections.Generic.List<object>;
            if (entries == null)
                throw new InvalidContentException("'layers' must be an array");
            foreach (object item in entries)
            {
                var entry = item as JsonObject;
                var name = entry == null ? null : entry.Get("name") as string;
                if (string.IsNullOrEmpty(name) || layers.Contains(name))
                    throw new InvalidContentException("layer names must be distinct non-empty strings");
                layers.Add(new Layer(name));
            }
            content = ModelContent.FromDocument(document, layers);
        }

        static string Quote(object value)
        {
            if (value == null) return "None";
            if (value is string) return "'" + value + "'";
            return Json.Write(value, false);
        }

        /// <summary>Write the model as a velm document; the file is complete
        /// or untouched.</summary>
        public void SaveToFile(string path)
        {
            Check.NotEmpty(path, "path");
            AtomicFile.WriteAllBytes(path, Json.DocumentUtf8(ToDocument()));
            fileName = path;
        }

        /// <summary>Write the PipeStress input deck (fre file) of this model.
        /// rotationUnits: 0 radians, 1 degrees, 2 milliradians. The reserved
        /// arguments must be null or false. Needs PSLibrary.Initialize first.
        /// Numbers are written with the calling thread's culture.</summary>
        public void WriteFreFile(string fileName, object reserved1, int maxFieldLength, int rotationUnits,
                                 bool reserved2, bool imperial, bool inlineRestraints, bool inlineDLCS,
                                 bool inlineINDI, bool reserved3, object reserved4, object reserved5)
        {
            Check.NotEmpty(fileName, "fileName");
            if (reserved1 != null)
                throw new ArgumentException("The argument must be null.", "reserved1");
            if (reserved4 != null)
                throw new ArgumentException("The argument must be null.", "reserved4");
            if (reserved5 != null)
                throw new ArgumentException("The argument must be null.", "reserved5");
            if (reserved2)
                throw new NotSupportedException("The option 'reserved2' is not supported.");
            if (reserved3)
                throw new NotSupportedException("The option 'reserved3' is not supported.");
            NativeLibrary library = PSLibrary.Current();
            string directory = Path.GetDirectoryName(Path.GetFullPath(fileName));
            if (!Directory.Exists(directory))
                throw new DirectoryNotFoundException("Could not find a part of the path '" + fileName + "'.");
            string separator = Thread.CurrentThread.CurrentCulture.NumberFormat.NumberDecimalSeparator;
            byte[] deck = FreDeck.Build(library, module, content, material, maxFieldLength, rotationUnits, imperial,
                                        inlineRestraints, inlineDLCS, inlineINDI, separator);
            try
            {
                AtomicFile.WriteAllBytes(fileName, deck);
            }
            catch (IOException error) when (!(error is DirectoryNotFoundException))
            {
                throw new IOException("Cannot write '" + fileName + "': " + error.Message, error);
            }
        }

        public override string ToString()
        {
            return "Norvex.Conduvia.Core.Model (" + module + ")";
        }
    }
}
