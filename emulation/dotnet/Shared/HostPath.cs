// Path text handled the way scripts handle it on this platform ('/'
// separators, the last component, its last extension), so names built here
// and names built by a script agree. Compiled into each assembly that
// needs it, as an internal helper.

using System;
using System.IO;

namespace Norvex.Shared
{
    internal static class HostPath
    {
        // What follows the last '/'.
        public static string BaseName(string path)
        {
            int slash = path.LastIndexOf('/');
            return slash < 0 ? path : path.Substring(slash + 1);
        }

        // What precedes the last '/', without trailing slashes unless it is
        // the root only.
        public static string DirName(string path)
        {
            string head = path.Substring(0, path.LastIndexOf('/') + 1);
            if (head.Length > 0 && head.Trim('/').Length > 0)
                head = head.TrimEnd('/');
            return head;
        }

        // A file name without its last extension; leading dots start no extension.
        public static string Stem(string name)
        {
            int dot = name.LastIndexOf('.');
            for (int i = 0; i < dot; i++)
            {
                if (name[i] != '.')
                    return name.Substring(0, dot);
            }
            return name;
        }

        // `directory` and `name` joined by one '/'.
        public static string Join(string directory, string name)
        {
            if (name.StartsWith("/", StringComparison.Ordinal))
                return name;
            if (directory.Length == 0 || directory.EndsWith("/", StringComparison.Ordinal))
                return directory + name;
            return directory + "/" + name;
        }

        public static bool Exists(string path)
        {
            return File.Exists(path) || Directory.Exists(path);
        }

        // The absolute form of a path: joined to the working directory, with
        // "." and ".." components and repeated slashes resolved in the text.
        public static string Absolute(string path)
        {
            if (!path.StartsWith("/", StringComparison.Ordinal))
                path = Join(Directory.GetCurrentDirectory(), path);
            var parts = new System.Collections.Generic.List<string>();
            foreach (string part in path.Split('/'))
            {
                if (part.Length == 0 || part == ".")
                    continue;
                if (part == "..")
                {
                    if (parts.Count > 0)
                        parts.RemoveAt(parts.Count - 1);
                    continue;
                }
                parts.Add(part);
            }
            return "/" + string.Join("/", parts);
        }
    }
}
