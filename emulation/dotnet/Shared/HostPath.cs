// Path text handled the way scripts handle it on this platform ('/'
// separators, the last component, its last extension; on Windows as
// Python's ntpath does: backslash and '/' both separators, after a drive
// or UNC share, a backslash joining), so names built here and names built
// by a script agree. Compiled into each assembly that needs it, as an
// internal helper.

using System;
using System.IO;

namespace Norvex.Shared
{
    internal static class HostPath
    {
        static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        static readonly char[] WindowsSeparators = { '\\', '/' };

        // What follows the last '/'.
        public static string BaseName(string path)
        {
            if (Windows)
                path = WithoutDrive(path);
            int slash = Windows ? path.LastIndexOfAny(WindowsSeparators) : path.LastIndexOf('/');
            return slash < 0 ? path : path.Substring(slash + 1);
        }

        // What precedes the last '/', without trailing slashes unless it is
        // the root only.
        public static string DirName(string path)
        {
            if (Windows)
            {
                string drive = Drive(path);
                string rest = path.Substring(drive.Length);
                string windowsHead = rest.Substring(0, rest.LastIndexOfAny(WindowsSeparators) + 1);
                string trimmed = windowsHead.TrimEnd(WindowsSeparators);
                return drive + (trimmed.Length > 0 ? trimmed : windowsHead);
            }
            string head = path.Substring(0, path.LastIndexOf('/') + 1);
            if (head.Length > 0 && head.Trim('/').Length > 0)
                head = head.TrimEnd('/');
            return head;
        }

        // Windows: the drive ("C:") or UNC share ("\\\\server\\share") a path
        // starts with, else "" (as ntpath.splitdrive).
        static string Drive(string path)
        {
            if (path.Length >= 2 && path[1] == ':')
                return path.Substring(0, 2);
            if (path.Length >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
                (path.Length == 2 || !IsSeparator(path[2])))
            {
                int server = path.IndexOfAny(WindowsSeparators, 2);
                if (server < 0)
                    return path;
                int share = path.IndexOfAny(WindowsSeparators, server + 1);
                return share < 0 ? path : path.Substring(0, share);
            }
            return "";
        }

        static string WithoutDrive(string path)
        {
            return path.Substring(Drive(path).Length);
        }

        static bool IsSeparator(char c)
        {
            return c == '\\' || c == '/';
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
            if (Windows)
                return WindowsJoin(directory, name);
            if (name.StartsWith("/", StringComparison.Ordinal))
                return name;
            if (directory.Length == 0 || directory.EndsWith("/", StringComparison.Ordinal))
                return directory + name;
            return directory + "/" + name;
        }

        // As ntpath.join of two parts.
        static string WindowsJoin(string directory, string name)
        {
            string resultDrive = Drive(directory), resultPath = directory.Substring(resultDrive.Length);
            string drive = Drive(name), path = name.Substring(drive.Length);
            if (path.Length > 0 && IsSeparator(path[0]))
            {
                if (drive.Length > 0 || resultDrive.Length == 0)
                    resultDrive = drive;
                resultPath = path;
                return resultDrive + resultPath;
            }
            if (drive.Length > 0 && !string.Equals(drive, resultDrive, StringComparison.OrdinalIgnoreCase))
                return drive + path;
            if (drive.Length > 0)
                resultDrive = drive;
            if (resultPath.Length > 0 && !IsSeparator(resultPath[resultPath.Length - 1]))
                resultPath += "\\";
            resultPath += path;
            // A UNC share's root with a name, or a drive-relative path, as ntpath.
            if (resultPath.Length > 0 && !IsSeparator(resultPath[0]) && resultDrive.Length > 0 &&
                resultDrive[resultDrive.Length - 1] != ':')
                return resultDrive + "\\" + resultPath;
            return resultDrive + resultPath;
        }

        public static bool Exists(string path)
        {
            return File.Exists(path) || Directory.Exists(path);
        }

        // The absolute form of a path: joined to the working directory, with
        // "." and ".." components and repeated slashes resolved in the text.
        public static string Absolute(string path)
        {
            if (Windows)
                return Path.GetFullPath(path);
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
