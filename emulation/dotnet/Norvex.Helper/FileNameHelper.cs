// File-name rules shared by the product's documents.

using System;
using Norvex.Shared;

namespace Norvex.Helper
{
    public static class FileNameHelper
    {
        static readonly string[] Reserved = {
            "CON", "PRN", "AUX", "NUL",
            "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
            "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
        };

        const string Forbidden = "<>:\"/\\|?*";

        // True when `name` can name a file on every platform the product runs
        // on: not empty, no path separator or reserved character, no trailing
        // blank or dot, not a reserved device name (with or without extension).
        public static bool IsValidFileName(string name)
        {
            if (string.IsNullOrEmpty(name) || name == "." || name == "..")
                return false;
            foreach (char c in name)
            {
                if (c < ' ' || Forbidden.IndexOf(c) >= 0)
                    return false;
            }
            char last = name[name.Length - 1];
            if (last == ' ' || last == '.')
                return false;
            int dot = name.IndexOf('.');
            string device = (dot < 0 ? name : name.Substring(0, dot)).ToUpperInvariant();
            return Array.IndexOf(Reserved, device) < 0;
        }

        // The project file of a project directory: inside it, named after the
        // directory's last component without its last extension.
        public static string GetProjectFileName(string projectDirectory)
        {
            Check.NotEmpty(projectDirectory, "projectDirectory");
            return HostPath.Join(projectDirectory, HostPath.Stem(HostPath.BaseName(projectDirectory)) + ".project");
        }
    }
}
