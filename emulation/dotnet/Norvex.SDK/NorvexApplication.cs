using System;
using System.IO;

namespace Norvex.SDK
{
    /// <summary>The application object: the entry to the product's settings.</summary>
    public class NorvexApplication
    {
        public const string SettingsFile = "Conduvia.settings";
        public const string DataSourcesFile = "DataSources.settings";

        /// <summary>The product's own folder of its settings documents on
        /// Windows.</summary>
        public const string WindowsSettingsDirectory = @"C:\ProgramData\Norvex\Conduvia\Settings";

        /// <summary>The folder of the product settings documents:
        /// NORVEX_SETTINGS_DIR when set, else on Windows the product's own
        /// folder, elsewhere the "Settings" folder beside the folder
        /// ("Extensions") of this assembly.</summary>
        public static string SettingsDirectory
        {
            get
            {
                string configured = Environment.GetEnvironmentVariable("NORVEX_SETTINGS_DIR");
                if (!string.IsNullOrEmpty(configured))
                    return configured;
                if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                    return WindowsSettingsDirectory;
                string location = typeof(NorvexApplication).Assembly.Location;
                if (string.IsNullOrEmpty(location))
                    return null;
                string extensions = Path.GetDirectoryName(location);
                string root = Path.GetDirectoryName(extensions);
                return root == null ? null : Path.Combine(root, "Settings");
            }
        }

        /// <summary>The settings controller, read afresh from the product
        /// settings document, or null when there is no such document.</summary>
        public SettingsController GetSettingsController()
        {
            string folder = SettingsDirectory;
            if (folder == null)
                return null;
            string path = Path.Combine(folder, SettingsFile);
            if (!File.Exists(path))
                return null;
            return SettingsController.Load(path);
        }

        public override string ToString()
        {
            return "Norvex.SDK.NorvexApplication";
        }
    }
}
