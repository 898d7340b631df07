"""Per-thread COM initialisation counters behind the ``pythoncom`` module.

Each host thread counts its outstanding ``CoInitialize`` calls; the solver
adapters refuse to work on a thread whose count is zero."""

import threading

from norvex_emulation import dotnet

S_OK = 0
S_FALSE = 1
RPC_E_CHANGED_MODE = -2147417850
CO_E_NOTINITIALIZED = -2147221008

COINIT_MULTITHREADED = 0x0
COINIT_APARTMENTTHREADED = 0x2
COINIT_DISABLE_OLE1DDE = 0x4
COINIT_SPEED_OVER_MEMORY = 0x8

_state = threading.local()


class com_error(Exception):
    """A failed COM call: args are (hresult, message, excepinfo, argerror)."""

    def __init__(self, hresult, message):
        super().__init__(hresult, message, None, None)
        self.hresult = hresult
        self.strerror = message


def _apartment():
    return getattr(_state, "apartment", None)


def init_count():
    """Outstanding CoInitialize calls of the calling thread."""
    return getattr(_state, "count", 0)


def is_initialized():
    return init_count() > 0


def co_initialize(flags=COINIT_APARTMENTTHREADED):
    """Initialise COM on the calling thread; returns S_OK for the first call
    and S_FALSE for a nested one. A call asking for another apartment kind
    than the thread already has fails with RPC_E_CHANGED_MODE."""
    if not isinstance(flags, int) or isinstance(flags, bool):
        raise TypeError("flags must be an integer")
    apartment = "MTA" if flags & COINIT_APARTMENTTHREADED == 0 else "STA"
    count = init_count()
    if count and apartment != _apartment():
        raise com_error(RPC_E_CHANGED_MODE,
                        "Cannot change thread mode after it is set.")
    _state.count = count + 1
    _state.apartment = apartment
    return S_OK if count == 0 else S_FALSE


def co_uninitialize():
    """Undo one CoInitialize of the calling thread; raise com_error when the
    thread has none outstanding."""
    count = init_count()
    if count == 0:
        raise com_error(CO_E_NOTINITIALIZED,
                        "CoInitialize has not been called.")
    _state.count = count - 1
    if count == 1:
        _state.apartment = None


def require_initialized(operation):
    """Raise InvalidOperationException unless the calling thread has an
    outstanding CoInitialize. ``operation`` names what was attempted."""
    if not is_initialized():
        raise dotnet.InvalidOperationException(
            "%s requires COM to be initialised on the calling thread "
            "(call pythoncom.CoInitialize() first)." % operation)
