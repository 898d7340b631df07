using System;
using System.Collections;
using System.Collections.Generic;
using System.IO;
using Norvex.Shared;

namespace Norvex.SDK
{
    /// <summary>
    /// Read access to the product settings document: "Families", each with a
    /// "Name" and "SubFamilies"; each sub-family holds "Settings" entries of
    /// "Name" and "Value". A setting is found by its family's name and its
    /// own name, in whichever sub-family it lies.
    /// </summary>
    public class SettingsController
    {
        readonly string path;
        readonly List<object> families;

        SettingsController(string path, List<object> families)
        {
            this.path = path;
            this.families = families;
        }

        public string SettingsFileName { get { return path; } }

        internal static SettingsController Load(string path)
        {
            object document;
            try
            {
                document = Json.ParseUtf8(File.ReadAllBytes(path));
            }
            catch (FormatException error)
            {
                throw new InvalidDataException(
                    "The settings document '" + path + "' is not valid JSON: " + error.Message);
            }
            var top = document as JsonObject;
            var families = top == null ? null : top.Get("Families") as List<object>;
            if (families == null)
                throw new InvalidDataException(
                    "The settings document '" + path + "' has no \"Families\" array.");
            // A value the host reads as infinity or NaN is no setting: refused
            // here rather than handed to a script.
            foreach (JsonObject fam in Objects(families))
                foreach (JsonObject sub in Objects(fam.Get("SubFamilies")))
                    foreach (JsonObject entry in Objects(sub.Get("Settings")))
                    {
                        object value = entry.Get("Value");
                        if (value is double && (double.IsNaN((double)value) || double.IsInfinity((double)value)))
                            throw new InvalidDataException(string.Format(System.Globalization.CultureInfo.InvariantCulture,
                                "The settings document '{0}', line {1}: the value of {2} is not a finite number.",
                                path, entry.LineOf("Value"), Json.Write(entry.Get("Name"), false)));
                    }
            return new SettingsController(path, families);
        }

        static IEnumerable<JsonObject> Objects(object list)
        {
            var items = list as List<object>;
            if (items == null)
                yield break;
            foreach (object item in items)
            {
                var entry = item as JsonObject;
                if (entry != null)
                    yield return entry;
            }
        }

        /// <summary>The value of setting <paramref name="key"/> in family
        /// <paramref name="family"/> (the last one when several match), or
        /// null when the settings hold no such setting. Strings, numbers and
        /// flags come as they are; an array or object as its JSON text.</summary>
        public object GetSettingValue(string family, string key)
        {
            Check.NotEmpty(family, "family");
            Check.NotEmpty(key, "key");
            object value = null;
            foreach (JsonObject fam in Objects(families))
            {
                if (!(fam.Get("Name") is string) || (string)fam.Get("Name") != family)
                    continue;
                foreach (JsonObject sub in Objects(fam.Get("SubFamilies")))
                {
                    foreach (JsonObject entry in Objects(sub.Get("Settings")))
                    {
                        if (entry.Get("Name") is string && (string)entry.Get("Name") == key)
                            value = entry.Get("Value");
                    }
                }
            }
            if (value is JsonObject || value is IList)
                return Json.Write(value, false);
            return value;
        }

        /// <summary>The names of the families, in document order.</summary>
        public string[] GetFamilyNames()
        {
            var names = new List<string>();
            foreach (JsonObject fam in Objects(families))
                names.Add(fam.Get("Name") as string);
            return names.ToArray();
        }
    }
}
