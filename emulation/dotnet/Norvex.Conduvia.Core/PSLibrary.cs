// The native PipeStress library (a C shared library despite its ".lib"
// name): loaded by the system's loader (SystemCalls.cs) from the path the
// caller gives, its entry points called through marshalled function
// pointers taken from that very file, so that a copy elsewhere on the
// system is never used instead.

using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using Norvex.Shared;

namespace Norvex.Conduvia.Core
{
    internal sealed class NativeLibrary
    {
        public const int AbiVersion = 1;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int AbiVersionFunction();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate IntPtr VersionFunction();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int FormatNumberFunction(double value, int maxWidth, byte[] separator, byte[] output, UIntPtr outputSize);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate uint Crc32Function(uint crc, byte[] data, UIntPtr length);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int Sha256BlocksFunction(uint[] state, ref byte data, UIntPtr blocks);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate IntPtr StrErrorFunction(int code);

        readonly FormatNumberFunction formatNumber;
        readonly Crc32Function crc32;
        readonly Sha256BlocksFunction sha256Blocks;
        readonly StrErrorFunction strError;
        readonly VersionFunction version;

        public string Path { get; private set; }

        // The loader's handle: the same for every path naming the same file.
        public IntPtr Handle { get; private set; }

        NativeLibrary(string path, IntPtr handle)
        {
            Path = path;
            Handle = handle;
            formatNumber = Entry<FormatNumberFunction>(path, handle, "nvx_format_number");
            crc32 = Entry<Crc32Function>(path, handle, "nvx_crc32");
            sha256Blocks = Entry<Sha256BlocksFunction>(path, handle, "nvx_sha256_blocks");
            strError = Entry<StrErrorFunction>(path, handle, "nvx_strerror");
            version = Entry<VersionFunction>(path, handle, "nvx_version");
            int abi = Entry<AbiVersionFunction>(path, handle, "nvx_abi_version")();
            if (abi != AbiVersion)
                throw new BadImageFormatException(string.Format(
                    "'{0}' has interface version {1}; version {2} is required.", path, abi, AbiVersion));
        }

        static T Entry<T>(string path, IntPtr handle, string name) where T : class
        {
            IntPtr address = SystemCalls.Current.Symbol(handle, name);
            if (address == IntPtr.Zero)
                throw new BadImageFormatException(
                    "'" + path + "' is not the PipeStress native library (an entry point is missing).");
            return (T)(object)Marshal.GetDelegateForFunctionPointer(address, typeof(T));
        }

        // Load the library at `path` (an existing file); `current` is
        // returned when the file is the one it was loaded from (the loader
        // knows a file by its identity, whatever path names it). A file that
        // is no such library raises BadImageFormatException.
        public static NativeLibrary Load(string path, NativeLibrary current)
        {
            string full = System.IO.Path.GetFullPath(path);
            string reason;
            IntPtr handle = SystemCalls.Current.LoadLibrary(full, out reason);
            if (handle == IntPtr.Zero)
            {
                throw new BadImageFormatException("'" + path + "' is not a valid native library: " +
                                                  (reason ?? "cannot be loaded"));
            }
            // Handles stay open for the life of the process, like a library
            // the runtime loads for a P/Invoke declaration.
            if (current != null && current.Handle == handle)
                return current;
            return new NativeLibrary(path, handle);
        }

        public string Version { get { return Marshal.PtrToStringAnsi(version()); } }

        // The decimal separator as the library takes it: UTF-8 ending in NUL.
        public static byte[] Terminated(string separator)
        {
            return Encoding.UTF8.GetBytes(separator + "\0");
        }

        // Text of `value` in at most `maxWidth` characters with the given
        // decimal separator; null with `error` set when it cannot fit.
        // `separator` as Terminated makes it, once for all the numbers of a
        // writer, which also lends `output` (64 bytes) for the text.
        public string FormatNumber(double value, int maxWidth, byte[] separator, byte[] output, out string error)
        {
            int code = formatNumber(value, maxWidth, separator, output, (UIntPtr)output.Length);
            if (code < 0)
            {
                error = Marshal.PtrToStringAnsi(strError(code));
                return null;
            }
            error = null;
            int length = Array.IndexOf(output, (byte)0);
            return Encoding.UTF8.GetString(output, 0, length < 0 ? output.Length : length);
        }

        // FormatNumber's text appended to `text`; false with `error` set
        // (and `text` as it was) when it cannot fit.
        public bool AppendNumber(StringBuilder text, double value, int maxWidth, byte[] separator, byte[] output,
                                 out string error)
        {
            int code = formatNumber(value, maxWidth, separator, output, (UIntPtr)output.Length);
            if (code < 0)
            {
                error = Marshal.PtrToStringAnsi(strError(code));
                return false;
            }
            error = null;
            int length = Math.Min(code, output.Length);
            for (int i = 0; i < length; i++)
            {
                if (output[i] >= 0x80)
                {
                    text.Append(Encoding.UTF8.GetString(output, i, length - i));
                    return true;
                }
                text.Append((char)output[i]);
            }
            return true;
        }

        public uint Crc32(byte[] data)
        {
            return crc32(0, data, (UIntPtr)data.Length);
        }

        // The SHA-256 compression of `blocks` whole blocks of 64 bytes of
        // `data` from `offset` into the eight words of `state`.
        public void Sha256Blocks(uint[] state, byte[] data, int offset, int blocks)
        {
            if (blocks <= 0)
                return;
            if (offset < 0 || (long)offset + 64L * blocks > data.Length)
                throw new ArgumentOutOfRangeException("blocks");
            if (sha256Blocks(state, ref data[offset], (UIntPtr)blocks) != 0)
                throw new ArgumentException("The SHA-256 state or data is missing.");
        }
    }

    /// <summary>The native PipeStress library of the fre writer, loaded once
    /// per process.</summary>
    public static class PSLibrary
    {
        static readonly object gate = new object();
        static NativeLibrary library;

        /// <summary>Load the native library at <paramref name="path"/>;
        /// calling it again with the same library is harmless.</summary>
        public static void Initialize(string path)
        {
            Check.NotEmpty(path, "path");
            if (!File.Exists(path))
                throw new FileNotFoundException("Unable to load native library '" + path + "'.", path);
            lock (gate)
                library = NativeLibrary.Load(path, library);
        }

        public static bool IsInitialized()
        {
            return library != null;
        }

        internal static NativeLibrary Current()
        {
            NativeLibrary current = library;
            if (current == null)
                throw new InvalidOperationException(
                    "The PipeStress library is not initialised: call PSLibrary.Initialize first.");
            return current;
        }
    }
}
