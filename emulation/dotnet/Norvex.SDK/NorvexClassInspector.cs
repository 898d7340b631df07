using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using Norvex.Shared;

namespace Norvex.SDK
{
    /// <summary>Describes object-model types and finds them in an installation.</summary>
    public static class NorvexClassInspector
    {
        /// <summary>JSON text describing the public properties (with their
        /// values, for an instance) and the public methods (with their
        /// parameters) of an instance or a type; indented when
        /// <paramref name="indent"/> is true.</summary>
        public static string ExportObjectToJson(object instance, bool indent)
        {
            if (instance == null)
                throw new ArgumentNullException("instance");
            var type = instance as Type;
            JsonObject description = type != null ? Describe(type, null, false) : Describe(instance.GetType(), instance, true);
            return Json.Write(description, indent);
        }

        /// <summary>The same, with the indentation flag as an integer (non-zero: indented).</summary>
        public static string ExportObjectToJson(object instance, int indent)
        {
            return ExportObjectToJson(instance, indent != 0);
        }

        static JsonObject Describe(Type type, object instance, bool isInstance)
        {
            var properties = new List<JsonObject>();
            foreach (PropertyInfo property in type.GetProperties(BindingFlags.Public | BindingFlags.Instance | BindingFlags.Static))
            {
                if (property.GetIndexParameters().Length > 0)
                    continue;
                MethodInfo getter = property.GetGetMethod();
                var entry = new JsonObject();
                entry["Name"] = property.Name;
                entry["Type"] = property.PropertyType.Name;
                entry["CanRead"] = getter != null;
                entry["CanWrite"] = property.GetSetMethod() != null;
                if (isInstance)
                {
                    try
                    {
                        entry["Value"] = getter == null ? null : JsonValue(getter.Invoke(getter.IsStatic ? null : instance, null), 0);
                    }
                    catch (TargetInvocationException error)
                    {
                        entry["Value"] = null;
                        entry["Error"] = (error.InnerException ?? error).GetType().Name;
                    }
                }
                properties.Add(entry);
            }
            if (type.IsEnum)
            {
                foreach (string name in Enum.GetNames(type))
                {
                    var entry = new JsonObject();
                    entry["Name"] = name;
                    entry["Type"] = type.Name;
                    entry["CanRead"] = true;
                    entry["CanWrite"] = false;
                    entry["Value"] = Convert.ToInt64(Enum.Parse(type, name), CultureInfo.InvariantCulture);
                    properties.Add(entry);
                }
            }
            var methods = new List<JsonObject>();
            foreach (MethodInfo method in type.GetMethods(BindingFlags.Public | BindingFlags.Instance | BindingFlags.Static))
            {
                Type declaring = method.DeclaringType;
                if (method.IsSpecialName || declaring == typeof(object) || declaring == typeof(Enum)
                    || declaring == typeof(ValueType))
                    continue;
                var entry = new JsonObject();
                entry["Name"] = method.Name;
                entry["IsStatic"] = method.IsStatic;
                entry["ReturnType"] = method.ReturnType.Name;
                var parameters = new List<object>();
                foreach (ParameterInfo parameter in method.GetParameters())
                {
                    var p = new JsonObject();
                    p["Name"] = parameter.Name;
                    p["Type"] = parameter.ParameterType.Name;
                    parameters.Add(p);
                }
                entry["Parameters"] = parameters;
                methods.Add(entry);
            }
            var description = new JsonObject();
            description["Type"] = type.FullName;
            description["IsInstance"] = isInstance;
            description["Properties"] = properties.OrderBy(e => (string)e["Name"], StringComparer.Ordinal).Cast<object>().ToList();
            description["Methods"] = methods.OrderBy(e => (string)e["Name"], StringComparer.Ordinal).Cast<object>().ToList();
            if (isInstance && type.IsEnum)
                description["Value"] = instance.ToString();
            return description;
        }

        // A property value as JSON: plain values as they are, enumeration
        // members by name, a collection (at the top level) item by item,
        // anything else as its text.
        static object JsonValue(object value, int depth)
        {
            if (value == null || value is bool || value is string)
                return value;
            if (value is Enum)
                return value.ToString();
            if (value is int || value is long || value is short || value is byte || value is uint || value is ushort || value is sbyte)
                return Convert.ToInt64(value, CultureInfo.InvariantCulture);
            if (value is double || value is float)
            {
                double number = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                if (double.IsNaN(number))
                    return "nan";
                if (double.IsInfinity(number))
                    return number > 0 ? "inf" : "-inf";
                return number;
            }
            if (depth == 0 && value is IEnumerable)
            {
                var items = new List<object>();
                foreach (object item in (IEnumerable)value)
                    items.Add(JsonValue(item, 1));
                return items;
            }
            try
            {
                return value.ToString();
            }
            catch (Exception)
            {
                return value.GetType().FullName;
            }
        }

        /// <summary>The namespace (Item1) and assembly file name (Item2) of
        /// the type <paramref name="className"/> (simple or full name) among
        /// the assemblies (*.dll) of <paramref name="directory"/>, or null
        /// when none holds it. Files that are no assemblies are skipped.</summary>
        public static Tuple<string, string> FindNamespaceAndAssemblyFromClassName(string directory, string className)
        {
            Check.NotEmpty(directory, "directory");
            Check.NotEmpty(className, "className");
            if (!Directory.Exists(directory))
                throw new DirectoryNotFoundException("Could not find a part of the path '" + directory + "'.");
            var entries = Directory.GetFiles(directory)
                .Select(Path.GetFileName)
                .Where(name => name.EndsWith(".dll", StringComparison.OrdinalIgnoreCase))
                .OrderBy(name => name, StringComparer.Ordinal);
            using (var inspection = new Inspection(directory))
            {
                foreach (string entry in entries)
                {
                    foreach (string[] type in inspection.PublicTypes(Path.Combine(directory, entry)))
                    {
                        if (type[1] == className || type[2] == className)
                            return Tuple.Create(type[0], entry);
                    }
                }
            }
            return null;
        }

        // The public types of assembly files, as (namespace, name, full name),
        // read without loading anything into this domain: an assembly this
        // domain has already loaded answers itself; any other file is loaded
        // in a domain of its own, made on first need and unloaded at the end.
        // (A reflection-only load would stay in this domain, and a later
        // ordinary load of the same file would then find its types
        // unresolvable.) A runtime without domains of their own (.NET Core)
        // loads such files into a collectible load context instead.
        sealed class Inspection : IDisposable
        {
            readonly string directory;
            AppDomain domain;
            TypeLister lister;
            LoadContextLister contextLister;

            static readonly bool HasDomains = Type.GetType("Mono.Runtime") != null ||
                System.Runtime.InteropServices.RuntimeInformation.FrameworkDescription.StartsWith(
                    ".NET Framework", StringComparison.Ordinal);

            public Inspection(string directory)
            {
                this.directory = directory;
            }

            public IEnumerable<string[]> PublicTypes(string path)
            {
                AssemblyName name;
                try
                {
                    name = AssemblyName.GetAssemblyName(path);
                }
                catch (Exception error) when (error is BadImageFormatException || error is FileLoadException
                                              || error is IOException || error is UnauthorizedAccessException)
                {
                    return new string[0][];
                }
                Assembly loaded = AppDomain.CurrentDomain.GetAssemblies()
                    .FirstOrDefault(assembly => assembly.FullName == name.FullName);
                if (loaded != null)
                    return TypeLister.Describe(loaded);
                if (!HasDomains)
                {
                    if (contextLister == null)
                        contextLister = new LoadContextLister(directory);
                    return contextLister.PublicTypes(path);
                }
                if (lister == null)
                    MakeDomain();
                return lister.PublicTypes(path);
            }

            // Compiled only when called: a runtime without domains lacks
            // some of what it calls.
            [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
            void MakeDomain()
            {
                var setup = new AppDomainSetup { ApplicationBase = directory };
                domain = AppDomain.CreateDomain("inspection", null, setup);
                lister = (TypeLister)domain.CreateInstanceFromAndUnwrap(
                    typeof(TypeLister).Assembly.Location, typeof(TypeLister).FullName);
            }

            public void Dispose()
            {
                if (domain != null)
                    AppDomain.Unload(domain);
                if (contextLister != null)
                    contextLister.Dispose();
            }
        }

        // The same in a collectible AssemblyLoadContext (reached by
        // reflection: the assemblies are compiled against a framework that
        // has none); the files it needs are looked up in `directory`.
        sealed class LoadContextLister : IDisposable
        {
            static readonly Type ContextType =
                typeof(object).Assembly.GetType("System.Runtime.Loader.AssemblyLoadContext", true);
            readonly string directory;
            object context;

            public LoadContextLister(string directory)
            {
                this.directory = directory;
                context = Activator.CreateInstance(ContextType, new object[] { "inspection", true });
                EventInfo resolving = ContextType.GetEvent("Resolving");
                resolving.AddEventHandler(context, Delegate.CreateDelegate(
                    resolving.EventHandlerType, this, typeof(LoadContextLister).GetMethod(
                        "Resolve", BindingFlags.NonPublic | BindingFlags.Instance)));
            }

            Assembly Resolve(object unused, AssemblyName name)
            {
                string path = Path.Combine(directory, name.Name + ".dll");
                return File.Exists(path) ? Load(path) : null;
            }

            Assembly Load(string path)
            {
                try
                {
                    return (Assembly)ContextType.GetMethod("LoadFromAssemblyPath").Invoke(context, new object[] { path });
                }
                catch (TargetInvocationException error)
                {
                    System.Runtime.ExceptionServices.ExceptionDispatchInfo.Capture(error.InnerException).Throw();
                    throw;
                }
            }

            public string[][] PublicTypes(string path)
            {
                try
                {
                    return TypeLister.Describe(Load(path));
                }
                catch (Exception error) when (error is BadImageFormatException || error is FileLoadException
                                              || error is IOException || error is TypeLoadException)
                {
                    return new string[0][];
                }
            }

            public void Dispose()
            {
                if (context != null)
                {
                    ContextType.GetMethod("Unload").Invoke(context, null);
                    context = null;
                }
            }
        }

        // Lists an assembly's public types inside the inspection domain.
        sealed class TypeLister : MarshalByRefObject
        {
            public string[][] PublicTypes(string path)
            {
                try
                {
                    return Describe(Assembly.LoadFrom(path));
                }
                catch (Exception error) when (error is BadImageFormatException || error is FileLoadException
                                              || error is IOException || error is TypeLoadException)
                {
                    return new string[0][];
                }
            }

            public static string[][] Describe(Assembly assembly)
            {
                Type[] types;
                try
                {
                    types = assembly.GetExportedTypes();
                }
                catch (ReflectionTypeLoadException error)
                {
                    types = error.Types.Where(type => type != null && type.IsPublic).ToArray();
                }
                return types.Select(type => new[] { type.Namespace, type.Name, type.FullName }).ToArray();
            }
        }
    }
}
