// The material of a model: one set of values for all its elements, in SI
// units, carbon steel unless the user changes it. The pipes' own density
// stays on each element.

using System;
using System.Globalization;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    /// <summary>Material values: Young's modulus (Pa), Poisson's ratio,
    /// thermal expansion coefficient (1/K), installation temperature (K) and
    /// the density of the pipes' contents (kg/m3).</summary>
    public sealed class Material
    {
        // The format rules' defaults (generated from the rules file).
        public const double DefaultYoungModulus = FormatRules.YoungDefault;
        public const double DefaultPoissonRatio = FormatRules.PoissonDefault;
        public const double DefaultThermalExpansion = FormatRules.AlphaDefault;
        public const double DefaultInstallationTemperature = FormatRules.ReferenceDefault;
        public const double DefaultContentsDensity = FormatRules.ContentsDensityDefault;

        // Names of the values in velm documents, engineering content and
        // results, in the order of the solver programs' MATERIAL record.
        internal static readonly string[] Keys = { "young", "poisson", "alpha", "reference", "contentsDensity" };
        static readonly string[] Parameters = { "youngModulus", "poissonRatio", "thermalExpansion",
                                                "installationTemperature", "contentsDensity" };

        readonly double young, poisson, alpha, reference, contents;

        /// <summary>Carbon steel, empty pipes.</summary>
        public Material()
            : this(DefaultYoungModulus, DefaultPoissonRatio, DefaultThermalExpansion,
                   DefaultInstallationTemperature, DefaultContentsDensity) { }

        public Material(double youngModulus, double poissonRatio, double thermalExpansion,
                        double installationTemperature, double contentsDensity)
        {
            young = CheckYoungModulus(youngModulus, "youngModulus");
            poisson = CheckPoissonRatio(poissonRatio, "poissonRatio");
            alpha = CheckThermalExpansion(thermalExpansion, "thermalExpansion");
            reference = CheckInstallationTemperature(installationTemperature, "installationTemperature");
            contents = CheckContentsDensity(contentsDensity, "contentsDensity");
        }

        public double YoungModulus { get { return young; } }

        public double PoissonRatio { get { return poisson; } }

        public double ThermalExpansion { get { return alpha; } }

        public double InstallationTemperature { get { return reference; } }

        public double ContentsDensity { get { return contents; } }

        /// <summary>True when every value is the carbon-steel default.</summary>
        public bool IsDefault
        {
            get
            {
                return young == DefaultYoungModulus && poisson == DefaultPoissonRatio &&
                       alpha == DefaultThermalExpansion && reference == DefaultInstallationTemperature &&
                       contents == DefaultContentsDensity;
            }
        }

        internal double[] Values { get { return new[] { young, poisson, alpha, reference, contents }; } }

        internal Material With(int index, double value)
        {
            double[] values = Values;
            values[index] = value;
            return new Material(values[0], values[1], values[2], values[3], values[4]);
        }

        static bool Finite(double value)
        {
            return !double.IsNaN(value) && !double.IsInfinity(value);
        }

        internal static double CheckYoungModulus(double value, string parameter)
        {
            if (!Finite(value) || value <= 0)
                throw new ArgumentOutOfRangeException(parameter, "Young's modulus must be a positive finite number of pascals.");
            return value;
        }

        internal static double CheckPoissonRatio(double value, string parameter)
        {
            if (!(value > -1 && value < 0.5))
                throw new ArgumentOutOfRangeException(parameter, "Poisson's ratio must lie above -1 and below 0.5.");
            return value;
        }

        internal static double CheckThermalExpansion(double value, string parameter)
        {
            if (!Finite(value) || value < 0)
                throw new ArgumentOutOfRangeException(parameter,
                    "The thermal expansion coefficient must be a finite number of 1/K, not negative.");
            return value;
        }

        internal static double CheckInstallationTemperature(double value, string parameter)
        {
            if (!Finite(value) || value <= 0)
                throw new ArgumentOutOfRangeException(parameter,
                    "The installation temperature must be a positive finite number of kelvins.");
            return value;
        }

        internal static double CheckContentsDensity(double value, string parameter)
        {
            if (!Finite(value) || value < 0)
                throw new ArgumentOutOfRangeException(parameter,
                    "The contents density must be a finite number of kg/m3, not negative.");
            return value;
        }

        internal JsonObject ToJson()
        {
            var entry = new JsonObject();
            double[] values = Values;
            for (int index = 0; index < Keys.Length; index++)
                entry[Keys[index]] = values[index];
            return entry;
        }

        // The material of a velm document's "material" object; a value left
        // out keeps its default.
        internal static Material FromJson(object item)
        {
            var entry = item as JsonObject;
            if (entry == null)
                throw new InvalidContentException("'material' must be an object");
            double[] values = new Material().Values;
            for (int index = 0; index < Keys.Length; index++)
            {
                object value;
                if (!entry.TryGet(Keys[index], out value))
                    continue;
                if (value is long) values[index] = (long)value;
                else if (value is double) values[index] = (double)value;
                else throw new InvalidContentException("line " + entry.LineOf(Keys[index]).ToString(CultureInfo.InvariantCulture) +
                                                        ": material " + Keys[index] + " must be a number");
            }
            try
            {
                return new Material(values[0], values[1], values[2], values[3], values[4]);
            }
            catch (ArgumentOutOfRangeException error)
            {
                string message = error.Message.Split('\n')[0];
                int index = Array.IndexOf(Parameters, error.ParamName);
                int line = index < 0 ? entry.Line : entry.LineOf(Keys[index]);
                throw new InvalidContentException((line > 0 ? "line " + line.ToString(CultureInfo.InvariantCulture) + ": " : "") +
                                                  "material: " + message);
            }
        }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture,
                "Material (E {0} Pa, nu {1}, alpha {2} 1/K, installed at {3} K, contents {4} kg/m3)",
                ExactNumber.Format(young), ExactNumber.Format(poisson), ExactNumber.Format(alpha),
                ExactNumber.Format(reference), ExactNumber.Format(contents));
        }
    }
}
