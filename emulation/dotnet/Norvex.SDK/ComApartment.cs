using System;

namespace Norvex.SDK
{
    /// <summary>
    /// The COM state of the calling thread, as the emulation's pythoncom
    /// module sets it: CoInitialize and CoUninitialize count per thread.
    /// Object-model operations that need COM call RequireInitialized.
    /// </summary>
    public static class ComApartment
    {
        public const int S_OK = 0;
        public const int S_FALSE = 1;
        public const int RPC_E_CHANGED_MODE = unchecked((int)0x80010106);
        public const int CO_E_NOTINITIALIZED = unchecked((int)0x800401F0);
        public const int COINIT_MULTITHREADED = 0x0;
        public const int COINIT_APARTMENTTHREADED = 0x2;

        [ThreadStatic] private static int count;
        [ThreadStatic] private static bool singleThreaded;

        /// <summary>Outstanding initialisations of the calling thread.</summary>
        public static int InitializationCount { get { return count; } }

        public static bool IsInitialized { get { return count > 0; } }

        /// <summary>Whether the calling thread is in a single-threaded
        /// apartment (meaningful only while initialised).</summary>
        public static bool IsSingleThreaded { get { return count > 0 && singleThreaded; } }

        /// <summary>Initialise the calling thread: S_OK for the first call,
        /// S_FALSE for a nested one, RPC_E_CHANGED_MODE (and no change) when
        /// another apartment kind is asked for while initialised.</summary>
        public static int Initialize(int flags)
        {
            bool sta = (flags & COINIT_APARTMENTTHREADED) != 0;
            if (count > 0 && sta != singleThreaded)
                return RPC_E_CHANGED_MODE;
            singleThreaded = sta;
            return count++ == 0 ? S_OK : S_FALSE;
        }

        /// <summary>Undo one Initialize of the calling thread: S_OK, or
        /// CO_E_NOTINITIALIZED (and no change) when none is outstanding.</summary>
        public static int Uninitialize()
        {
            if (count == 0)
                return CO_E_NOTINITIALIZED;
            count--;
            return S_OK;
        }

        /// <summary>Throws InvalidOperationException unless the calling thread
        /// has an outstanding initialisation; <paramref name="operation"/>
        /// names what was attempted.</summary>
        public static void RequireInitialized(string operation)
        {
            if (count == 0)
                throw new InvalidOperationException(operation
                    + " requires COM to be initialised on the calling thread"
                    + " (call pythoncom.CoInitialize() first).");
        }
    }
}
