// Reading a stored JSON document whose top-level object names its format
// and version, with the exceptions a loader gives for each failure.

using System;
using System.IO;

namespace Norvex.Shared
{
    internal static class JsonDocument
    {
        // `kind` names the document in messages ("project file"); versions 1
        // to `maxVersion` of `format` are accepted.
        public static JsonObject Read(string path, string kind, string format, long maxVersion)
        {
            Check.NotEmpty(path, "path");
            if (Directory.Exists(path))
                throw new UnauthorizedAccessException("Access to the path '" + path + "' is denied.");
            if (!File.Exists(path))
                throw new FileNotFoundException("Could not find file '" + path + "'.", path);
            return Parse(File.ReadAllBytes(path), path, kind, format, maxVersion);
        }

        // The same for a document already read from `path`.
        public static JsonObject Parse(byte[] data, string path, string kind, string format, long maxVersion)
        {
            object parsed;
            try
            {
                parsed = Json.ParseUtf8(data);
            }
            catch (FormatException error)
            {
                throw new InvalidDataException("'" + path + "' is not a " + kind + ": " + error.Message);
            }
            var document = parsed as JsonObject;
            if (document == null || !(document.Get("format") is string) || (string)document.Get("format") != format)
                throw new InvalidDataException("'" + path + "' is not a " + kind + " (format '" + format + "' expected" +
                                               (document == null ? "" : ", line " + Line(document, "format")) + ").");
            object version = document.Get("version");
            if (!(version is long) || (long)version < 1 || (long)version > maxVersion)
                throw new InvalidDataException("'" + path + "': unsupported " + kind + " version " +
                                               (version == null ? "None" : Json.Write(version, false)) +
                                               " (line " + Line(document, "version") + ").");
            return document;
        }

        static string Line(JsonObject document, string member)
        {
            return document.LineOf(member).ToString(System.Globalization.CultureInfo.InvariantCulture);
        }
    }
}
