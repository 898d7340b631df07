"""COM support of the emulated platform: per-thread initialisation."""

from norvex_emulation import com as _com
from norvex_emulation.com import (  # noqa: F401
    COINIT_APARTMENTTHREADED, COINIT_DISABLE_OLE1DDE, COINIT_MULTITHREADED,
    COINIT_SPEED_OVER_MEMORY, com_error)

error = com_error


def CoInitialize():
    """Initialise COM for the calling thread (single-threaded apartment)."""
    _com.co_initialize(COINIT_APARTMENTTHREADED)


def CoInitializeEx(flags):
    """Initialise COM for the calling thread with the given COINIT flags."""
    _com.co_initialize(flags)


def CoUninitialize():
    """Undo one CoInitialize of the calling thread."""
    _com.co_uninitialize()
