"""COM support of the emulated platform.

There is no COM on this platform: ``CoInitialize`` and ``CoUninitialize``
count per thread in the object model itself (``Norvex.SDK.ComApartment``, a
per-thread counter of the SDK assembly), which is how the solver adapters
know that the calling thread has COM, as they do on the product.

The SDK assembly is the one already loaded in the process (the set-up loads
it from the installation's extensions directory); when a thread initialises
COM before anything loaded it, the emulation's own copy is loaded.
"""

import threading

S_OK = 0
S_FALSE = 1
RPC_E_CHANGED_MODE = -2147417850
CO_E_NOTINITIALIZED = -2147221008

COINIT_MULTITHREADED = 0x0
COINIT_APARTMENTTHREADED = 0x2
COINIT_DISABLE_OLE1DDE = 0x4
COINIT_SPEED_OVER_MEMORY = 0x8

_MESSAGES = {
    RPC_E_CHANGED_MODE: "Cannot change thread mode after it is set.",
    CO_E_NOTINITIALIZED: "CoInitialize has not been called.",
}


class com_error(Exception):
    """A failed COM call: args are (hresult, message, excepinfo, argerror)."""

    def __init__(self, hresult, message):
        super().__init__(hresult, message, None, None)
        self.hresult = hresult
        self.strerror = message


error = com_error

_lock = threading.Lock()
_apartment = None


def _counter():
    """Norvex.SDK.ComApartment of the SDK assembly loaded in the process."""
    global _apartment
    if _apartment is None:
        with _lock:
            if _apartment is None:
                import clr
                import System
                loaded = any(assembly.GetName().Name == "Norvex.SDK"
                             for assembly in System.AppDomain.CurrentDomain.GetAssemblies())
                if not loaded:
                    from norvex_emulation import native
                    clr.AddReference(native.binary_path("Norvex.SDK.dll"))
                from Norvex.SDK import ComApartment
                _apartment = ComApartment
    return _apartment


def _check(hresult):
    if hresult < 0:
        raise com_error(hresult, _MESSAGES.get(hresult, "COM call failed."))
    return None


def CoInitialize():
    """Initialise COM for the calling thread (single-threaded apartment)."""
    return _check(_counter().Initialize(COINIT_APARTMENTTHREADED))


def CoInitializeEx(flags):
    """Initialise COM for the calling thread with the given COINIT flags."""
    if not isinstance(flags, int) or isinstance(flags, bool):
        raise TypeError("flags must be an integer")
    return _check(_counter().Initialize(flags))


def CoUninitialize():
    """Undo one CoInitialize of the calling thread; raise com_error when the
    thread has none outstanding."""
    return _check(_counter().Uninitialize())
