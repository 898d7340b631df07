// Argument checks shared by the assemblies, with the runtime's own texts.

using System;

namespace Norvex.Shared
{
    internal static class Check
    {
        /// <summary>Refuses a null (ArgumentNullException) or empty
        /// (ArgumentException) string argument named <paramref name="name"/>.</summary>
        internal static void NotEmpty(string value, string name)
        {
            if (value == null)
                throw new ArgumentNullException(name);
            if (value.Length == 0)
                throw new ArgumentException("The value cannot be an empty string.", name);
        }
    }
}
